#pragma once

// Windows that host a view tree: borderless panels (non-activating, above other windows, on all
// workspaces, optionally click-through) and ordinary titled windows. Frames are in the screen
// space of Screens.h (bottom-left origin).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Host.h"

class QWindow;

namespace kestro::ui {

enum class WindowStyle { Panel, Titled };

struct WindowConfig {
  WindowStyle style = WindowStyle::Titled;
  Rect contentRect;
  std::string title;
  int level = 0;  // above ordinary windows when positive
  bool allWorkspaces = false;
  bool transparent = false;
  bool ignoresMouseEvents = false;  // clicks pass through to what lies below
  bool canBecomeKey = true;         // may take keyboard focus (when clicked or asked)
  bool activatesOnClick = true;     // false: a click acts without activating the application
  bool resizable = true;
  Size minimumSize;
  Color background = Color::clear();
};

class Window {
 public:
  Window(WindowConfig config, std::function<View()> root, ViewHost::Options options = {});
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  ViewHost& host();
  const WindowConfig& config() const { return config_; }

  void orderFront();
  // Takes keyboard focus and comes to the front (activating the application).
  void makeKeyAndOrderFront();
  void hide();
  bool isVisible() const;
  // Visible on screen and not covered (the occlusion state's visible flag).
  bool isOccludedVisible() const;
  bool isKey() const;

  void setFrame(Rect frame);
  Rect frame() const;
  // Centres on the main screen's visible frame.
  void center();
  // Restores a frame saved under `name` (replacing the current one) and saves every later move
  // and resize under it.
  void setFrameAutosaveName(const std::string& name);
  // Hides instead of closing when the user closes the window; this runs after.
  std::function<void()> onClose;
  // Runs after each redraw of the host (layout changes and animation frames).
  std::function<void()> onUpdate;

  // The part of the window that takes pointer input, as rectangles in the host's coordinates;
  // clicks elsewhere reach the windows below. Unset: the whole window.
  void setInputRegion(std::optional<std::vector<Rect>> region);
  const std::optional<std::vector<Rect>>& inputRegion() const { return inputRegion_; }

  // Without a compositing manager a translucent window's pixels show as they are, dark where
  // nothing is drawn: while on, the window is clipped to the pixels it draws at least half
  // opaque, renewed at each redraw. Under a compositing manager the whole window shows.
  void setShapedToContent(bool on);
  bool isShapedToContent() const { return shaped_; }

  // The Qt window (for tests and platform glue).
  ::QWindow* qwindow() const;

 private:
  friend class HostQWindow;
  void saveFrame();
  void applyInputRegion();
  void raiseHigherLevels();
  WindowConfig config_;
  std::optional<std::vector<Rect>> inputRegion_;
  std::unique_ptr<ViewHost> host_;
  class HostQWindow* window_;
  std::string autosave_;
  bool shaped_ = false;
};

}  // namespace kestro::ui
