#include "Kestro/StreakButton.h"

#include "Kestro/NotchViewModel.h"
#include "Kestro/Palette.h"
#include "Kestro/StreakStore.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {

std::string days(std::int64_t n) {
  return n == 1 ? ui::localized("1 day") : ui::localized("%lld days", {std::to_string(n)});
}

}  // namespace

View StreakButton() {
  return ui::component("StreakButton", [](ui::Scope& s) {
    auto store = s.observedObject<StreakStore>();
    auto vm = s.observedObject<NotchViewModel>();
    auto showsDetails = s.state<bool>(false);
    std::weak_ptr<NotchViewModel> weak = vm;
    auto present = [showsDetails, weak](bool shown) {
      showsDetails.set(shown);
      if (auto m = weak.lock()) m->holdOpenForPopover = shown;
    };
    std::int64_t current = store->current.get();
    View details =
        ui::vstack(
            {ui::text(ui::localized("Current streak: %@", {days(current)})),
             ui::text(ui::localized("Longest streak: %@", {days(store->longest.get())}))
                 .foregroundStyle(Palette::charcoal.opacity(0.7))},
            ui::HAlign::Leading, 4)
            .font(ui::Font::system(12))
            .foregroundStyle(Palette::charcoal)
            .padding(12)
            .id("streakDetails");
    return ui::button(
               ui::hstack(
                   {ui::fill(ui::Shape::circle(), ui::Color::rgb8(251, 146, 60)).frame(8, 8),
                    ui::text(std::to_string(current))
                        .font(ui::Font::system(12, ui::FontWeight::Semibold).monospacedDigit())},
                   ui::VAlign::Center, 5)
                   .padding(ui::EdgeInsets{4, 9, 4, 9})
                   .background(ui::fill(ui::Shape::capsule(), Palette::chipFill)),
               [present, showsDetails] { present(!*showsDetails); })
        .buttonStyle(ui::plainButtonStyleLabel)
        .accessibilityLabel(ui::localized("Study streak"))
        .accessibilityValue(days(current))
        .popover(
            {[showsDetails] { return *showsDetails; }, [present](const bool& v) { present(v); }},
            details)
        .onDisappear([weak] {
          if (auto m = weak.lock()) m->holdOpenForPopover = false;
        })
        .id("StreakButton");
  });
}

}  // namespace kestro
