#include "Kestro/Screen/PermissionGuide.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "Kestro/Screen/CursorCompanion.h"
#include "Kestro/Screen/PermissionGuideStrip.h"
#include "Kestro/Shell/OverlayPanel.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Window.h"
#include "Platform/UI/Workspace.h"

namespace kestro {

// The flying icon's look: only its visibility changes.
class GhostLook : public ObservableObject {
 public:
  Published<double> alpha{this, 0};
};

namespace {

constexpr const char* kAnchor = "Privacy_ScreenCapture";
constexpr double kStripWidth = 400, kStripHeight = 96;
constexpr int kFloatingLevel = 3;
constexpr double kDemoLoop = 2.7;
constexpr double kDemoLength = 5.4;

bool sameProgram(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string desktopSettingsProgram() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  auto command = ui::privacySettingsCommand(kAnchor, desktop ? desktop : "");
  return command.empty() ? std::string() : std::filesystem::path(command.front()).filename().string();
}

}  // namespace

PermissionGuide::PermissionGuide() : PermissionGuide(Services{}) {}

PermissionGuide::PermissionGuide(Services services)
    : services_(std::move(services)), ghostLook_(std::make_shared<GhostLook>()),
      alive_(std::make_shared<PermissionGuide*>(this)) {}

PermissionGuide::~PermissionGuide() {
  *alive_ = nullptr;
  if (auto c = companion.lock(); c && demo_) c->guideTarget = nullptr;
}

Scheduler& PermissionGuide::main() const {
  return services_.main ? *services_.main : mainQueue();
}

bool PermissionGuide::captureAllowed() const {
  return services_.screenCaptureAllowed ? services_.screenCaptureAllowed() : ui::application::screenCaptureAllowed();
}

void PermissionGuide::setStripAlpha(double alpha, bool animated) {
  if (animated)
    ui::withAnimation(ui::Animation::easeInOut(0.25), [&] { stripAlpha = alpha; });
  else
    stripAlpha = alpha;
  // A strip faded out takes no clicks.
  if (panel_) panel_->setInputRegion(alpha > 0 ? std::nullopt : std::optional(std::vector<ui::Rect>{}));
}

void PermissionGuide::start() {
  if (services_.openPrivacySettings)
    services_.openPrivacySettings(kAnchor);
  else
    ui::openPrivacySettings(kAnchor);
  if (captureAllowed()) return;
  step = Step::drag;
  hasDemonstrated_ = false;
  stableSince_.reset();
  lastWindowFrame_.reset();
  if (!panel_) {
    // The strip's icon and buttons take clicks without activating the application.
    panel_ = std::make_unique<ui::Window>(floatingPanel({0, 0, kStripWidth, kStripHeight}, kFloatingLevel, false),
                                          [this] { return PermissionGuideStrip(this); },
                                          ui::hostOptions(main()));
    panel_->setShapedToContent(true);
  }
  setStripAlpha(0, false);
  std::weak_ptr<PermissionGuide*> weak = alive_;
  // Assigning replaces a running timer, so a second start never doubles them.
  followTimer_ = main().scheduleTimer(seconds(1.0 / 30), [weak] {
    if (auto a = weak.lock(); a && *a) (*a)->follow();
  });
  permissionTimer_ = main().scheduleTimer(seconds(1), [weak] {
    if (auto a = weak.lock(); a && *a) (*a)->checkPermission();
  });
}

void PermissionGuide::stop() {
  followTimer_.reset();
  permissionTimer_.reset();
  clearDemo();
  if (panel_) {
    panel_->hide();
    // The strip's own close button calls this: its window goes once that click is handled.
    std::shared_ptr<ui::Window> closing(std::move(panel_));
    main().async([closing] {});
  }
}

void PermissionGuide::dragEnded(bool accepted) {
  if (accepted && step.get() == Step::drag) step = Step::dropped;
}

void PermissionGuide::checkPermission() {
  if (captureAllowed() && step.get() != Step::granted) step = Step::granted;
}

std::optional<ui::Rect> PermissionGuide::systemSettingsWindowFrame() const {
  std::string program = services_.settingsProgram ? *services_.settingsProgram : desktopSettingsProgram();
  if (program.empty()) return std::nullopt;
  auto windows = services_.windows ? services_.windows() : ui::desktopwindows::clientWindows();
  for (const auto& w : windows) {
    if (!sameProgram(w.windowClass, program) && !sameProgram(w.windowInstance, program)) continue;
    if (w.frame.width() > 300 && w.frame.height() > 200) return w.frame;
  }
  return std::nullopt;
}

ui::Rect PermissionGuide::stripFrame(ui::Rect window, const std::vector<ui::Screen>& screens) {
  ui::Rect visible = window;
  if (!screens.empty()) {
    const ui::Screen* on = &screens.front();
    for (const auto& s : screens)
      if (!s.frame.intersected(window).isEmpty()) {
        on = &s;
        break;
      }
    visible = on->visibleFrame;
  }
  double y = window.minY() - kStripHeight - 10;
  if (y < visible.minY()) y = window.minY() + 14;
  double x = window.midX() - kStripWidth / 2;
  if (x <= visible.minX() + 8) x = visible.minX() + 8;
  if (visible.maxX() - 408 < x) x = visible.maxX() - 408;
  return {x, y, kStripWidth, kStripHeight};
}

void PermissionGuide::follow() {
  if (!panel_) return;
  std::optional<ui::Rect> window = systemSettingsWindowFrame();
  if (!window) {
    setStripAlpha(0, false);
    stableSince_.reset();
    lastWindowFrame_.reset();
    clearDemo();
    return;
  }
  if (lastWindowFrame_ && *lastWindowFrame_ == *window) {
    if (!stableSince_ || main().now() - *stableSince_ <= seconds(0.3)) return;
    if (stripAlpha.get() < 1) {
      panel_->setFrame(stripFrame(*window, ui::screens::all()));
      panel_->orderFront();
      setStripAlpha(1, true);
      if (!hasDemonstrated_ && step.get() == Step::drag) {
        hasDemonstrated_ = true;
        std::weak_ptr<PermissionGuide*> weak = alive_;
        ui::Rect w = *window;
        main().asyncAfter(seconds(0.6), [weak, w] {
          if (auto a = weak.lock(); a && *a) (*a)->startDemo(w);
        });
      }
    }
    stepDemo();
    return;
  }
  // First seen, moved or resized: hide until it rests.
  lastWindowFrame_ = window;
  stableSince_ = main().now();
  if (stripAlpha.get() > 0) setStripAlpha(0, true);
  clearDemo();
}

void PermissionGuide::startDemo(ui::Rect window) {
  if (step.get() != Step::drag || !panel_ || stripAlpha.get() <= 0) return;
  ui::Rect strip = panel_->frame();
  ui::Point start{strip.minX() + 46, strip.midY()};  // the icon's centre in the strip
  if (!ghost_) {
    ghost_ = std::make_unique<ui::Window>(
        clickThroughPanel({start.x - 20, start.y - 20, 40, 40}, kFloatingLevel),
        [look = ghostLook_] {
          return ui::component("PermissionGuideGhost", [look](ui::Scope& scope) {
            scope.observe(look);
            return ui::appIcon().frame(40, 40).opacity(look->alpha.get());
          });
        },
        ui::hostOptions(main()));
    ghost_->setInputRegion(std::vector<ui::Rect>{});
    ghost_->setShapedToContent(true);
  }
  ghost_->setFrame({start.x - 20, start.y - 20, 40, 40});
  ghostLook_->alpha = 0;
  ghost_->orderFront();
  demo_ = Demo{start, {window.minX() + 0.62 * window.width(), window.minY() + 0.5 * window.height()}, main().now()};
  if (auto c = companion.lock()) {
    std::weak_ptr<PermissionGuide*> weak = alive_;
    c->guideTarget = [weak]() -> std::optional<ui::Point> {
      auto a = weak.lock();
      if (!a || !*a || !(*a)->ghost_) return std::nullopt;
      return (*a)->ghost_->frame().center();
    };
  }
}

void PermissionGuide::stepDemo() {
  if (!demo_ || !ghost_) return;
  double t = std::chrono::duration<double>(main().now() - demo_->began).count();
  if (t >= kDemoLength) {
    clearDemo();
    return;
  }
  double p = std::fmod(t, kDemoLoop);
  ui::Point at = demo_->start;
  double a = 0;
  if (p < 0.35) {
    a = p / 0.35;
  } else if (p < 1.45) {
    double u = (p - 0.35) / 1.1;
    double e = u < 0.5 ? 2 * u * u : 1 - (2 - 2 * u) * (2 - 2 * u) / 2;
    at = {demo_->start.x + e * (demo_->end.x - demo_->start.x),
          demo_->start.y + e * (demo_->end.y - demo_->start.y) + 40 * std::sin(std::numbers::pi * e)};
    a = 1;
  } else if (p < 1.8) {
    at = demo_->end;
    a = 1 - (p - 1.45) / 0.35;
  }
  ghost_->setFrame({at.x - 20, at.y - 20, 40, 40});
  ghostLook_->alpha = 0.85 * a;
}

double PermissionGuide::ghostAlpha() const {
  return ghostLook_->alpha.get();
}

void PermissionGuide::clearDemo() {
  demo_.reset();
  if (ghost_) {
    ghost_->hide();
    ghost_.reset();
  }
  if (auto c = companion.lock()) c->guideTarget = nullptr;
}

}  // namespace kestro
