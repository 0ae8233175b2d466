#pragma once

// The colours shared by the notch, the chat window and the settings screens. All are sRGB; the
// dark notch uses white at low opacities. Blending two colours is ui::Color::blended: each of
// red, green, blue and alpha moves `fraction` of the way from the base toward the other colour.

#include "Platform/UI/Graphics.h"

namespace kestro {

struct Palette {
  // The accent: prominent paper buttons, the talk button, settings, solve cards, the update toast.
  static constexpr ui::Color periwinkle = ui::Color::rgb8(145, 159, 255);
  // The stronger accent on paper surfaces.
  static constexpr ui::Color periwinkleDeep = ui::Color::rgb8(91, 108, 255);
  // Text and outlines on paper.
  static constexpr ui::Color charcoal = ui::Color::rgb8(29, 33, 37);
  static constexpr ui::Color charcoalFaint = ui::Color::rgb8(29, 33, 37, 0.16);
  static constexpr ui::Color paper = ui::Color::rgb8(246, 239, 221);
  static constexpr ui::Color paperShade = ui::Color::rgb8(239, 226, 188);
  // Chips on the dark notch, at rest and under the pointer; header buttons; the voice badge.
  static constexpr ui::Color chipFill = ui::Color::white(1, 0.09);
  static constexpr ui::Color chipFillHover = ui::Color::white(1, 0.15);
  // Secondary text on the dark notch.
  static constexpr ui::Color mutedWhite = ui::Color::white(1, 0.6);
};

}  // namespace kestro
