#include "Kestro/Shell/Styles.h"

#include "Kestro/Shell/Palette.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using namespace ui;

View ChipButtonStyle::operator()(View label, bool pressed) const {
  EdgeInsets insets = padding;
  return component("ChipBody", [label, pressed, insets](Scope& scope) {
    auto hovering = scope.state<bool>(false);
    return label.font(Font::system(12, FontWeight::Semibold))
        .foregroundStyle(Color::white(1, 0.9))
        .padding(insets)
        .background(fill(Shape::capsule(CornerStyle::Continuous),
                         *hovering ? Palette::chipFillHover : Palette::chipFill))
        .scaleEffect(pressed ? 0.96 : 1)
        .onHover([hovering](bool inside) { hovering.set(inside); })
        // Only the hover fill animates; the pressed scale follows the pointer at once.
        .animation<bool>(Animation::easeOut(0.12), *hovering);
  });
}

View PaperButtonStyle::operator()(View label, bool pressed) const {
  Shape capsule = Shape::capsule(CornerStyle::Continuous);
  return label.font(Font::system(11, FontWeight::Semibold))
      .foregroundStyle(Palette::charcoal)
      .paddingHorizontal(10)
      .paddingVertical(5)
      .background(
          fill(capsule, prominent ? Palette::periwinkle.opacity(0.55) : Color::white(1, 0.7)))
      .overlay(strokeBorder(capsule, Palette::charcoal.opacity(prominent ? 0.55 : 0.35), 1))
      .scaleEffect(pressed ? 0.96 : 1);
}

std::vector<Rect> DotGrid::dotRects(Size size) {
  std::vector<Rect> rects;
  for (double y = 4.5; y < size.height; y += 9)
    for (double x = 4.5; x < size.width; x += 9) rects.emplace_back(x, y, 1.2, 1.2);
  return rects;
}

View DotGrid::body() const {
  Color c = color;
  // One dot in its 9 x 9 cell, tiled: the same dots as dotRects without a path of thousands.
  return canvas([c](GraphicsContext& g, Size size) {
           g.fillTiled({{0, 0}, size}, {9, 9}, [c](GraphicsContext& cell) {
             Path dot;
             dot.addEllipse({4.5, 4.5, 1.2, 1.2});
             cell.fill(dot, c);
           });
         })
      .allowsHitTesting(false);
}

View HeaderFade::body() const {
  return linearGradient({{Color::black(), 0}, {Color::black(0.6), 0.45}, {Color::black(0), 1}},
                        UnitPoint::top(), UnitPoint::bottom())
      .frame(std::nullopt, 28)
      .allowsHitTesting(false);
}

}  // namespace kestro
