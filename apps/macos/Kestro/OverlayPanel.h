#pragma once

#include "Platform/UI/Window.h"

namespace kestro {

// A borderless, transparent panel above other windows on every workspace that never takes a
// click, the focus or the activation: the ink and the companion float in these.
inline ui::WindowConfig clickThroughPanel(ui::Rect frame, int level) {
  ui::WindowConfig config;
  config.style = ui::WindowStyle::Panel;
  config.contentRect = frame;
  config.level = level;
  config.allWorkspaces = true;
  config.transparent = true;
  config.ignoresMouseEvents = true;
  config.canBecomeKey = false;
  config.activatesOnClick = false;
  config.resizable = false;
  return config;
}

}  // namespace kestro
