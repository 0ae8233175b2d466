#include "Kestro/InkGesture.h"

namespace kestro {

const char* pastParticiple(InkGesture::Shape shape) {
  switch (shape) {
    case InkGesture::Shape::circle: return "circled";
    case InkGesture::Shape::line: return "underlined";
    case InkGesture::Shape::scribble: return "marked";
  }
  return "marked";
}

}  // namespace kestro
