#pragma once

// Leads the student through allowing screen recording: opens the desktop's privacy settings and,
// unless capture is already allowed, floats a strip below the settings window that offers the
// application's icon to drag into the list, plays one demonstration of that drag (the cursor
// companion flying along), and switches to its granted state once capture is allowed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"
#include "Platform/UI/DesktopWindows.h"
#include "Platform/UI/Geometry.h"
#include "Platform/UI/Screens.h"

namespace kestro {

class CursorCompanion;
namespace ui {
class Window;
}

class PermissionGuide : public ObservableObject {
 public:
  enum class Step { drag, dropped, granted };

  // Every outside dependency, replaceable by tests; empty members take the desktop's.
  struct Services {
    Scheduler* main = nullptr;
    std::function<bool()> screenCaptureAllowed;
    std::function<bool(const std::string&)> openPrivacySettings;
    std::function<std::vector<ui::desktopwindows::ClientWindow>()> windows;
    // The settings program whose window the strip follows (matched with WM_CLASS); by default
    // the one the desktop opens for the screen-capture anchor.
    std::optional<std::string> settingsProgram;
  };

  PermissionGuide();
  explicit PermissionGuide(Services services);
  ~PermissionGuide() override;
  PermissionGuide(const PermissionGuide&) = delete;
  PermissionGuide& operator=(const PermissionGuide&) = delete;

  Published<Step> step{this, Step::drag};
  // The strip's visibility, 0 to 1; the strip fades by it.
  Published<double> stripAlpha{this, 0};
  // The companion the guide steers during the demonstration; set by the application delegate.
  std::weak_ptr<CursorCompanion> companion;

  struct Demo {
    ui::Point start, end;
    TimePoint began;
  };

  // Opens the privacy settings at screen recording; unless capture is allowed, (re)starts the
  // strip and its two timers.
  void start();
  // Ends the guide: both timers, the demonstration and the strip.
  void stop();
  // A drag of the icon ended; `accepted` when its target took it.
  void dragEnded(bool accepted);
  bool isRunning() const { return followTimer_.has_value(); }

  // One tick of following the settings window (every 1/30 s).
  void follow();
  // Once a second: capture allowed moves to the granted step.
  void checkPermission();
  // The frontmost settings window larger than 300 by 200 points.
  std::optional<ui::Rect> systemSettingsWindowFrame() const;
  // The strip's frame for a settings window: 10 points below it, inside its bottom when there is
  // no room, centred and kept 8 points inside the visible frame.
  static ui::Rect stripFrame(ui::Rect window, const std::vector<ui::Screen>& screens);
  void startDemo(ui::Rect window);
  void stepDemo();
  void clearDemo();

  ui::Window* panel() const { return panel_.get(); }
  ui::Window* ghost() const { return ghost_.get(); }
  const std::optional<Demo>& demo() const { return demo_; }
  // The ghost's visibility while a demonstration runs.
  double ghostAlpha() const;

  // Kept for the shell's older name of stop().
  void finish() { stop(); }

 private:
  Scheduler& main() const;
  bool captureAllowed() const;
  void setStripAlpha(double alpha, bool animated);

  Services services_;
  std::unique_ptr<ui::Window> panel_;
  std::unique_ptr<ui::Window> ghost_;
  std::shared_ptr<class GhostLook> ghostLook_;
  std::optional<Timer> followTimer_;
  std::optional<Timer> permissionTimer_;
  std::optional<ui::Rect> lastWindowFrame_;
  std::optional<TimePoint> stableSince_;
  bool hasDemonstrated_ = false;
  std::optional<Demo> demo_;
  std::shared_ptr<PermissionGuide*> alive_;
};

}  // namespace kestro
