#pragma once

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
  void drawText(const std::string& s, Point at, const Font& font, const Paint& paint);
  // For drawing code of the platform layer that paints with Qt directly.
  QPainter& painter() { return painter_; }

 private:
  QPainter& painter_;
};

}  // namespace kestro::ui
