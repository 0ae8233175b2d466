#pragma once

// Strict standard base64, as the platform's default decoding takes it.

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

/// The bytes of standard-alphabet base64 with its padding: no white space or line breaks, no
/// missing padding, no other alphabet, nothing after the padding. Absent for any other text.
std::optional<std::string> decodeBase64Strict(std::string_view text);

}  // namespace kestro
