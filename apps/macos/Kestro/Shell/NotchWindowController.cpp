#include "Kestro/Shell/NotchWindowController.h"

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/ScreenInk.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchRootView.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

ui::View withNotchEnvironment(View view, const std::shared_ptr<NotchViewModel>& vm,
                              const NotchEnvironment& env) {
  return view.environmentObject(vm)
      .environmentObject(env.settings)
      .environmentObject(env.voice)
      .environmentObject(env.narrator)
      .environmentObject(env.chat)
      .environmentObject(env.auth)
      .environmentObject(env.courses)
      .environmentObject(env.ink)
      .environmentObject(env.updater)
      .environmentObject(env.bridge)
      .environmentObject(env.streaks)
      .environmentObject(env.profiles);
}

ui::Rect notchPanelFrame(ui::Rect f) {
  return {f.midX() - 440, f.maxY() - 620, 880, 620};
}

ui::Rect backdropPanelFrame(ui::Rect f) {
  return {f.minX(), f.maxY() - 720, f.width(), 720};
}

ui::WindowConfig NotchPanel::configuration() {
  ui::WindowConfig c;
  c.style = ui::WindowStyle::Panel;
  c.contentRect = {0, 0, 880, 620};
  c.level = kLevel;
  c.allWorkspaces = true;
  c.transparent = true;
  c.canBecomeKey = true;  // typing reaches the composer and the settings fields
  c.activatesOnClick = false;
  c.resizable = false;
  c.background = ui::Color::clear();
  return c;
}

NotchPanel::NotchPanel(std::function<View()> root, ui::ViewHost::Options options)
    : ui::Window(configuration(), std::move(root), std::move(options)) {}

NotchWindowController::NotchWindowController(NotchEnvironment stores, Options options)
    : env_(std::move(stores)),
      viewModel_(std::make_shared<NotchViewModel>(*env_.settings, options.main)) {
  std::shared_ptr<NotchViewModel> vm = viewModel_;
  NotchEnvironment e = env_;
  panel_ = std::make_unique<NotchPanel>(
      [vm, e] { return withNotchEnvironment(NotchRootView(), vm, e); }, options.host);
  panel_->onUpdate = [this] { updateInputRegion(); };
  if (auto screen = notchScreen()) {
    viewModel_->update(*screen);
    place(*screen);
  }
  updateInputRegion();
  panel_->orderFront();
}

void NotchWindowController::updateInputRegion() {
  std::vector<ui::Rect> region;
  if (auto notch = panel_->host().findByIdentifier("notch")) region.push_back(notch->frame);
  panel_->setInputRegion(std::move(region));
}

NotchWindowController::~NotchWindowController() = default;

void NotchWindowController::place(const ui::Screen& screen) {
  panel_->setFrame(notchPanelFrame(screen.frame));
  panel_->host().update();  // redrawn at once
  updateInputRegion();
}

BackdropWindowController::BackdropWindowController(std::shared_ptr<NotchViewModel> vm,
                                                   ui::ViewHost::Options options) {
  ui::WindowConfig c;
  c.style = ui::WindowStyle::Panel;
  c.contentRect = {};
  c.level = kLevel;
  c.allWorkspaces = true;
  c.transparent = true;
  c.ignoresMouseEvents = true;  // clicks reach the windows below
  c.canBecomeKey = false;
  c.activatesOnClick = false;
  c.resizable = false;
  panel_ = std::make_unique<ui::Window>(
      c, [vm] { return NotchBackdrop().environmentObject(vm); }, std::move(options));
  if (auto screen = notchScreen()) place(*screen);
  panel_->orderFront();
}

BackdropWindowController::~BackdropWindowController() = default;

void BackdropWindowController::place(const ui::Screen& screen) {
  panel_->setFrame(backdropPanelFrame(screen.frame));
}

View NotchBackdrop() {
  return ui::component("NotchBackdrop", [](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    bool visible = vm->isOpen && vm->tab.get() == NotchTab::home && !vm->requiresSignIn &&
                   !vm->asksPermissions && !vm->openCourse->has_value();
    ui::Gradient fade = {{ui::Color::black(), 0},        {ui::Color::black(0.95), 0.08},
                         {ui::Color::black(0.7), 0.2},   {ui::Color::black(0.4), 0.4},
                         {ui::Color::black(0.15), 0.65}, {ui::Color::clear(), 1}};
    ui::Gradient glow = {
        {ui::Color::black(0.8), 0}, {ui::Color::black(0.45), 0.5}, {ui::Color::clear(), 1}};
    return ui::zstack({ui::linearGradient(fade, ui::UnitPoint::top(), ui::UnitPoint::bottom()),
                       ui::ellipticalGradient(glow, ui::UnitPoint::top(), 0, 0.5)
                           .frame(1200, std::nullopt)},
                      ui::Alignment::top())
        .id("NotchBackdrop")
        .opacity(visible ? 1 : 0)
        .animation(ui::Animation::easeOut(visible ? 0.35 : 0.2), visible)
        .allowsHitTesting(false);
  });
}

}  // namespace kestro
