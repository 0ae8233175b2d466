#include "Kestro/ScreenInk.h"

namespace kestro {

void ScreenInk::begin() {
  drawing_ = true;
}

void ScreenInk::finish() {
  drawing_ = false;
}

Future<std::optional<InkGesture>> ScreenInk::gestureTask() const {
  return makeReadyFuture<std::optional<InkGesture>>(gesture.get());
}

}  // namespace kestro
