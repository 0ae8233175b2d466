#pragma once

// The application delegate: owns every store, controller, window and event monitor for the life
// of the process, creates them in a fixed order, wires them together once launching has
// finished, and reacts to voice turns, sign-in changes, the agent's requests and the desktop.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Chat/AnswerDelivery.h"
#include "Kestro/Shell/DesktopRules.h"
#include "Kestro/Shell/ModifierShortcuts.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Cancellable.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro {

class Analytics;
class AppSettings;
class BackdropWindowController;
class BrowserBridge;
class ChatStore;
class ChatWindowController;
class CourseStore;
class CursorCompanion;
class ModifierShortcuts;
class Narrator;
class NotchWindowController;
class NotchViewModel;
class PermissionGuide;
class ProfileStore;
class ScreenInk;
class StreakStore;
class SyncStore;
class Updater;
class UserDefaults;
class VoiceCapture;
namespace ui {
class StatusItem;
class Window;
struct KeyEvent;
struct ScrollEvent;
}  // namespace ui

class AppDelegate {
 public:
  // What the delegate runs on. Every field has a default: the real service.
  struct Environment {
    std::vector<std::string> arguments;  // the process arguments, executable path first
    Scheduler* main = nullptr;
    UserDefaults* defaults = nullptr;
    Analytics* analytics = nullptr;
    VoiceCapture::Services voice;
    Narrator::Services narrator;
    AgentHarness::Options harness;
    AuthStore::Options auth;
    ModifierShortcuts::FlagsSource modifierFlags;
    Updater::Services updater;
    std::filesystem::path syncDatabase;
    std::function<bool()> microphoneAuthorized;
    std::function<bool()> screenCaptureAllowed;
    std::function<std::optional<DockPreferences>()> dockPreferences;
    std::function<ui::Point()> pointerLocation;
    std::function<bool(const std::string&)> openURL;
    std::function<void()> quit;
    // Hears the name of each member as it is created (for tests).
    std::function<void(const char*)> onCreate;
    // Status item, global monitors and desktop observers (off in tests without a desktop).
    bool desktopIntegration = true;
  };

  AppDelegate();
  explicit AppDelegate(Environment environment);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The running delegate once launching has begun; null before and after.
  static AppDelegate* shared();

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // The members below are created from it, so it comes first.
 private:
  Environment env_;

 public:
  // Members, in creation order; the lazy ones are created on first use. Shared, because the
  // views hold the stores they observe weakly.
  std::shared_ptr<AppSettings> settings;
  std::shared_ptr<VoiceCapture> voice;
  Narrator& narrator();
  std::shared_ptr<AgentHarness> harness;
  ChatStore& chat();
  std::shared_ptr<AuthStore> auth;
  std::shared_ptr<CourseStore> courses;
  std::shared_ptr<StreakStore> streak;
  std::shared_ptr<ProfileStore> profile;
  SyncStore& sync();
  std::shared_ptr<ModifierShortcuts> shortcuts;
  std::shared_ptr<ScreenInk> ink;
  std::shared_ptr<PermissionGuide> permissionGuide;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<BrowserBridge> browserBridge;
  CursorCompanion& cursorCompanion();
  // The one chat window's controller, created on first use (not its window).
  ChatWindowController& chatWindow();
  NotchWindowController* notch() const { return notch_.get(); }
  // The notch's view model and panel; null before launch step 5.
  NotchViewModel* notchViewModel() const;
  ui::Window* notchPanel() const;
  // Whether the chat window is on screen and not covered; set by whoever owns the chat window.
  // The companion's answer bubble is skipped while it shows.
  std::function<bool()> chatWindowVisible;
  BackdropWindowController* backdrop() const { return backdrop_.get(); }
  ui::StatusItem* statusItem() const { return statusItem_.get(); }

  // Voice turns and answer delivery.
  void holdStarted();
  void holdEnded();
  void transcriptionFinished();
  void handleSpokenQuestion(const std::string& text);
  void askInNotch(const std::string& text);
  void deliverAnswer(const std::vector<ChatMessage>& messages, const std::optional<std::string>& problem,
                     bool isBusy);
  void endThinking();
  void stopThinking();
  void openForTyping();
  void showVoiceProblem();

  // Sign-in reactions and the agent's requests.
  void authStateChanged(const AuthStore::State& state);
  Future<nlohmann::json> handleAppRequest(const std::string& kind, const nlohmann::json& request);

  // Menus, status item and the desktop.
  void buildMainMenu();
  void installStatusItem();
  void openSettings();
  void openNotch();
  void openWebApp();
  void hideNotch();
  void handleClickOutside();
  bool isPointerOverDock() const;
  void closeNotchUnlessHeld();
  bool handleKeyDown(const ui::KeyEvent& event);
  void cancelVoiceTurnAndClose();
  bool handleScroll(const ui::ScrollEvent& event);
  void otherAppActivated();
  void screensChanged();
  void giveFocusBack();

  // Cursor companion and browser announcements.
  void companionSettingChanged(bool enabled);
  void showCompanionIntro();
  void browserConnected(const std::optional<std::string>& browser);
  void browserDisconnected(const std::optional<std::string>& browser);

  // State the rules above keep (read by tests).
  SpokenDelivery spokenDelivery() const { return spokenDelivery_; }
  std::size_t thinkingFrom() const { return thinkingFrom_; }
  const WorkItemRef& thinkingTimeout() const { return thinkingTimeout_; }
  const WorkItemRef& pendingDockClose() const { return pendingDockClose_; }
  bool checkedPermissions() const { return checkedPermissions_; }
  std::optional<std::string> storedSessionToken() const;

 private:
  template <class T, class... A>
  std::shared_ptr<T> make(const char* name, A&&... args);
  void honourLaunchSwitch();
  void resetCapture();
  bool chatWindowShown();
  void sendWithMark(const std::string& text);
  Scheduler& main() const;
  NotchViewModel& model() const;  // only with a notch
  UserDefaults& defaults() const;
  Analytics& analytics() const;
  void startAnalytics();
  static constexpr const char* kAnnouncedBrowsersKey = "announcedBrowsers";

  std::shared_ptr<Narrator> narrator_;
  std::shared_ptr<ChatStore> chat_;
  std::shared_ptr<SyncStore> sync_;
  std::shared_ptr<CursorCompanion> cursorCompanion_;
  std::shared_ptr<NotchWindowController> notch_;
  std::unique_ptr<ChatWindowController> chatWindow_;
  std::shared_ptr<BackdropWindowController> backdrop_;
  std::unique_ptr<ui::StatusItem> statusItem_;
  AnyCancellable clickOutsideMonitor_, swipeMonitor_, escapeMonitor_;
  AnyCancellable otherAppObserver_, screenObserver_;
  SwipeState swipe_;
  WorkItemRef pendingDockClose_;
  CancellableSet cancellables_;
  bool checkedPermissions_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> browserDisconnectedAt_;
  std::size_t thinkingFrom_ = 0;
  WorkItemRef thinkingTimeout_;
  SpokenDelivery spokenDelivery_ = SpokenDelivery::notch;
  std::shared_ptr<AppDelegate*> alive_;
};

}  // namespace kestro
