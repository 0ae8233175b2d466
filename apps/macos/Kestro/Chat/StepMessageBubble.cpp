#include "Kestro/Chat/StepMessageBubble.h"

#include <cmath>

#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {
namespace {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;
using solve_colors::kMint;

}  // namespace

double ProgressTrack::fillWidth(double fraction, double width) {
  double w = fraction * width;
  if (std::isnan(w) || w < 0) return 0;
  return w;
}

ui::Shape ProgressTrack::fillShape(double fraction) {
  return ui::Shape::custom(
      "ProgressFill", {fraction}, [](ui::Rect r, const std::vector<double>& d) {
        ui::Path p;
        double w = fillWidth(d.empty() ? 0 : d[0], r.width());
        if (w > 0)
          p.addRoundedRect({r.minX(), r.minY(), w, r.height()}, std::min(w, r.height()) / 2);
        return p;
      });
}

View ProgressTrack::body() const {
  return ui::zstack({ui::fill(ui::Shape::capsule(), Color::white(1, 0.08)),
                     ui::fill(fillShape(fraction), solve_colors::kAccent)},
                    ui::Alignment::leading())
      .frame(std::nullopt, 4);
}

View StepBadge::body() const {
  View content;
  if (isDone) {
    content = ui::zstack(
        {ui::fill(ui::Shape::circle(), kMint.opacity(0.18)),
         ui::symbol("checkmark").font(Font::system(9, FontWeight::Heavy)).foregroundStyle(kMint)});
  } else if (isCurrent) {
    content = ui::zstack({ui::fill(ui::Shape::circle(), solve_colors::kAccent),
                          ui::text(std::to_string(number))
                              .font(Font::system(10.5, FontWeight::Bold).monospacedDigit())
                              .foregroundStyle(solve_colors::kInk)});
  } else {
    content = ui::zstack({ui::strokeBorder(ui::Shape::circle(), Color::white(1, 0.18), 1.2),
                          ui::text(std::to_string(number))
                              .font(Font::system(10.5, FontWeight::Semibold).monospacedDigit())
                              .foregroundStyle(Color::white(1, 0.35))});
  }
  return content.frame(20, 20);
}

View WorkLine::body() const {
  View tag = revealed ? ui::text(ui::localized("Shown"))
                            .font(Font::system(9.5, FontWeight::Semibold))
                            .foregroundStyle(Color::white(1, 0.45))
                            .padding(ui::EdgeInsets{2, 6, 2, 6})
                            .background(ui::fill(ui::Shape::capsule(), Color::white(1, 0.08)))
                            .fixedSize()
                      : ui::empty();
  // The rounded design of the platform has no Debian font; the default design stands in.
  View work = ui::text(this->work)
                  .font(Font::system(13, FontWeight::Medium))
                  .foregroundStyle(Color::white(1, 0.95))
                  .fixedSize(false, true)
                  .textSelection(true);
  return ui::hstack({work, tag}, ui::VAlign::Top, 6)
      .padding(ui::EdgeInsets{7, 10, 7, 10})
      .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
      .background(ui::fill(ui::Shape::roundedRectangle(10), Color::white(1, 0.06)));
}

View StepActionButton::body() const {
  std::string title = this->title, image = systemImage;
  auto action = this->action;
  return ui::component("StepActionButton", [title, image, action](ui::Scope& scope) {
    auto hovering = scope.state(false);
    Color fg = Color::white(1, *hovering ? 0.9 : 0.6);
    View label =
        ui::hstack({ui::symbol(image), ui::text(title)}, ui::VAlign::Center, 4)
            .font(Font::system(11, FontWeight::Medium))
            .foregroundStyle(fg)
            .paddingHorizontal(9)
            .frame(std::nullopt, 22)
            .background(ui::fill(ui::Shape::capsule(), Color::white(1, *hovering ? 0.1 : 0.05)));
    return ui::button(label,
                      [action] {
                        if (action) action();
                      })
        .buttonStyle(ui::plainButtonStyleLabel)
        .onHover([hovering](bool h) { hovering.set(h); });
  });
}

View SolvedBanner::body() const {
  View titles = ui::vstack({ui::text(ui::localized("Solved"))
                                .font(Font::system(12.5, FontWeight::Bold))
                                .foregroundStyle(Color::white()),
                            ui::text(answer)
                                .font(Font::system(12))
                                .foregroundStyle(Color::white(1, 0.75))
                                .fixedSize(false, true)
                                .textSelection(true)},
                           ui::HAlign::Leading, 2);
  return ui::hstack(
             {ui::symbol("checkmark.seal.fill").font(Font::system(18)).foregroundStyle(kMint),
              titles, ui::spacer(0)},
             ui::VAlign::Center, 10)
      .padding(11)
      .background(ui::fill(ui::Shape::roundedRectangle(12), kMint.opacity(0.1)));
}

std::string StepMessageBubble::caption(const SolveCardMessage& message) {
  const char* key = message.kind == SolveCardMessage::Kind::answer
                        ? "Step %lld \u00B7 Your answer"
                        : "Step %lld \u00B7 Your question";
  return ui::localized(key, {std::to_string(message.step)});
}

View StepMessageBubble::body() const {
  return ui::vstack({ui::text(caption(message))
                         .font(Font::system(10, FontWeight::Semibold))
                         .foregroundStyle(Color::white(1, 0.7)),
                     ui::text(message.text)
                         .font(Font::system(12.5))
                         .foregroundStyle(Color::white())
                         .fixedSize(false, true)
                         .textSelection(true)},
                    ui::HAlign::Trailing, 3);
}

}  // namespace kestro
