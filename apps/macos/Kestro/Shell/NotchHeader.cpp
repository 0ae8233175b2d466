#include "Kestro/Shell/NotchHeader.h"

#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Voice/VoiceActivityBadge.h"
#include "MorphletUI/MorphletView.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using namespace ui;

void HeaderView::select(NotchViewModel& vm, NotchTab tab) {
  withAnimation(Animation::spring(0.42, 0.82, 0), [&] { vm.tab = tab; });
}

View HeaderView::tabButton(NotchTab tab, NotchTab current, std::function<void()> action) {
  bool isCurrent = tab == current;
  View icon = tab == NotchTab::home ? View(HomeMascot{current == NotchTab::home})
                                    : symbol("bubble.left.and.bubble.right.fill")
                                          .font(Font::system(11, FontWeight::Semibold));
  Shape capsule = Shape::capsule(CornerStyle::Continuous);
  View label = icon.frame(28, 20)
                   .background(fill(capsule, isCurrent ? Color::white(1, 0.16) : Color::clear()))
                   .contentShape(capsule);
  return button(label, std::move(action))
      .buttonStyle(plainButtonStyleLabel)
      .foregroundStyle(isCurrent ? Color::white() : Color::white(1, 0.55))
      .help(notch_tab::title(tab));
}

View HeaderView::settingsButton(bool onSettings, std::function<void()> action) {
  View label =
      View(BundledIcon{"settings", "svg", true})
          .frame(13, 13)
          .frame(26, 26)
          .background(fill(Shape::circle(), onSettings ? Color::white(1, 0.22) : Palette::chipFill))
          .contentShape(Shape::circle());
  return button(label, std::move(action))
      .buttonStyle(plainButtonStyleLabel)
      .foregroundStyle(Color::white(1, onSettings ? 1 : 0.75))
      .help(localized("Settings"));
}

View HeaderView::body() const {
  return component("HeaderView", [](Scope& scope) {
    auto vm = scope.observedObject<NotchViewModel>();
    NotchTab current = vm ? vm->tab.get() : NotchTab::home;
    std::vector<View> tabs;
    for (NotchTab t : {NotchTab::home, NotchTab::chat})
      tabs.push_back(tabButton(t, current, [vm, t] {
        if (vm) select(*vm, t);
      }));
    View pill = hstack(std::move(tabs), VAlign::Center, 2)
                    .padding(3)
                    .background(fill(Shape::capsule(CornerStyle::Continuous), Palette::chipFill));
    View settings = settingsButton(current == NotchTab::settings, [vm] {
      if (vm) vm->showSettings();
    });
    return hstack({pill, spacer(), VoiceActivityBadge{}, settings}, VAlign::Center, 8);
  });
}

View HomeMascot::body() const {
  morphlet::MorphletView mascot;
  mascot.seed = "tutor";
  mascot.hue = 232;
  mascot.size = 20;
  mascot.background = false;
  mascot.animation = morphlet::MorphletAnimation::always;
  mascot.pointerGaze = true;
  mascot.accessibilityLabel = localized("Home");
  return View(mascot).opacity(isSelected ? 1 : 0.6);
}

}  // namespace kestro
