#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Platform/UI/Graphics.h"

class QPainter;

namespace kestro::ui {

// Filters of a layer, applied in this order to what the layer drew: a Gaussian blur, then an
// alpha threshold that turns every pixel whose alpha lies in [minimum, maximum] into `color` at
// full opacity and every other pixel transparent (the goo of shapes melting into one).
struct AlphaThreshold {
  double minimum = 0.5, maximum = 1;
  Color color = Color::white();
};
struct LayerFilters {
  double blurRadius = 0;
  std::optional<AlphaThreshold> alphaThreshold;
};

// What a canvas draws with: coordinates start at the canvas's top-left corner.
class GraphicsContext {
 public:
  explicit GraphicsContext(QPainter& p, const std::vector<double>* data = nullptr)
      : painter_(p), data_(data) {}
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
  // Fills `rect` with copies of one `cell`-sized tile, repeated from `rect`'s top-left corner.
  // `tile` draws one cell, at the device's pixel density, in the cell's own coordinates:
  // a pattern of many small shapes then costs one image fill instead of a path of all of them.
  void fillTiled(Rect rect, Size cell, const std::function<void(GraphicsContext&)>& tile);
  // Draws `body` into a transparent layer over `bounds`, filters it and composites the result.
  void drawLayer(Rect bounds, const LayerFilters& filters,
                 const std::function<void(GraphicsContext&)>& body);
  // The canvas's animatable numbers as presented now (interpolated while they animate); null for
  // a canvas without any.
  const std::vector<double>* animatableData() const { return data_; }
  // For drawing code of the platform layer that paints with Qt directly.
  QPainter& painter() { return painter_; }

 private:
  QPainter& painter_;
  const std::vector<double>* data_;
};

}  // namespace kestro::ui
