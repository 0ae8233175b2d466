#include "Kestro/Home/StreakButton.h"

#include <QList>
#include <QString>
#include <algorithm>

#include "Kestro/Account/StreakStore.h"
#include "Kestro/Home/HomeViewNames.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

namespace {

constexpr ui::Color kPrimary = ui::Color::white();
constexpr ui::Color kSecondary = ui::Color::white(1, 0.55);

View streakIcon(double side) {
  return View(BundledIcon{"streak", "svg", false}).frame(side, side);
}

}  // namespace

std::vector<std::string> StreakDetails::labelsFrom(const std::vector<std::string>& sundayFirst) {
  std::vector<std::string> labels;
  for (const std::string& name : sundayFirst) {
    QList<uint> points = QString::fromStdString(name).toUcs4();
    points = points.mid(0, 2);
    labels.push_back(QString::fromUcs4(reinterpret_cast<const char32_t*>(points.data()), points.size())
                         .toUpper()
                         .toStdString());
  }
  if (!labels.empty()) std::rotate(labels.begin(), labels.begin() + 1, labels.end());
  return labels;
}

const std::vector<std::string>& StreakDetails::weekdayLabels() {
  static const std::vector<std::string> labels = labelsFrom(ui::shortWeekdaySymbols());
  return labels;
}

View StreakDetails::body() const {
  return ui::component("StreakDetails", [](ui::Scope& s) {
    auto streak = s.observedObject<StreakStore>();
    if (!streak) return ui::empty();
    int current = streak->current.get();
    std::string goal = std::to_string(streak->nextGoal());
    const auto& labels = weekdayLabels();
    std::vector<View> cells;
    const auto& week = streak->week.get();
    for (std::size_t i = 0; i < week.size(); ++i) {
      const StreakStore::Day& day = week[i];
      View mark = day.studied ? streakIcon(24)
                              : ui::fill(ui::Shape::circle(), ui::Color::white(1, day.isToday ? 0.18 : 0.08))
                                    .padding(3)
                                    .frame(24, 24);
      cells.push_back(
          ui::vstack({mark, ui::text(i < labels.size() ? labels[i] : std::string())
                                .font(Font::system(9.5, day.isToday ? FontWeight::Bold : FontWeight::Medium))
                                .foregroundStyle(day.isToday ? kPrimary : kSecondary)},
                     ui::HAlign::Center, 5)
              .id("day-" + std::to_string(i)));
    }
    std::vector<View> rows = {
        ui::vstack({streakIcon(56),
                    ui::text(ui::localized("%lld", {std::to_string(current)}))
                        .font(Font::system(34, FontWeight::Heavy).monospacedDigit())
                        .foregroundStyle(kPrimary)
                        .id("streakNumber"),
                    ui::text(current == 1 ? ui::localized("Day streak") : ui::localized("Days streak"))
                        .font(Font::system(13, FontWeight::Semibold))
                        .foregroundStyle(kSecondary)
                        .id("streakUnit")},
                   ui::HAlign::Center, 2),
        ui::text(streak->studiedToday.get()
                     ? ui::localized("Good job! Next goal is %lld days in a row.", {goal})
                     : ui::localized("Study today to keep it going. Next goal is %lld days in a row.", {goal}))
            .font(Font::system(12))
            .foregroundStyle(kSecondary)
            .multilineTextAlignment(ui::TextAlignment::Center)
            .fixedSize(false, true)
            .id("streakGoal"),
        ui::hstack(cells, ui::VAlign::Center, 8)
            .padding(ui::EdgeInsets{10, 12, 10, 12})
            .background(ui::fill(ui::Shape::roundedRectangle(12), ui::Color::white(1, 0.06)))
            .id("weekStrip")};
    if (int longest = streak->longest.get(); longest >= 1)
      rows.push_back(ui::text(ui::localized("Longest streak: %lld days", {std::to_string(longest)}))
                         .font(Font::system(11, FontWeight::Medium))
                         .foregroundStyle(kSecondary)
                         .id("longestStreak"));
    return ui::vstack(rows, ui::HAlign::Center, 14).padding(18).frame(280, std::nullopt).id("streakDetails");
  });
}

View StreakButton() {
  return ui::component("StreakButton", [](ui::Scope& s) {
    auto store = s.observedObject<StreakStore>();
    auto vm = s.observedObject<NotchViewModel>();
    auto showsDetails = s.state<bool>(false);
    // A press on the chip while the popover shows dismisses it; the release that follows must
    // not open it again.
    auto dismissedAt = s.state<double>(-1);
    auto clock = s.clock();
    std::weak_ptr<NotchViewModel> weak = vm;
    ui::Binding<bool> presented{[showsDetails] { return *showsDetails; },
                                [showsDetails, dismissedAt, clock](const bool& shown) {
                                  if (!shown && *showsDetails) dismissedAt.set(clock());
                                  showsDetails.set(shown);
                                }};
    std::string current = std::to_string(store->current.get());
    return ui::button(ui::hstack({streakIcon(14),
                                  ui::text(ui::localized("%lld", {current}))
                                      .font(Font::system(12, FontWeight::Semibold).monospacedDigit())
                                      .id("streakCount")},
                                 ui::VAlign::Center, 5),
                      [showsDetails, dismissedAt, clock] {
                        if (!*showsDetails && clock() - *dismissedAt < 0.3) return;
                        showsDetails.set(!*showsDetails);
                      })
        .buttonStyle(ChipButtonStyle{ui::EdgeInsets{6, 10, 6, 10}})
        .fixedSize()
        .help(ui::localized("%lld days streak", {current}))
        .accessibilityLabel(ui::localized("Study streak"))
        .accessibilityValue(ui::localized("%lld days streak", {current}))
        .popover(presented, View(StreakDetails{}).environmentObject(store))
        .onChange<bool>(*showsDetails,
                        [weak](const bool&, const bool& shown) {
                          if (auto m = weak.lock()) m->holdOpenForPopover = shown;
                        })
        .onDisappear([weak] {
          if (auto m = weak.lock()) m->holdOpenForPopover = false;
        })
        .id("StreakButton");
  });
}

}  // namespace kestro
