#include "Kestro/Home/SideCourseCards.h"

#include "Kestro/Account/StudyDomain.h"
#include "Kestro/Home/CourseCard.h"
#include "Kestro/Home/HomeView.h"
#include "Kestro/Home/HomeViewNames.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

namespace {

constexpr double kCardWidth = 124, kCardHeight = 82, kGap = 22;

}  // namespace

double sideCardOffset(double notchWidth) {
  return (notchWidth + kCardWidth) / 2 + kGap;
}

View MiniCourseCard::body() const {
  Course c = course;
  return ui::component("MiniCourseCard", [c](ui::Scope& s) {
    auto hovering = s.state<bool>(false);
    StudyDomain domain = StudyDomain::forCategory(c.category);
    return ui::vstack({ui::text(ui::localized("%@ Course", {domain.emoji}))
                           .font(Font::system(7, FontWeight::Bold))
                           .foregroundStyle(Palette::periwinkleDeep)
                           .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = Alignment::center()}),
                       ui::text(c.name)
                           .font(Font::system(10, FontWeight::Bold))
                           .lineLimit(2)
                           .multilineTextAlignment(ui::TextAlignment::Leading)
                           .paddingTop(4),
                       ui::spacer(4), PercentPill{c.progress().percent, 7.5}},
                      ui::HAlign::Leading, 0)
        .foregroundStyle(Palette::charcoal)
        .padding(8)
        .frame(kCardWidth, kCardHeight, Alignment::topLeading())
        .background(ui::zstack({ui::color(domain.paleTint()), DotGrid{Palette::charcoalFaint}},
                               Alignment::topLeading()))
        .clipShape(ui::Shape::roundedRectangle(6))
        .shadow(ui::Color::black(0.4), 8, 0, 4)
        .scaleEffect(*hovering ? 1.06 : 1)
        .onHover([hovering](bool inside) { hovering.set(inside); })
        .animation<bool>(ui::Animation::spring(0.3, 0.7, 0), *hovering)
        .contentShape(ui::Shape::rectangle())
        .id("mini-" + c.id)
        .help(ui::localized("Show %@", {c.name}));
  });
}

View SideCourseCards(double notchWidth) {
  return ui::component("SideCourseCards", [notchWidth](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto store = s.observedObject<CourseStore>();
    std::weak_ptr<NotchViewModel> weakVM = vm;
    std::weak_ptr<CourseStore> weakStore = store;
    const auto& list = store->courses();
    int i = store->selectedIndex();
    double offset = sideCardOffset(notchWidth);
    ui::Transition pop = ui::Transition::opacity().combined(ui::Transition::scale(0.6));
    auto step = [weakStore](int by) {
      return [weakStore, by] {
        if (auto st = weakStore.lock()) st->select(st->selectedIndex() + by);
      };
    };
    auto hover = [weakVM](bool inside) {
      if (auto m = weakVM.lock()) m->setHovering(inside);
    };
    std::vector<View> cards;
    if (i >= 1 && std::size_t(i - 1) < list.size())
      cards.push_back(View(MiniCourseCard{list[std::size_t(i - 1)]})
                          .rotationEffect(-9)
                          .onHover(hover)
                          .offset(-offset, 0)
                          .onTap(step(-1))
                          .transition(pop)
                          .id("left-" + list[std::size_t(i - 1)].id));
    if (i + 1 < int(list.size()))
      cards.push_back(View(MiniCourseCard{list[std::size_t(i + 1)]})
                          .rotationEffect(9)
                          .onHover(hover)
                          .offset(offset, 0)
                          .onTap(step(1))
                          .transition(pop)
                          .id("right-" + list[std::size_t(i + 1)].id));
    // The cards lie outside the stack's own frame, so each reports the pointer itself.
    return DropFromNotch{0.16, 60, 0}(ui::zstack(cards)).id("SideCourseCards");
  });
}

}  // namespace kestro
