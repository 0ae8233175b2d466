#pragma once

// The look of a course by its category: an emoji, a base colour and two paler tints.

#include <cstdint>
#include <string>

#include "Platform/UI/Graphics.h"

namespace kestro {

struct StudyDomain {
  std::string emoji;
  std::uint32_t color = 0;  // 0xRRGGBB, sRGB, opaque

  // Exact match on the category (after the four aliases); anything else gets the default look.
  static StudyDomain forCategory(const std::string& category);

  ui::Color baseColor() const;
  ui::Color paleTint() const;   // 0.72 of the way toward white
  ui::Color lightTint() const;  // 0.52 of the way toward white
  bool operator==(const StudyDomain&) const = default;

 private:
  ui::Color blendedTowardWhite(double fraction) const;
};

}  // namespace kestro
