#include "Kestro/SideCourseCards.h"

#include "Kestro/CourseStore.h"
#include "Kestro/NotchViewModel.h"
#include "Kestro/Palette.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {

constexpr double kCardWidth = 140;
constexpr double kGap = 12;

View card(const Course& course, std::function<void()> select, std::function<void(bool)> hover) {
  ui::Shape outline = ui::Shape::roundedRectangle(14);
  return ui::button(ui::vstack({ui::text(course.name)
                                    .font(ui::Font::system(12.5, ui::FontWeight::Semibold))
                                    .lineLimit(1),
                                ui::text(course.category)
                                    .font(ui::Font::system(11))
                                    .foregroundStyle(Palette::mutedWhite)
                                    .lineLimit(1)},
                               ui::HAlign::Leading, 2)
                        .padding(ui::EdgeInsets{10, 12, 10, 12})
                        .frame(kCardWidth, std::nullopt, ui::Alignment::leading())
                        .background(ui::fill(outline, ui::Color::black(0.88)))
                        .contentShape(outline),
                    std::move(select))
      .buttonStyle(ui::plainButtonStyleLabel)
      .onHover(std::move(hover))
      .id("card-" + course.id);
}

}  // namespace

View SideCourseCards(double notchWidth) {
  return ui::component("SideCourseCards", [notchWidth](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto courses = s.observedObject<CourseStore>();
    std::weak_ptr<NotchViewModel> weakVM = vm;
    std::weak_ptr<CourseStore> weakCourses = courses;
    auto hover = [weakVM](bool inside) {
      if (auto m = weakVM.lock()) m->setHovering(inside);
    };
    // Every course but the selected one, alternating left and right of the notch.
    std::vector<View> left, right;
    const auto& list = courses->courses();
    int selected = courses->selectedIndex();
    for (int i = 0; i < int(list.size()); ++i) {
      if (i == selected) continue;
      auto select = [weakCourses, i] {
        if (auto c = weakCourses.lock()) c->select(i);
      };
      (left.size() <= right.size() ? left : right).push_back(card(list[i], select, hover));
    }
    return ui::hstack({ui::vstack(left, ui::HAlign::Trailing, 8)
                           .frame(kCardWidth, std::nullopt, ui::Alignment::top()),
                       ui::spacer(notchWidth + 2 * kGap),
                       ui::vstack(right, ui::HAlign::Leading, 8)
                           .frame(kCardWidth, std::nullopt, ui::Alignment::top())},
                      ui::VAlign::Top, 0)
        .fixedSize()
        .id("SideCourseCards");
  });
}

}  // namespace kestro
