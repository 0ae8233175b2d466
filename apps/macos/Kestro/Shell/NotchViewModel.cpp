#include "Kestro/Shell/NotchViewModel.h"

#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/SoundEffects.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/Localization.h"

namespace kestro {

namespace notch_tab {

std::string rawValue(NotchTab tab) {
  switch (tab) {
    case NotchTab::home:
      return "home";
    case NotchTab::chat:
      return "chat";
    case NotchTab::settings:
      return "settings";
  }
  return "home";
}

std::optional<NotchTab> fromRawValue(const std::string& raw) {
  for (NotchTab t : allCases)
    if (rawValue(t) == raw) return t;
  return std::nullopt;
}

std::string title(NotchTab tab) {
  switch (tab) {
    case NotchTab::home:
      return ui::localized("Home");
    case NotchTab::chat:
      return ui::localized("Chat");
    case NotchTab::settings:
      return ui::localized("Settings");
  }
  return {};
}

}  // namespace notch_tab

namespace {

ui::Animation modelNotchSpring() {
  return ui::Animation::spring(0.42, 0.82, 0);
}

}  // namespace

NotchOpenFeedback NotchOpenFeedback::standard() {
  NotchOpenFeedback f;
  f.playSound = [] { SoundEffect(SoundEffect::notchOpen).play(); };
  f.haptic = [] {};
  return f;
}

NotchViewModel::NotchViewModel(AppSettings& s, Scheduler* main, NotchOpenFeedback feedback)
    : settings(s),
      main_(main ? *main : mainQueue()),
      feedback_(std::move(feedback)),
      alive_(std::make_shared<NotchViewModel*>(this)) {}

NotchViewModel::~NotchViewModel() {
  if (pending) pending->cancel();
  if (idleClose) idleClose->cancel();
}

WorkItemRef NotchViewModel::later(double seconds, void (NotchViewModel::*action)()) {
  std::weak_ptr<NotchViewModel*> weak = alive_;
  auto item = WorkItem::make([weak, action] {
    if (auto self = weak.lock()) ((*self)->*action)();
  });
  main_.asyncAfter(kestro::seconds(seconds), item);
  return item;
}

void NotchViewModel::open() {
  if (pending) pending->cancel();
  if (isOpen) return;
  isOpen = true;
  scheduleIdleClose();
  if (settings.soundsEnabled.get() && feedback_.playSound) feedback_.playSound();
  if (settings.hapticsEnabled.get() && feedback_.haptic) feedback_.haptic();
}

void NotchViewModel::close() {
  if (pending) pending->cancel();
  if (idleClose) {
    idleClose->cancel();
    idleClose.reset();
  }
  if (!isOpen) return;
  isOpen = false;
  tab = NotchTab::home;
  openCourse = std::nullopt;
}

void NotchViewModel::open(const Course& course) {
  if (isOpen) {
    ui::withAnimation(modelNotchSpring(), [&] { openCourse = course; });
    return;
  }
  openCourse = course;
  open();
}

bool NotchViewModel::isHeld() const {
  return isHovering || holdOpenForVoice || holdOpenForSignIn || holdOpenForPopover;
}

void NotchViewModel::setHovering(bool hovering) {
  isHovering = hovering;
  if (pending) pending->cancel();
  if (hovering) {
    pending = later(settings.hoverDelay.get(), &NotchViewModel::open);
    return;
  }
  scheduleIdleClose();
  // The settings screen and a course sheet stay when the pointer leaves; only idling closes them.
  if (tab == NotchTab::settings) return;
  if (openCourse.get()) return;
  scheduleClose(kLeaveCloseDelay);
}

void NotchViewModel::scheduleClose(double after) {
  if (pending) pending->cancel();
  pending = later(after, &NotchViewModel::leaveCloseCheck);
}

void NotchViewModel::leaveCloseCheck() {
  if (isHeld() || asksPermissions) return;
  close();
}

void NotchViewModel::scheduleIdleClose() {
  if (idleClose) {
    idleClose->cancel();
    idleClose.reset();
  }
  double delay = settings.idleCloseDelay.get();
  if (!isOpen || !(delay > 0)) return;
  idleClose = later(delay, &NotchViewModel::idleCheck);
}

void NotchViewModel::idleCheck() {
  if (!isOpen) return;
  if (isHeld() || asksPermissions || (isBusy && isBusy())) {
    scheduleIdleClose();
    return;
  }
  close();
}

void NotchViewModel::update(const ui::Screen& screen) {
  if (auto size = kestro::notchSize(screen)) {
    notchSize = *size;
    hasPhysicalNotch = true;
  } else {
    notchSize = kIslandSize;
    hasPhysicalNotch = false;
  }
}

ui::Size NotchViewModel::openSize() const {
  if (requiresSignIn) return {520, 224};
  if (asksPermissions) return {460, 200};
  if (openCourse.get()) return {620, 470};
  switch (tab.get()) {
    case NotchTab::home:
      return {500, 384};
    case NotchTab::chat:
      return {520, 404};
    case NotchTab::settings:
      return {760, 560};
  }
  return {500, 384};
}

void NotchViewModel::showSettings() {
  if (tab == NotchTab::settings) return;
  ui::withAnimation(modelNotchSpring(), [&] { tab = NotchTab::settings; });
}

std::optional<ui::Size> notchSize(const ui::Screen& screen) {
  if (!(screen.safeAreaTop > 0)) return std::nullopt;
  if (!screen.auxiliaryTopLeftArea || !screen.auxiliaryTopRightArea) return std::nullopt;
  return ui::Size{screen.frame.width() - screen.auxiliaryTopLeftArea->width() -
                      screen.auxiliaryTopRightArea->width(),
                  screen.safeAreaTop};
}

std::optional<ui::Screen> notchScreen() {
  for (const ui::Screen& s : ui::screens::all())
    if (notchSize(s)) return s;
  return ui::screens::main();
}

}  // namespace kestro
