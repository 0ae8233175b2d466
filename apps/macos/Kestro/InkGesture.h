#pragma once

// The record of a marked screen area, as the chat store and the tutor link read it. The screen
// ink produces it; drawing, capture and text recognition live there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro {
namespace ui {
struct PixelImage;
}

// A captured image of the marked area. Encoding belongs to the image's owner (the shell has the
// pixels); the tutor link only asks for JPEG bytes.
class MarkImage {
 public:
  virtual ~MarkImage() = default;
  // JPEG at `quality` (0..1), or nullopt when the image cannot be encoded.
  virtual std::optional<std::vector<std::uint8_t>> jpegData(double quality) const = 0;
  // The pixels, for drawing the area and reading its size; null when the owner has none.
  virtual std::shared_ptr<const ui::PixelImage> pixels() const { return nullptr; }
};

struct InkGesture {
  enum class Shape { circle, line, scribble };

  Shape shape = Shape::circle;
  std::shared_ptr<const MarkImage> image;  // null until captured
  std::optional<std::string> text;         // recognised text of the area
};

// "circled", "underlined", "marked": as in "You ___ this".
const char* pastParticiple(InkGesture::Shape shape);

}  // namespace kestro
