#include "Kestro/Shell/NotchActivityView.h"

#include <cmath>

#include "Kestro/Shell/Palette.h"
#include "Platform/UI/Localization.h"

namespace kestro {

using namespace ui;

std::string ClosedActivityView::label(Activity a) {
  return localized(a == Activity::listening ? "Listening" : "Thinking");
}

Color ClosedActivityView::color(Activity a) {
  return a == Activity::listening ? Color::rgb8(74, 222, 128) : Color::rgb8(250, 204, 21);
}

View ClosedActivityView::body() const {
  Color c = color(activity);
  // The spacer keeps the camera housing free; the side parts are 12 + 86 and 86 + 14 wide.
  return hstack({text(label(activity))
                     .font(Font::system(13, FontWeight::Semibold))
                     .foregroundStyle(Color::white())
                     .lineLimit(1)
                     .fixedSize()
                     .id("activity.label")
                     .frame(86, std::nullopt, Alignment::leading())
                     .paddingLeading(12),
                 spacer(notchSize.width),
                 View(PulsingDots{c})
                     .id("activity.dots")
                     .frame(86, std::nullopt, Alignment::trailing())
                     .paddingTrailing(14)},
                VAlign::Center, 0)
      .frame(std::nullopt, notchSize.height)
      .background(View(CornerGlow{c}).frame(126, std::nullopt), Alignment::trailing())
      .id("activity");
}

View CornerGlow::body() const {
  Color c = color;
  return timeline([c](double t) {
           double s = std::sin(2 * M_PI * t / 4.08);
           double p = (std::sin(2 * M_PI * t / 2.4) + 1) / 2;
           View halo = fill(Shape::ellipse(),
                            Paint::radial(
                                {{c.opacity(0.9), 0}, {c.opacity(0.35), 0.5}, {Color::clear(), 1}},
                                UnitPoint::center(), 0, 34))
                           .frame(80, 46)
                           .offset(6 * s + 18, 8)
                           .opacity(0.4 * p + 0.45);
           View core = fill(Shape::ellipse(), c.opacity(0.5))
                           .frame(30, 18)
                           .offset(28 - 5 * s, 12)
                           .opacity(0.5 * p + 0.3);
           return zstack({halo, core})
               .blur(12)
               .frame(View::Flex{0, {}, kInfinity, 0, {}, kInfinity, Alignment::trailing()});
         })
      .allowsHitTesting(false);
}

PulsingDots::Dot PulsingDots::dot(int i, double t) {
  double phase = t / 1.1 - i / 3.0;
  double f = phase - std::trunc(phase);
  double a = std::max(0.0, std::sin(2 * M_PI * f));
  return {0.75 + 0.35 * a, 0.35 + 0.65 * a, 0.8 * a};
}

View PulsingDots::body() const {
  Color c = color;
  return timeline([c](double t) {
    std::vector<View> dots;
    for (int i = 0; i < 3; ++i) {
      Dot d = dot(i, t);
      dots.push_back(fill(Shape::circle(), c)
                         .frame(5, 5)
                         .scaleEffect(d.scale)
                         .opacity(d.opacity)
                         .shadow(c.opacity(d.shadowOpacity), 3, 0, 0));
    }
    return hstack(std::move(dots), VAlign::Center, 4);
  });
}

}  // namespace kestro
