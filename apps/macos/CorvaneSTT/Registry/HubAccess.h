#pragma once

#include <optional>
#include <string>

namespace corvane {

/// The Hub token the recognisers' `fromPretrained` sends: HF_TOKEN, else the bundle's HF_TOKEN.
std::optional<std::string> hubAccessToken();

}  // namespace corvane
