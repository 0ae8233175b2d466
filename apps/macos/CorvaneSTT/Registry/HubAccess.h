#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

/// The Hub token the recognisers' `fromPretrained` sends: HF_TOKEN, else the bundle's HF_TOKEN.
std::optional<std::string> hubAccessToken();

/// What a recogniser's `fromPretrained` loads without the Hub: the text as a path, a leading "~"
/// standing for the home folder, when something is there.
std::optional<std::filesystem::path> localModelPath(const std::string& text);

}  // namespace corvane
