#pragma once

#include "Platform/UI/Window.h"

namespace kestro {

// A borderless, transparent panel above other windows on every workspace that never takes the
// focus or the activation; clicks act on it at once unless it is click-through.
inline ui::WindowConfig floatingPanel(ui::Rect frame, int level, bool clickThrough) {
  ui::WindowConfig config;
  config.style = ui::WindowStyle::Panel;
  config.contentRect = frame;
  config.level = level;
  config.allWorkspaces = true;
  config.transparent = true;
  config.ignoresMouseEvents = clickThrough;
  config.canBecomeKey = false;
  config.activatesOnClick = false;
  config.resizable = false;
  return config;
}

// One that never takes a click either: the ink and the companion float in these.
inline ui::WindowConfig clickThroughPanel(ui::Rect frame, int level) {
  return floatingPanel(frame, level, true);
}

}  // namespace kestro
