#pragma once

// The views of the screen-recording guide's strip: its three states, the bobbing arrow above the
// application icon, and the icon the student drags into the desktop's list.

#include <functional>
#include <optional>
#include <string>

#include "Platform/UI/Drag.h"
#include "Platform/UI/Geometry.h"
#include "Platform/UI/View.h"

namespace kestro {

class PermissionGuide;

// The icon's drag: one drag per press once the pointer has moved more than 3 points; the file
// handed over is the application's desktop entry. Tells `onEnded` whether a target took it.
class DragSourceView {
 public:
  std::function<void(bool)> onEnded;
  // Where the last press was, kept until a drag starts from it.
  std::optional<ui::Point> mouseDownLocation;
  bool isHovering = false;

  void mouseDown(ui::Point location) { mouseDownLocation = location; }
  void mouseDragged(ui::Point location);
  // What the icon offers a drop target: copy and link outside the application, nothing inside.
  static unsigned operationMask(bool outsideApplication);
  void sessionEnded(ui::DragOperation operation) {
    if (onEnded) onEnded(operation != ui::DragOperation::none);
  }
  // The application's desktop entry, else the executable itself.
  static std::string draggedFile();
};

// The application icon in the strip, 56 points square, growing by 3 points on each side under
// the pointer; dragging it tells the guide how the drag ended.
ui::View DragSource(PermissionGuide* guide);
// An arrow pointing up that bobs 5 points and pulses between 55 % and full opacity.
ui::View PulsingArrow();
// The strip: the icon with its instructions, or the granted state with the relaunch button, and
// the close button at the top right.
ui::View PermissionGuideStrip(PermissionGuide* guide);

}  // namespace kestro
