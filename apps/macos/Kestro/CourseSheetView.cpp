#include "Kestro/CourseSheetView.h"

#include "Kestro/AppSettings.h"
#include "Kestro/CourseStore.h"
#include "Kestro/NotchViewModel.h"
#include "Kestro/Palette.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

View CourseSheetView(const Course& course) {
  return ui::component("CourseSheetView", [course](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto settings = s.observedObject<AppSettings>();
    auto courses = s.observedObject<CourseStore>();
    (void)settings;
    (void)courses;

    std::vector<View> units;
    for (const auto& unit : course.outline)
      units.push_back(
          ui::hstack({ui::text(unit.name).lineLimit(1), ui::spacer(),
                      ui::text(ui::localized("%lld skills", {std::to_string(unit.skills.size())}))
                          .foregroundStyle(Palette::mutedWhite)},
                     ui::VAlign::Center, 8)
              .font(ui::Font::system(12.5)));
    if (units.empty())
      units.push_back(ui::text(ui::localized("No units yet")).foregroundStyle(Palette::mutedWhite));

    std::weak_ptr<NotchViewModel> weak = vm;
    View back = ui::button(ui::symbol("xmark").font(ui::Font::system(11, ui::FontWeight::Bold)),
                           [weak] {
                             if (auto m = weak.lock())
                               ui::withAnimation(ui::Animation::spring(0.42, 0.82, 0),
                                                 [&] { m->openCourse = std::nullopt; });
                           })
                    .accessibilityLabel(ui::localized("Close"))
                    .id("closeCourse");
    View title =
        ui::hstack({ui::vstack({ui::text(course.name)
                                    .font(ui::Font::system(17, ui::FontWeight::Semibold))
                                    .lineLimit(1),
                                ui::text(course.category).foregroundStyle(Palette::mutedWhite)},
                               ui::HAlign::Leading, 2),
                    ui::spacer(), back},
                   ui::VAlign::Top, 8);
    return ui::vstack({title, ui::scrollView(ui::vstack(units, ui::HAlign::Leading, 8))},
                      ui::HAlign::Leading, 14)
        .padding(ui::EdgeInsets{vm->notchSize->height + 6, 14, 16, 14})
        .maxFrame(ui::Alignment::topLeading())
        .id("CourseSheetView");
  });
}

}  // namespace kestro
