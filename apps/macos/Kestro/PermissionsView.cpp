#include "Kestro/PermissionsView.h"

#include <algorithm>
#include <iterator>

#include "Kestro/NotchViewModel.h"
#include "Kestro/Palette.h"
#include "Kestro/Updater.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

bool microphoneAllowed() {
  return true;
}
bool screenRecordingAllowed() {
  return true;
}

namespace {

struct Step {
  const char* title;
  const char* why;
  bool (*allowed)();
};
const Step kSteps[] = {
    {"Microphone", "So you can ask by holding the push-to-talk keys.", microphoneAllowed},
    {"Screen recording", "So Kestro can see what you mark on the screen.", screenRecordingAllowed},
};
constexpr int kStepCount = int(std::size(kSteps));

}  // namespace

View PermissionsView(double inset) {
  return ui::component("PermissionsView", [inset](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto updater = s.observedObject<Updater>();
    (void)updater;
    auto step = s.state<int>(0);
    auto waiting = s.state<bool>(false);
    auto poll = s.state<std::shared_ptr<Timer>>(std::shared_ptr<Timer>());
    std::weak_ptr<NotchViewModel> weakVM = vm;

    auto finish = [weakVM] {
      auto m = weakVM.lock();
      if (!m) return;
      ui::withAnimation(ui::Animation::spring(0.42, 0.82, 0), [&] { m->asksPermissions = false; });
      m->close();
    };
    // Moves past every step that is already allowed; past the last one the gate closes.
    auto advance = [step, waiting, finish] {
      int i = *step;
      while (i < kStepCount && kSteps[i].allowed()) ++i;
      waiting.set(false);
      if (i >= kStepCount) {
        finish();
        return;
      }
      step.set(i);
    };
    int i = std::min(*step, kStepCount - 1);
    const Step& current = kSteps[i];
    bool allowed = current.allowed();

    View action = ui::button(ui::text(allowed ? ui::localized("Continue") : ui::localized("Allow"))
                                 .font(ui::Font::system(13, ui::FontWeight::Semibold))
                                 .foregroundStyle(Palette::charcoal)
                                 .padding(ui::EdgeInsets{6, 16, 6, 16})
                                 .background(ui::fill(ui::Shape::capsule(), Palette::periwinkle)),
                             [allowed, advance, waiting] {
                               if (allowed)
                                 advance();
                               else
                                 waiting.set(true);  // the poll moves on once it is allowed
                             })
                      .buttonStyle(ui::plainButtonStyleLabel)
                      .id("permissionAction");
    std::string progress =
        ui::localized("Step %lld of %lld", {std::to_string(i + 1), std::to_string(kStepCount)});
    return ui::vstack(
               {ui::text(progress).font(ui::Font::system(11)).foregroundStyle(Palette::mutedWhite),
                ui::text(ui::localized(current.title))
                    .font(ui::Font::system(17, ui::FontWeight::Semibold))
                    .id("permissionTitle"),
                ui::text(ui::localized(current.why))
                    .font(ui::Font::system(12))
                    .foregroundStyle(Palette::mutedWhite),
                ui::hstack({ui::text(allowed ? ui::localized("Allowed")
                                             : (*waiting ? ui::localized("Waiting for permission…")
                                                         : ui::localized("Not allowed yet")))
                                .font(ui::Font::system(12))
                                .id("permissionStatus"),
                            ui::spacer(), action},
                           ui::VAlign::Center, 8)},
               ui::HAlign::Leading, 8)
        .padding(ui::EdgeInsets{vm->notchSize->height + 8, inset, 16, inset})
        .maxFrame(ui::Alignment::topLeading())
        .onAppear([poll, step, waiting, advance] {
          poll.set(std::make_shared<Timer>(
              mainQueue().scheduleTimer(seconds(1), [step, waiting, advance] {
                if (*waiting && kSteps[std::min(*step, kStepCount - 1)].allowed()) advance();
              })));
        })
        .onDisappear([poll] {
          if (*poll) (*poll)->invalidate();
          poll.set(nullptr);
        })
        .id("PermissionsView");
  });
}

}  // namespace kestro
