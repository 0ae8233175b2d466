#pragma once

// The notch panel and the backdrop panel: where they sit on the notch screen and what they host.
// The notch panel is a transparent, non-activating 880 x 620 panel at the top centre of the
// screen with the camera housing; the root view draws the notch at its top centre. One level
// below it, a click-through panel darkens the top of the screen behind the open home screen.

#include <memory>

#include "Platform/UI/Forward.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Window.h"

namespace kestro {

class AppSettings;
class AuthStore;
class BrowserBridge;
class ChatStore;
class CourseStore;
class Narrator;
class NotchViewModel;
class ProfileStore;
class Scheduler;
class ScreenInk;
class StreakStore;
class Updater;
class VoiceCapture;

// The objects every notch view may read, in the order the panel hands them down.
struct NotchEnvironment {
  std::shared_ptr<AppSettings> settings;
  std::shared_ptr<VoiceCapture> voice;
  std::shared_ptr<Narrator> narrator;
  std::shared_ptr<ChatStore> chat;
  std::shared_ptr<AuthStore> auth;
  std::shared_ptr<CourseStore> courses;
  std::shared_ptr<ScreenInk> ink;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<BrowserBridge> bridge;
  std::shared_ptr<StreakStore> streaks;
  std::shared_ptr<ProfileStore> profiles;
};

// `view` with the view model and every object of `env` in its environment.
ui::View withNotchEnvironment(ui::View view, const std::shared_ptr<NotchViewModel>& vm,
                              const NotchEnvironment& env);

// The panel's frame on a screen of frame `screen` (bottom-left space): 880 x 620, its top edge
// at the top of the screen, centred.
ui::Rect notchPanelFrame(ui::Rect screen);
// The backdrop's frame: the screen's full width, the top 720 points.
ui::Rect backdropPanelFrame(ui::Rect screen);

// A borderless panel that may take keyboard focus but never becomes the main window; a click on
// it acts at once without activating the application.
class NotchPanel : public ui::Window {
 public:
  static constexpr int kLevel = 27;
  static ui::WindowConfig configuration();
  NotchPanel(std::function<ui::View()> root, ui::ViewHost::Options options = {});
};

class NotchWindowController {
 public:
  struct Options {
    Scheduler* main = nullptr;        // the view model's delayed actions; the main queue when null
    ui::ViewHost::Options host = {};  // the panel's clock and executor
  };
  // Creates the view model and the panel hosting the root view with the stores of `stores`,
  // which the views observe; places it on the notch screen, if any.
  NotchWindowController(NotchEnvironment stores, Options options);
  explicit NotchWindowController(NotchEnvironment stores) : NotchWindowController(std::move(stores), Options{}) {}
  NotchWindowController(const NotchWindowController&) = delete;
  NotchWindowController& operator=(const NotchWindowController&) = delete;
  ~NotchWindowController();

  NotchViewModel& viewModel() { return *viewModel_; }
  const std::shared_ptr<NotchViewModel>& sharedViewModel() const { return viewModel_; }
  NotchPanel& panel() { return *panel_; }
  // `view` with the stores and the view model in its environment (the chat window's content).
  ui::View withEnvironment(ui::View view) const { return withNotchEnvironment(std::move(view), viewModel_, env_); }
  // Moves the panel to the top centre of `screen` (the caller updates the view model first).
  void place(const ui::Screen& screen);
  // Lets pointer input reach the panel only over the notch as it is drawn now; the rest of the
  // transparent panel passes clicks to the windows below. Runs after every redraw.
  void updateInputRegion();

 private:
  NotchEnvironment env_;
  std::shared_ptr<NotchViewModel> viewModel_;
  std::unique_ptr<NotchPanel> panel_;
};

class BackdropWindowController {
 public:
  static constexpr int kLevel = 26;
  explicit BackdropWindowController(std::shared_ptr<NotchViewModel> viewModel,
                                    ui::ViewHost::Options options = {});
  BackdropWindowController(const BackdropWindowController&) = delete;
  BackdropWindowController& operator=(const BackdropWindowController&) = delete;
  ~BackdropWindowController();

  ui::Window& panel() { return *panel_; }
  // Covers the top 720 points of `screen`.
  void place(const ui::Screen& screen);

 private:
  std::unique_ptr<ui::Window> panel_;
};

// The gradient behind the open home screen; reads the view model from the environment.
ui::View NotchBackdrop();

}  // namespace kestro
