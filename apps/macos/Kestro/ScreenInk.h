#pragma once

// Drawing on the screen while push-to-talk is held. The overlay, pointer sampling, capture and
// text recognition arrive with the screen-context work; until then a stroke records nothing, so
// finish() publishes no mark and the mark task yields none.

#include <optional>

#include "Kestro/InkGesture.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"

namespace kestro {

class ScreenInk : public ObservableObject {
 public:
  ScreenInk() = default;

  // The finished mark, none while nothing is marked.
  Published<std::optional<InkGesture>> gesture{this, std::nullopt};

  // Starts a stroke at the pointer.
  void begin();
  // Ends the stroke; a recognised mark is published in `gesture` and its capture starts.
  void finish();
  bool isDrawing() const { return drawing_; }

  // The current mark with its capture and recognised text, once the capture is done; none when
  // nothing was drawn.
  Future<std::optional<InkGesture>> gestureTask() const;

 private:
  bool drawing_ = false;
};

}  // namespace kestro
