#pragma once

// The view's own records: the blend of colours between two expressions' palettes, and the
// pointer over the view with the spring that moves the eyes toward it.

#include <optional>
#include <string>
#include <string_view>

#include "MorphletCore/MorphletColor.h"
#include "MorphletCore/MorphletMotionParameters.h"
#include "Platform/UI/Graphics.h"

namespace morphlet {

struct MorphletPaletteTransition {
  MorphletPalette from, to;
  double startedAt = 0;
  double duration = 0;  // the view uses 0.3 s, and 0.4 s toward idle

  // The colours at time t. A duration that is not positive shows `to` at once.
  MorphletPalette palette(double t) const;

  bool operator==(const MorphletPaletteTransition&) const = default;
  void hash(Hasher& h) const;
};

struct MorphletPointerInteraction {
  bool supportsHover = true;
  bool isHovered = false;
  std::optional<MorphletGaze> gaze;

  bool operator==(const MorphletPointerInteraction&) const = default;
  void hash(Hasher& h) const;
};

// Channel by channel, rounded; a text that is not six hex digits switches at progress 0.5.
std::string mixHex(std::string_view a, std::string_view b, double progress);
struct MorphletChannels {
  int red, green, blue;
  bool operator==(const MorphletChannels&) const = default;
};
// Exactly six hex digits after an optional "#", else nothing.
std::optional<MorphletChannels> hexChannels(std::string_view text);
// Any hex number after an optional "#"; unreadable text is black.
kestro::ui::Color colorFromHex(std::string_view text);
// Each coordinate 2p/size - 1, clamped to [-1, 1], times the reach; zero for an empty size.
MorphletPoint gazeTarget(MorphletPoint location, double width, double height, double reach);

}  // namespace morphlet
