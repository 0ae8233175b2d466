#pragma once

// The record of a marked screen area, as the chat store and the tutor link read it. The screen
// ink produces it; drawing, capture and text recognition live there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Uuid.h"
#include "Platform/UI/Geometry.h"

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

  // A rest of the pointer during the stroke: where it began (global points) and how long.
  struct Dwell {
    ui::Point location;
    double duration = 0;
    bool operator==(const Dwell&) const = default;
  };

  Uuid id = Uuid::random();
  Shape shape = Shape::circle;
  ui::Rect bounds;  // around every raw sample, global points (bottom-left origin)
  std::vector<Dwell> dwells;
  std::shared_ptr<const MarkImage> image;  // null until captured
  std::optional<std::string> text;         // recognised text of the area

  // The same mark in the same capture state: a record that gains its image counts as changed,
  // one that only gains its text does not.
  bool operator==(const InkGesture& other) const {
    return id == other.id && bool(image) == bool(other.image);
  }
};

// The English key of the participle in "You ___ this": "circled", "underlined", "marked".
const char* pastParticipleKey(InkGesture::Shape shape);
// The participle in the current language, looked up on every call.
std::string pastParticiple(InkGesture::Shape shape);

}  // namespace kestro
