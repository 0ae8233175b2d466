#pragma once

// The Zonos2 prompt: conditioning rows in the reserved top of the text vocabulary, the text as
// UTF-8 byte tokens, and the fixed audio prefix under the codebook delay pattern.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/Zonos2/Zonos2Configuration.h"

namespace corvane {

/// Each UTF-8 byte b of the text as 192 + b.
std::vector<int> encodeTextBytes(const std::string& text);

/// The 17 fixed codec frames (9 codes each) every prompt ends with.
const std::vector<std::array<int, 9>>& audioPromptPrefix();

/// Rows of nCodebooks audio tokens followed by the text-channel token. Throws
/// Zonos2Error::invalidInput for a disabled speaker or an out-of-range bucket.
std::vector<std::vector<int>> makePromptRows(const std::string& text,
                                             const Zonos2Configuration& configuration,
                                             const Zonos2Options& options, bool hasSpeaker);

}  // namespace corvane

namespace corvane::zonos2 {

/// English texts ("en", "en_us", "en_gb", any case) with numbers, dates, times, money,
/// measurements, phone numbers and acronyms spelled out; other languages unchanged. Never fails.
std::string normalizeText(const std::string& text, const std::string& language);
std::string cardinalWords(std::int64_t n);
std::string ordinalWords(std::int64_t n);
std::string yearWords(std::int64_t year);
/// The characters whose numeric value is 0 to 9, as words; the rest skipped.
std::string digitWords(const std::string& text);
/// A numeric text (sign, thousands separators, decimals) as words; unreadable ones unchanged.
std::string numberTextWords(const std::string& text);
std::optional<std::string> dateWords(std::int64_t month, std::int64_t day,
                                     const std::optional<std::string>& year);

}  // namespace corvane::zonos2
