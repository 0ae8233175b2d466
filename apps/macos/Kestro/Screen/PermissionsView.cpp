#include "Kestro/Screen/PermissionsView.h"

#include <memory>

#include "Kestro/Account/SignInView.h"
#include "Kestro/Screen/PermissionGuide.h"
#include "Kestro/Shell/AppDelegate.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Updater.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Media/QtAudio.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Workspace.h"

namespace kestro {

using ui::View;

PermissionsServices& PermissionsServices::shared() {
  static PermissionsServices services;
  return services;
}

namespace {

CaptureAuthorization microphoneStatus() {
  auto& s = PermissionsServices::shared();
  return s.microphoneStatus ? s.microphoneStatus() : makeSystemCapturePermission()->status();
}

struct StepTexts {
  const char* title;
  const char* detail;
  const char* grantTitle;
};
StepTexts texts(PermissionStep step) {
  if (step == PermissionStep::microphone)
    return {"This lets me hear your voice.", "Only while you're holding the shortcut.", "Grant Microphone"};
  return {"This lets me see what you circle.", "Only when you ask about something on your screen.",
          "Grant Screen Recording"};
}

const ui::Animation kStepSpring = ui::Animation::spring(0.42, 0.82, 0);

}  // namespace

bool microphoneAllowed() {
  return microphoneStatus() == CaptureAuthorization::granted;
}

bool screenRecordingAllowed() {
  auto& s = PermissionsServices::shared();
  return s.screenCaptureAllowed ? s.screenCaptureAllowed() : ui::application::screenCaptureAllowed();
}

bool isGranted(PermissionStep step) {
  return step == PermissionStep::microphone ? microphoneAllowed() : screenRecordingAllowed();
}

PermissionStep initialPermissionStep() {
  return microphoneAllowed() && !screenRecordingAllowed() ? PermissionStep::screenRecording
                                                          : PermissionStep::microphone;
}

View StepDots(int count, int current) {
  std::vector<View> dots;
  for (int i = 0; i < count; ++i)
    dots.push_back(ui::fill(ui::Shape::capsule(), i == current ? ui::Color::rgb8(143, 176, 255) : ui::Color::white(1, 0.22))
                       .frame(20, 5)
                       .id("stepDot" + std::to_string(i)));
  return ui::hstack(std::move(dots), ui::VAlign::Center, 5);
}

View GrantButtonStyle(View label, bool pressed) {
  return label.font(ui::Font::system(13, ui::FontWeight::Semibold))
      .foregroundStyle(ui::Color::black())
      .paddingHorizontal(18)
      .frame(std::nullopt, 38)
      .background(ui::fill(ui::Shape::capsule(), ui::Color::white()))
      .scaleEffect(pressed ? 0.97 : 1);
}

View PermissionsView(double inset) {
  return ui::component("PermissionsView", [inset](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto updater = s.observedObject<Updater>();
    auto step = s.state<PermissionStep>(std::function<PermissionStep()>(initialPermissionStep));
    auto waiting = s.state<bool>(false);
    auto watch = s.state<std::shared_ptr<void>>(std::shared_ptr<void>());
    std::weak_ptr<NotchViewModel> weakVM = vm;

    // Leaves the current step for the next missing one, or finishes: the notch stays open.
    auto advance = [step, waiting, weakVM] {
      waiting.set(false);
      if (step.get() == PermissionStep::microphone && !isGranted(PermissionStep::screenRecording)) {
        step.set(PermissionStep::screenRecording);
        return;
      }
      if (auto m = weakVM.lock()) ui::withAnimation(kStepSpring, [&] { m->asksPermissions = false; });
    };
    auto checkCurrent = [step, advance] {
      if (isGranted(step.get())) advance();
    };
    auto grant = [step, waiting, advance] {
      waiting.set(true);
      auto& services = PermissionsServices::shared();
      if (step.get() == PermissionStep::screenRecording) {
        if (services.startPermissionGuide)
          services.startPermissionGuide();
        else if (AppDelegate* d = AppDelegate::shared(); d && d->permissionGuide)
          d->permissionGuide->start();
        return;
      }
      if (microphoneStatus() == CaptureAuthorization::undetermined) {
        // The answer itself is not used: a refusal leaves the view waiting.
        auto answered = [step, advance](bool) {
          mainQueue().async([step, advance] {
            if (isGranted(step.get())) advance();
          });
        };
        if (services.requestMicrophone)
          services.requestMicrophone(answered);
        else
          makeSystemCapturePermission()->request(answered);
        return;
      }
      if (services.openPrivacySettings)
        services.openPrivacySettings("Privacy_Microphone");
      else
        ui::openPrivacySettings("Privacy_Microphone");
    };
    auto close = [weakVM] {
      auto m = weakVM.lock();
      if (!m) return;
      ui::withAnimation(kStepSpring, [&] { m->asksPermissions = false; });
      m->close();
    };

    const PermissionStep current = step.get();
    const StepTexts t = texts(current);
    double headerHeight = std::max(vm->notchSize->height, 30.0);
    View header = ui::hstack({ui::spacer(),
                              NotchOverflowMenu(updater, "permissionsMenu"),
                              ui::button(ui::symbol("xmark")
                                             .font(ui::Font::system(11, ui::FontWeight::Bold))
                                             .frame(24, 24)
                                             .contentShape(ui::Shape::rectangle()),
                                         close)
                                  .buttonStyle(ui::plainButtonStyleLabel)
                                  .foregroundStyle(ui::Color::white(1, 0.7))
                                  .help(ui::localized("Close"))
                                  .id("permissionsClose")},
                             ui::VAlign::Center, 4)
                      .frame(std::nullopt, headerHeight)
                      .paddingHorizontal(inset - 6);
    View stepText = ui::vstack({ui::text(ui::localized(t.title))
                                    .font(ui::Font::system(15, ui::FontWeight::Semibold))
                                    .id("permissionTitle"),
                                ui::text(ui::localized(t.detail))
                                    .font(ui::Font::system(12))
                                    .foregroundStyle(ui::Color::white(1, 0.6))},
                               ui::HAlign::Center, 4)
                        .multilineTextAlignment(ui::TextAlignment::Center)
                        .transition(ui::Transition::asymmetric(ui::Transition::move(ui::Edge::trailing).combined(ui::Transition::opacity()),
                                                               ui::Transition::move(ui::Edge::leading).combined(ui::Transition::opacity())))
                        .id(current == PermissionStep::microphone ? "step.microphone" : "step.screenRecording")
                        .paddingTop(12);
    View label = *waiting ? ui::hstack({ui::progressSpinner(12).foregroundStyle(ui::Color::black(0.7)),
                                        ui::text(ui::localized("Waiting for permission…"))},
                                       ui::VAlign::Center, 8)
                          : ui::hstack({ui::text(ui::localized(t.grantTitle))}, ui::VAlign::Center, 8);
    View grantButton = ui::button(label, grant)
                           .buttonStyle(GrantButtonStyle)
                           .help(*waiting ? ui::localized("Open System Settings again") : std::string())
                           .animation(ui::Animation::easeInOut(0.2), *waiting)
                           .id("grant")
                           .paddingTop(16);
    View skip = ui::button(ui::text(ui::localized("Skip")).font(ui::Font::system(12, ui::FontWeight::Medium)).underline(),
                           advance)
                    .buttonStyle(ui::plainButtonStyleLabel)
                    .foregroundStyle(ui::Color::white(1, 0.6))
                    .id("skip")
                    .paddingTop(10);
    return ui::vstack({header, StepDots(2, current == PermissionStep::screenRecording ? 1 : 0).paddingTop(4), stepText,
                       grantButton, skip, ui::spacer()},
                      ui::HAlign::Center, 0)
        .paddingBottom(12)
        .animation(kStepSpring, current)
        .onAppear([watch, checkCurrent] {
          // Every second, and whenever the application becomes active.
          struct Watch {
            Timer poll;
            AnyCancellable active;
          };
          auto w = std::make_shared<Watch>();
          w->poll = mainQueue().scheduleTimer(seconds(1), checkCurrent);
          w->active = ui::monitors::observeApplicationBecameActive(checkCurrent);
          watch.set(w);
        })
        .onDisappear([watch] { watch.set(nullptr); })
        .id("PermissionsView");
  });
}

}  // namespace kestro
