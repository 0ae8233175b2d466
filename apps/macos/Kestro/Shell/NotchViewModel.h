#pragma once

// The one state object of the notch panel: open or closed, the tab, the screen's camera housing,
// the gates and activities the notch must show, the open course sheet, and the three timing
// rules (open after the pointer rests, close soon after it leaves, close when idle).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kestro/Account/CourseStore.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"
#include "Platform/UI/Geometry.h"
#include "Platform/UI/Screens.h"

namespace kestro {

class AppSettings;

enum class NotchTab { home, chat, settings };

namespace notch_tab {
inline constexpr NotchTab allCases[] = {NotchTab::home, NotchTab::chat, NotchTab::settings};
std::string rawValue(NotchTab tab);
// None for anything but the exact lower-case raw values.
std::optional<NotchTab> fromRawValue(const std::string& raw);
// The tab's title in the current language.
std::string title(NotchTab tab);
}  // namespace notch_tab

// What opening the notch does besides opening. Tests replace it to count the calls.
struct NotchOpenFeedback {
  std::function<void()> playSound;  // the notch-open pop, restarted when still sounding
  std::function<void()> haptic;     // the alignment tap, performed now
  // The pop of the sound effects; no haptic device exists on this platform, so no tap.
  static NotchOpenFeedback standard();
};

class NotchViewModel : public ObservableObject {
 public:
  static constexpr ui::Size kIslandSize{190, 32};
  static constexpr double kLeaveCloseDelay = 0.15;

  // `main` runs the delayed actions (the main queue by default).
  explicit NotchViewModel(AppSettings& settings, Scheduler* main = nullptr,
                          NotchOpenFeedback feedback = NotchOpenFeedback::standard());
  ~NotchViewModel() override;

  Published<bool> isOpen{this, false};
  Published<NotchTab> tab{this, NotchTab::home};
  Published<ui::Size> notchSize{this, kIslandSize};
  Published<bool> hasPhysicalNotch{this, false};
  Published<bool> requiresSignIn{this, false};
  Published<bool> asksPermissions{this, false};
  Published<bool> isThinking{this, false};
  Published<bool> isVoiceTurn{this, false};
  Published<bool> wantsComposerFocus{this, false};
  Published<std::optional<Course>> openCourse{this, std::nullopt};

  // Plain state other parts set directly; no view observes it.
  AppSettings& settings;
  bool isHovering = false;
  WorkItemRef pending;
  bool holdOpenForVoice = false;
  bool holdOpenForSignIn = false;
  bool holdOpenForPopover = false;
  std::function<bool()> isBusy = [] { return false; };
  WorkItemRef idleClose;

  void open();
  // Closes and returns to the home tab without a course sheet; cancels both delayed actions
  // even when already closed.
  void close();
  void open(const Course& course);
  void setHovering(bool hovering);
  // (Re)arms the idle countdown; a delay of 0 or less turns idle closing off.
  void scheduleIdleClose();
  void update(const ui::Screen& screen);
  ui::Size openSize() const;
  void showSettings();

 private:
  void scheduleClose(double after);
  void leaveCloseCheck();
  void idleCheck();
  bool isHeld() const;
  // A work item on the main queue that does nothing once this model is gone.
  WorkItemRef later(double seconds, void (NotchViewModel::*action)());

  Scheduler& main_;
  NotchOpenFeedback feedback_;
  std::shared_ptr<NotchViewModel*> alive_;
};

// The size of a screen's camera housing, or none when it has none.
std::optional<ui::Size> notchSize(const ui::Screen& screen);
// The first screen with a camera housing, else the main screen; none only without any screen.
std::optional<ui::Screen> notchScreen();

}  // namespace kestro
