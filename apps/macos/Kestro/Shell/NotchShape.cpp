#include "Kestro/Shell/NotchShape.h"

#include <algorithm>

namespace kestro {

ui::Path NotchShape::path(ui::Rect r, double t, double b) const {
  ui::Path p;
  if (isIsland) {
    double rt = std::min(r.width() / 2, std::min(r.height() / 2, t));
    double rb = std::min(r.width() / 2, std::min(r.height() / 2, b));
    p.moveTo({r.minX() + rt, r.minY()});
    p.lineTo({r.maxX() - rt, r.minY()});
    p.quadTo({r.maxX(), r.minY()}, {r.maxX(), r.minY() + rt});
    p.lineTo({r.maxX(), r.maxY() - rb});
    p.quadTo({r.maxX(), r.maxY()}, {r.maxX() - rb, r.maxY()});
    p.lineTo({r.minX() + rb, r.maxY()});
    p.quadTo({r.minX(), r.maxY()}, {r.minX(), r.maxY() - rb});
    p.lineTo({r.minX(), r.minY() + rt});
    p.quadTo({r.minX(), r.minY()}, {r.minX() + rt, r.minY()});
    p.close();
    return p;
  }
  double rb = std::min((r.width() - 2 * t) / 2, std::min((r.height() - t) / 2, b));
  p.moveTo({r.minX(), r.minY()});
  p.quadTo({r.minX() + t, r.minY()}, {r.minX() + t, r.minY() + t});
  p.lineTo({r.minX() + t, r.maxY() - rb});
  p.quadTo({r.minX() + t, r.maxY()}, {r.minX() + t + rb, r.maxY()});
  p.lineTo({r.maxX() - t - rb, r.maxY()});
  p.quadTo({r.maxX() - t, r.maxY()}, {r.maxX() - t, r.maxY() - rb});
  p.lineTo({r.maxX() - t, r.minY() + t});
  p.quadTo({r.maxX() - t, r.minY()}, {r.maxX(), r.minY()});
  if (closed) p.close();
  return p;
}

ui::Shape NotchShape::shape() const {
  NotchShape self = *this;
  return ui::Shape::custom(
      isIsland ? "NotchIsland" : "Notch", {topRadius, bottomRadius},
      [self](ui::Rect r, const std::vector<double>& d) { return self.path(r, d.at(0), d.at(1)); });
}

}  // namespace kestro
