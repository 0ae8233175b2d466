#include "Kestro/Shell/NotchRootView.h"

#include <algorithm>

#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/SignInView.h"
#include "Kestro/Chat/ChatView.h"
#include "Kestro/Home/CourseSheetView.h"
#include "Kestro/Home/HomeView.h"
#include "Kestro/Home/SideCourseCards.h"
#include "Kestro/Screen/PermissionsView.h"
#include "Kestro/Settings/SettingsView.h"
#include "Kestro/Shell/NotchFooter.h"
#include "Kestro/Shell/NotchHeader.h"
#include "Kestro/Shell/NotchShape.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/UpdateToast.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {

ui::Animation notchSpring() {
  return ui::Animation::spring(0.42, 0.82, 0);
}

std::string noticeKey(const UpdateNotice& notice) {
  return (notice.kind == UpdateNotice::Kind::ready ? "ready-" : "installed-") + notice.version;
}

NotchForm::Inputs inputs(const NotchViewModel& vm, const CourseStore& courses,
                         const VoiceCapture& voice, const Updater& updater) {
  NotchForm::Inputs in;
  in.isOpen = vm.isOpen;
  in.isThinking = vm.isThinking;
  in.requiresSignIn = vm.requiresSignIn;
  in.asksPermissions = vm.asksPermissions;
  in.hasOpenCourse = vm.openCourse->has_value();
  in.onHomeTab = vm.tab.get() == NotchTab::home;
  in.hasPhysicalNotch = vm.hasPhysicalNotch;
  in.notchSize = vm.notchSize;
  in.openSize = vm.openSize();
  in.voiceIdle = voice.state->kind == VoiceCapture::State::Kind::idle;
  in.voiceListening = voice.state->kind == VoiceCapture::State::Kind::listening;
  in.voiceTranscribing = voice.state->kind == VoiceCapture::State::Kind::transcribing;
  in.hasUpdateNotice = updater.notice().has_value();
  in.loadedCourses = courses.state->kind == CourseStore::State::Kind::loaded
                         ? int(courses.state->courses.size())
                         : 0;
  return in;
}

// The content of the open notch: a gate, a course sheet, or the header over a tab.
View expandedView(double inset) {
  return ui::component("ExpandedView", [inset](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    if (vm->requiresSignIn) return SignInView(inset);
    if (vm->asksPermissions) return PermissionsView(inset).transition(ui::Transition::opacity());
    double tabPadding = std::max(0.0, inset - 14);
    if (const auto& course = vm->openCourse.get())
      return CourseSheetView(*course)
          .paddingHorizontal(tabPadding)
          .transition(ui::Transition::opacity());
    std::vector<View> rows = {View(HeaderView{})
                                  .frame(std::nullopt, std::max(30.0, vm->notchSize->height))
                                  .paddingHorizontal(inset)
                                  .id("header")};
    switch (vm->tab.get()) {
      case NotchTab::settings:
        rows.push_back(SettingsView()
                           .paddingHorizontal(tabPadding)
                           .transition(ui::Transition::opacity())
                           .id("settings"));
        break;
      case NotchTab::chat:
        rows.push_back(ChatView{}
                           .body()
                           .environment(kChatInWindow, false)
                           .paddingHorizontal(tabPadding)
                           .transition(ui::Transition::opacity())
                           .id("chat"));
        break;
      case NotchTab::home:
        rows.push_back(HomeView().maxFrame().transition(ui::Transition::opacity()).id("home"));
        rows.push_back(View(FooterView{}).paddingHorizontal(inset).paddingBottom(14).id("footer"));
        break;
    }
    return ui::vstack(rows, ui::HAlign::Center, 0);
  });
}

// A clear strip over the closed notch that opens it when the pointer arrives; leaving it reports
// nothing, the notch's own tracking does that.
View hoverStrip(const NotchViewModel& vm, std::shared_ptr<NotchViewModel> model, bool physical) {
  ui::Size housing = vm.notchSize;
  return ui::color(ui::Color::clear())
      .frame(std::max(housing.width - 16, 80.0), physical ? housing.height + 4 : 28.0)
      .contentShape(ui::Shape::rectangle())
      .onHover([model](bool inside) {
        if (inside) model->setHovering(true);
      })
      .offset(0, physical ? 0 : -8)
      .id("hoverStrip");
}

}  // namespace

NotchForm NotchForm::derive(const Inputs& in) {
  NotchForm f;
  if (!in.isOpen) {
    if (in.voiceListening)
      f.closedActivity = ClosedActivityView::Activity::listening;
    else if (in.isThinking || in.voiceTranscribing)
      f.closedActivity = ClosedActivityView::Activity::thinking;
  }
  f.showsUpdateToast = !in.isOpen && !f.closedActivity && in.hasUpdateNotice;
  f.showsSideCards = in.isOpen && in.onHomeTab && !in.requiresSignIn && !in.asksPermissions &&
                     !in.hasOpenCourse && in.voiceIdle && in.loadedCourses > 1;
  f.physical = in.hasPhysicalNotch;
  bool grown = in.isOpen || f.showsUpdateToast;
  f.topRadius = grown ? (f.physical ? 14 : 22) : (f.physical ? 6 : 16);
  f.bottomRadius = grown ? 22 : (f.physical ? 10 : 16);
  f.ears = f.physical ? 2 * f.topRadius : 0;
  if (in.isOpen)
    f.notchFrameSize = in.openSize;
  else if (f.closedActivity)
    f.notchFrameSize = {in.notchSize.width + 172 + 26, in.notchSize.height};
  else if (f.showsUpdateToast)
    f.notchFrameSize = {420 - (f.physical ? 2 * f.topRadius : 0),
                        f.physical ? in.notchSize.height + 58 : 58};
  else
    f.notchFrameSize = in.notchSize;
  return f;
}

View NotchRootView() {
  return ui::component("NotchRootView", [](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto courses = s.observedObject<CourseStore>();
    auto voice = s.observedObject<VoiceCapture>();
    auto updater = s.observedObject<Updater>();
    NotchForm f = NotchForm::derive(inputs(*vm, *courses, *voice, *updater));
    bool open = vm->isOpen;
    ui::Shape shape = NotchShape{f.topRadius, f.bottomRadius, true, !f.physical}.shape();

    std::vector<View> content;
    if (f.closedActivity)
      content.push_back(View(ClosedActivityView{*f.closedActivity, vm->notchSize.get()})
                            .paddingHorizontal(f.physical ? f.topRadius : 0)
                            .transition(ui::Transition::opacity())
                            .id("activity"));
    std::optional<UpdateNotice> notice = updater->notice();
    if (f.showsUpdateToast && notice) {
      std::weak_ptr<Updater> weak = updater;
      auto restart = [weak] {
        if (auto u = weak.lock())
          if (u->installNow) u->installNow();
      };
      auto dismiss = [weak] {
        if (auto u = weak.lock()) ui::withAnimation(notchSpring(), [&] { u->dismissNotice(); });
      };
      content.push_back(View(UpdateToastView{*notice, restart, dismiss})
                            .paddingTop(f.physical ? vm->notchSize->height : 0)
                            .paddingHorizontal(f.physical ? f.topRadius : 0)
                            .transition(ui::Transition::opacity())
                            // A different notice is a new toast with fresh timers.
                            .id("toast-" + noticeKey(*notice)));
    }
    if (open) {
      ui::Transition appear =
          ui::Transition::scale(0.96, ui::UnitPoint::top()).combined(ui::Transition::opacity());
      content.push_back(
          expandedView(f.physical ? f.topRadius + 14 : 18)
              .transition(ui::Transition::asymmetric(appear, ui::Transition::opacity()))
              .id("expanded"));
    }

    double width = f.notchFrameSize.width + f.ears;
    View notch = ui::zstack(content, ui::Alignment::top())
                     .frame(width, f.notchFrameSize.height, ui::Alignment::top())
                     .background(ui::fill(shape, ui::Color::black()))
                     .clipShape(shape);
    if (!f.physical && !open)  // the floating island gets a faint outline
      notch = notch.overlay(ui::stroke(shape, ui::Color::white(1, 0.14), ui::StrokeStyle{0.5}));
    double shadow = (open || f.showsUpdateToast) ? 0.45 : (f.physical ? 0 : 0.32);
    bool toast = f.showsUpdateToast;
    // The clip and the black fill already make the shape the hit area (a content shape here
    // would take the clicks meant for the controls inside).
    notch = notch.id("notch")
                .shadow(ui::Color::black(shadow), 14, 0, 4)
                .paddingTop(f.physical ? 0 : 8)
                .onHover([vm, toast](bool inside) {
                  // While the toast shows the pointer does not open the notch.
                  if (!toast) vm->setHovering(inside);
                });
    if (!open && !toast)
      notch = notch.overlay(hoverStrip(*vm, vm, f.physical), ui::Alignment::top());
    if (f.showsSideCards)
      notch = notch.overlay(SideCourseCards(width).paddingTop(118), ui::Alignment::top());

    std::optional<std::string> courseID;
    if (vm->openCourse.get()) courseID = vm->openCourse.get()->id;
    return ui::vstack({notch, ui::spacer(0)}, ui::HAlign::Center, 0)
        .maxFrame(ui::Alignment::top())
        .foregroundStyle(ui::Color::white())
        .animation(ui::Animation::spring(0.42, 0.8, 0), open)
        .animation(ui::Animation::spring(0.4, 0.78, 0), f.closedActivity.has_value())
        .animation(ui::Animation::easeInOut(0.25), f.closedActivity)
        .animation(notchSpring(), f.showsUpdateToast)
        .animation(notchSpring(), vm->tab.get())
        .animation(notchSpring(), courseID);
  });
}

}  // namespace kestro
