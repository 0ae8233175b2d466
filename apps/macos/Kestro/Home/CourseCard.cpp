#include "Kestro/Home/CourseCard.h"

#include <algorithm>

#include "Kestro/Account/StudyDomain.h"
#include "Kestro/Home/HomeViewNames.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

namespace {

constexpr ui::Color kMasteredGreen = ui::Color::rgb8(34, 160, 107);

std::string count(long long n) {
  return std::to_string(n);
}

// White paper with a soft shadow, tilted and moved to its place in the pile.
View sheet(View content, const OutlinePile::Placement& at) {
  ui::Shape shape = ui::Shape::roundedRectangle(5);
  return content.foregroundStyle(Palette::charcoal)
      .padding(8)
      .frame(140, 98, Alignment::topLeading())
      .background(ui::fill(shape, ui::Color::white()))
      .clipShape(shape)
      .shadow(ui::Color::black(0.18), 4, 0, 2)
      .rotationEffect(at.rotation)
      .offset(at.x, at.y);
}

}  // namespace

ui::EdgeInsets PercentPill::padding() const {
  double h = fontSize * 0.65, v = fontSize * 0.2;
  return {v, h, v, h};
}

View PercentPill::body() const {
  int shown = std::clamp(percent, 0, 100);
  return ui::text(ui::localized("%lld%%", {count(shown)}))
      .font(Font::system(fontSize, FontWeight::Semibold).monospacedDigit())
      .foregroundStyle(Palette::charcoal)
      .padding(padding())
      .background(ui::fill(ui::Shape::capsule(), ui::Color::white(1, 0.6)))
      .help(ui::localized("Proficiency across the course's skills"))
      .id("percentPill");
}

std::optional<ui::Color> SkillCheckbox::fill(const Course::Skill& skill) {
  if (skill.level < 1) return std::nullopt;
  return skill.level >= 5 ? kMasteredGreen : Palette::periwinkleDeep;
}

View SkillCheckbox::body() const {
  ui::Shape box = ui::Shape::roundedRectangle(1.5);
  std::optional<ui::Color> color = fill(skill);
  if (!color) return ui::strokeBorder(box, Palette::charcoal.opacity(0.35), 1).frame(7, 7);
  return ui::fill(box, *color)
      .frame(7, 7)
      .overlay(ui::symbol("checkmark")
                   .font(Font::system(4.5, FontWeight::Heavy))
                   .foregroundStyle(ui::Color::white()));
}

View SkillRow::body() const {
  return ui::hstack({SkillCheckbox{skill},
                     ui::text(skill.name)
                         .font(Font::system(7.5, isNext ? FontWeight::Bold : FontWeight::Regular))
                         .lineLimit(1)
                         .id(isNext ? "nextSkill" : "skill")},
                    ui::VAlign::Center, 4)
      .id("skill-" + skill.id);
}

const std::array<OutlinePile::Placement, 3>& OutlinePile::sheetPlacements() {
  static const std::array<Placement, 3> placements = {
      Placement{2.5, 0, 0}, Placement{-3, 4, -5}, Placement{6, 7, -9}};
  return placements;
}

std::vector<Course::Unit> OutlinePile::units(const Course& course) {
  std::size_t start = 0;
  if (auto next = course.nextSkill()) {
    for (std::size_t i = 0; i < course.outline.size(); ++i) {
      const auto& skills = course.outline[i].skills;
      if (std::any_of(skills.begin(), skills.end(),
                      [&](const Course::Skill& s) { return s.id == next->id; })) {
        start = i;
        break;
      }
    }
  }
  std::size_t end = std::min(course.outline.size(), start + 3);
  return {course.outline.begin() + std::ptrdiff_t(std::min(start, end)),
          course.outline.begin() + std::ptrdiff_t(end)};
}

View OutlinePile::body() const {
  std::vector<Course::Unit> shown = units(course);
  std::vector<View> sheets;
  if (shown.empty()) {
    sheets.push_back(sheet(ui::text(ui::localized("On its way…"))
                               .font(Font::system(7.5))
                               .foregroundStyle(Palette::charcoal.opacity(0.5)),
                           sheetPlacements()[0])
                         .id("sheet-placeholder"));
  } else {
    std::optional<Course::Skill> next = course.nextSkill();
    for (std::size_t p = shown.size(); p-- > 0;) {
      const Course::Unit& unit = shown[p];
      View content = ui::empty();
      if (p == 0) {
        std::vector<View> rows = {
            ui::text(unit.name).font(Font::system(8, FontWeight::Bold)).lineLimit(1)};
        for (std::size_t i = 0; i < std::min<std::size_t>(6, unit.skills.size()); ++i)
          rows.push_back(SkillRow{unit.skills[i], next && next->id == unit.skills[i].id});
        content = ui::vstack(rows, ui::HAlign::Leading, 3);
      }
      sheets.push_back(sheet(content, sheetPlacements()[p]).id("sheet-" + unit.id));
    }
  }
  return ui::zstack(sheets).frame(140, 98).id("OutlinePile");
}

std::string CourseCard::summary(const Course& course) {
  Course::Progress p = course.progress();
  if (p.total < 1)
    return ui::localized("Your course outline is still being prepared. Check back in a moment.");
  if (p.mastered < p.total) {
    std::string s =
        ui::localized("You've mastered %lld of %lld skills", {count(p.mastered), count(p.total)});
    if (int learning = course.learningCount(); learning > 0)
      s += ui::localized(" and are learning %lld", {count(learning)});
    s += ".";
    if (auto next = course.nextSkill()) s += ui::localized(" Next up: %@.", {next->name});
    return s;
  }
  return ui::localized(
      "You've mastered all %lld skills. Review them anytime to keep them fresh.", {count(p.total)});
}

std::size_t CourseCard::shownIndex(std::size_t n, int selectedIndex) {
  if (n == 0) return 0;
  return std::min<std::size_t>(std::size_t(std::max(0, selectedIndex)), n - 1);
}

std::string CourseCard::heading(std::size_t n, int selectedIndex) {
  if (n < 2) return ui::localized("Continue learning");
  return ui::localized("Continue learning · %lld of %lld",
                       {count(static_cast<long long>(shownIndex(n, selectedIndex)) + 1), count(static_cast<long long>(n))});
}

std::string CourseCard::title(const Course& course) {
  return ui::localized("%@ %@", {StudyDomain::forCategory(course.category).emoji, course.name});
}

View CourseCard::body() const {
  std::vector<Course> list = courses;
  return ui::component("CourseCard", [list](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto store = s.observedObject<CourseStore>();
    if (list.empty() || !store) return ui::empty();
    const Course& course = list[shownIndex(list.size(), store->selectedIndex())];
    StudyDomain domain = StudyDomain::forCategory(course.category);
    std::weak_ptr<NotchViewModel> weakVM = vm;
    std::weak_ptr<CourseStore> weakStore = store;
    // The course is taken again at the click, from the selection as it stands then.
    auto openSheet = [weakVM, weakStore, list] {
      auto m = weakVM.lock();
      auto st = weakStore.lock();
      if (m && st) m->open(list[shownIndex(list.size(), st->selectedIndex())]);
    };
    View summaryBox = ui::text(summary(course))
                          .font(Font::system(10.5, FontWeight::Medium))
                          .lineSpacing(2)
                          .lineLimit(3)
                          .fixedSize(false, true)
                          .padding(8)
                          .frame(View::Flex{.maxWidth = ui::kInfinity,
                                            .alignment = Alignment::leading()})
                          .background(ui::fill(ui::Shape::roundedRectangle(3), domain.lightTint()))
                          .id("courseSummary");
    View details = ui::vstack({ui::text(title(course))
                                   .font(Font::system(14, FontWeight::Bold))
                                   .lineLimit(2)
                                   .fixedSize(false, true)
                                   .id("courseTitle"),
                               summaryBox, PercentPill{course.progress().percent, 10.5}},
                              ui::HAlign::Leading, 7);
    View label = ui::hstack({details, View(OutlinePile{course}).offset(6, 10)}, ui::VAlign::Top, 10)
                     .foregroundStyle(Palette::charcoal)
                     .contentShape(ui::Shape::rectangle());
    View cheatSheet = ui::button(ui::hstack({ui::symbol("doc.text"),
                                             ui::text(ui::localized("Cheat sheet"))},
                                            ui::VAlign::Center, 4),
                                 openSheet)
                          .buttonStyle(PaperButtonStyle{true})
                          .id("cheatSheetButton");
    return ui::vstack(
        {ui::text(heading(list.size(), store->selectedIndex()))
             .font(Font::system(9.5, FontWeight::Semibold).monospacedDigit())
             .foregroundStyle(Palette::periwinkleDeep)
             .multilineTextAlignment(ui::TextAlignment::Center)
             .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = Alignment::center()})
             .paddingBottom(6)
             .id("courseHeading"),
         ui::button(label, openSheet)
             .buttonStyle(ui::plainButtonStyleLabel)
             .help(ui::localized("Open the cheat sheet"))
             .id("courseBody"),
         ui::spacer(0), cheatSheet},
        ui::HAlign::Leading, 0);
  });
}

}  // namespace kestro
