#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::ui {

// Finds the integer setting `name` in an XSETTINGS property: true and the value when present,
// false when absent or the data is cut short, nothing when it is no settings block at all.
std::optional<bool> xsettingsInteger(const std::uint8_t* data, std::size_t size,
                                     std::string_view name, std::int32_t* value);

}  // namespace kestro::ui
