#pragma once

// Pictures held in memory: a decoded download, a screen capture. Views draw them with
// `ui::image(pixels)`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestro::ui {

// Straight-alpha RGBA, 8 bits per channel, rows top to bottom, `width * 4` bytes per row.
struct PixelImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  // False for an empty image or one whose buffer does not match its size.
  bool valid() const;
};

struct DecodeLimits {
  std::size_t maxBytes = 10u << 20;
  int maxWidth = 4096;
  int maxHeight = 4096;
};

// Decodes PNG, JPEG, GIF, WebP or any format Qt's image reader knows. Returns null for bytes that
// are not a picture, or exceed `limits`; the pixel size is checked before any pixel is decoded.
std::shared_ptr<const PixelImage> decodeImage(std::span<const std::uint8_t> bytes,
                                              DecodeLimits limits = {});

}  // namespace kestro::ui
