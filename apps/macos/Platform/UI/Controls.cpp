#include "Platform/UI/Controls.h"

#include <algorithm>
#include <cmath>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/Scope.h"

namespace kestro::ui {

View toggle(Binding<bool> isOn, ToggleOptions options) {
  bool on = isOn();
  double w = options.small ? 32 : 40, h = options.small ? 18 : 22, inset = 2;
  double knob = h - 2 * inset;
  View track = zstack(
      {fill(Shape::capsule(), on ? options.tint : Color::white(1, 0.2)),
       fill(Shape::circle(), Color::white())
           .shadow(Color::black(0.25), 1, 0, 0.5)
           .frame(knob, knob)
           .padding(inset)},
      on ? Alignment::trailing() : Alignment::leading());
  return button(track.frame(w, h).contentShape(Shape::capsule()), [isOn, on] { isOn.set(!on); })
      .buttonStyle(plainButtonStyleLabel)
      .accessibilityValue(on ? "1" : "0");
}

View menuPicker(AnyValue selection, std::vector<MenuEntry> entries,
                std::function<void(const AnyValue&)> choose) {
  return component("MenuPicker", [selection, entries, choose](Scope& s) {
    auto open = s.state(false);
    std::string shown;
    for (const MenuEntry& e : entries)
      if (!e.isDivider() && e.tag == selection) {
        shown = e.title;
        break;
      }
    std::vector<View> lines;
    for (const MenuEntry& e : entries) {
      if (e.isDivider()) {
        lines.push_back(color(Color::white(1, 0.12)).frame(std::nullopt, 1).paddingVertical(4));
        continue;
      }
      bool current = e.tag == selection;
      AnyValue tag = e.tag;
      lines.push_back(
          button(hstack({symbol("checkmark")
                             .font(Font::system(10, FontWeight::Bold))
                             .opacity(current ? 1 : 0),
                         text(e.title), spacer(0)},
                        VAlign::Center, 6)
                     .padding(EdgeInsets{3, 8, 3, 12})
                     .contentShape(Shape::rectangle()),
                 [open, choose, tag] {
                   open.set(false);
                   choose(tag);
                 })
              .buttonStyle(plainButtonStyleLabel)
              .id("menuItem:" + e.title));
    }
    View list = vstack(lines, HAlign::Leading, 0)
                    .font(Font::system(12.5))
                    .foregroundStyle(Color::white(1, 0.9))
                    .padding(4)
                    .fixedSize();
    View label = hstack({text(shown), symbol("chevron.up.chevron.down")
                                          .font(Font::system(8, FontWeight::Bold))
                                          .foregroundStyle(Color::white(1, 0.6))},
                        VAlign::Center, 5)
                     .font(Font::system(12))
                     .foregroundStyle(Color::white(1, 0.9))
                     .padding(EdgeInsets{3, 9, 3, 7})
                     .background(fill(Shape::roundedRectangle(6), Color::white(1, 0.1)));
    return button(label, [open] { open.set(!*open); })
        .buttonStyle(plainButtonStyleLabel)
        .popover(open.binding(), list);
  });
}

double sliderValue(double fraction, double lower, double upper, std::optional<double> step) {
  double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0;
  double v = lower + f * (upper - lower);
  if (step && *step > 0) v = lower + std::round((v - lower) / *step) * *step;
  return std::clamp(v, std::min(lower, upper), std::max(lower, upper));
}

View slider(Binding<double> value, double lower, double upper, std::optional<double> step,
            Color tint) {
  double v = value();
  double span = upper - lower;
  double fraction = std::isfinite(v) && span != 0 ? std::clamp((v - lower) / span, 0.0, 1.0) : 0;
  constexpr double knob = 16;
  auto at = [value, lower, upper, step](const DragValue& d) {
    double usable = d.bounds.width() - knob;
    double f = usable > 0 ? (d.location.x - d.bounds.minX() - knob / 2) / usable : 0;
    double next = sliderValue(f, lower, upper, step);
    if (next != value()) value.set(next);
  };
  View track = canvas([fraction, tint](GraphicsContext& g, Size size) {
    double y = size.height / 2 - 2, usable = std::max(0.0, size.width - knob);
    double x = knob / 2 + usable * fraction;
    g.fill(Shape::capsule().path({knob / 2, y, usable, 4}), Color::white(1, 0.18));
    g.fill(Shape::capsule().path({knob / 2, y, x - knob / 2, 4}), tint);
    g.fill(Shape::circle().path({x - knob / 2, size.height / 2 - knob / 2, knob, knob}),
           Color::white());
  });
  return track.frame(std::nullopt, 20)
      .contentShape(Shape::rectangle())
      .onDrag(at, at, 0)
      .accessibilityValue(std::to_string(std::isfinite(v) ? std::clamp(v, lower, upper) : lower));
}

View adaptiveGrid(std::vector<View> cells, GridColumn column, double rowSpacing) {
  auto n = std::make_shared<Node>();
  n->kind = NodeKind::Stack;
  n->stack = StackKind::Vertical;
  n->children = std::move(cells);
  n->spacing = rowSpacing;
  n->gridMinimum = column.minimumWidth;
  n->gridSpacing = column.spacing;
  return View(n);
}

View hstackFirstBaseline(std::vector<View> children, std::optional<double> spacing) {
  auto n = std::make_shared<Node>();
  n->kind = NodeKind::Stack;
  n->stack = StackKind::Horizontal;
  n->children = std::move(children);
  n->alignment = {HAlign::Center, VAlign::Top};
  n->spacing = spacing;
  n->firstBaseline = true;
  return View(n);
}

View paletteSymbol(const std::string& name, Paint primary, Paint secondary) {
  if (name == "checkmark.circle.fill")
    return zstack({symbol("circle.fill").foregroundStyle(secondary),
                   symbol("checkmark").foregroundStyle(primary).scaleEffect(0.55)});
  return symbol(name).foregroundStyle(primary);
}

}  // namespace kestro::ui
