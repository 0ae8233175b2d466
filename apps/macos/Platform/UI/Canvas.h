#pragma once

#include <functional>

#include "Platform/UI/Graphics.h"

class QPainter;

namespace kestro::ui {

// What a canvas draws with: coordinates start at the canvas's top-left corner.
class GraphicsContext {
 public:
  explicit GraphicsContext(QPainter& p) : painter_(p) {}
  void fill(const Path& path, const Paint& paint, FillRule rule = FillRule::NonZero);
  void stroke(const Path& path, const Paint& paint, const StrokeStyle& style = {});
  void setOpacity(double o);
  double opacity() const;
  void translate(double dx, double dy);
  void scale(double sx, double sy);
  // Applies (a, b, c, d, tx, ty) to what is drawn next, before the current transform:
  // x' = a x + c y + tx, y' = b x + d y + ty.
  void concatenate(double a, double b, double c, double d, double tx, double ty);
  // Runs `body` on a copy of this context: its transform and opacity changes end with it.
  void withCopy(const std::function<void(GraphicsContext&)>& body);
  void drawText(const std::string& s, Point at, const Font& font, const Paint& paint);
  // For drawing code of the platform layer that paints with Qt directly.
  QPainter& painter() { return painter_; }

 private:
  QPainter& painter_;
};

}  // namespace kestro::ui
