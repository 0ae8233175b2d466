#include "Kestro/Screen/InkGesture.h"

#include "Platform/UI/Localization.h"

namespace kestro {

const char* pastParticipleKey(InkGesture::Shape shape) {
  switch (shape) {
    case InkGesture::Shape::circle: return "circled";
    case InkGesture::Shape::line: return "underlined";
    case InkGesture::Shape::scribble: return "marked";
  }
  return "marked";
}

std::string pastParticiple(InkGesture::Shape shape) {
  return ui::localized(pastParticipleKey(shape));
}

}  // namespace kestro
