#pragma once

// Colours, paints, fonts and paths: the value types the views are described with. No Qt here.

#include <functional>
#include <string>
#include <vector>

#include "Platform/UI/Geometry.h"

namespace kestro::ui {

// sRGB components 0...1, alpha not premultiplied.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;

  static constexpr Color rgb8(int r, int g, int b, double opacity = 1) {
    return {r / 255.0, g / 255.0, b / 255.0, opacity};
  }
  static constexpr Color white(double level = 1, double opacity = 1) {
    return {level, level, level, opacity};
  }
  static constexpr Color black(double opacity = 1) { return {0, 0, 0, opacity}; }
  static constexpr Color clear() { return {0, 0, 0, 0}; }
  constexpr Color opacity(double o) const { return {red, green, blue, alpha * o}; }
  // Each component moves `fraction` of the way toward `other` (alpha too).
  Color blended(Color other, double fraction) const;
  Color interpolated(Color to, double t) const { return blended(to, t); }
  constexpr bool operator==(const Color&) const = default;
};

struct GradientStop {
  Color color;
  double location = 0;
  constexpr bool operator==(const GradientStop&) const = default;
};
using Gradient = std::vector<GradientStop>;

// What a shape is filled or stroked with, or what text is drawn in.
struct Paint {
  enum class Kind { Solid, Linear, Radial, Elliptical };
  Kind kind = Kind::Solid;
  Color color = Color::white();
  Gradient stops;
  UnitPoint start = UnitPoint::top(), end = UnitPoint::bottom();  // linear
  UnitPoint center = UnitPoint::center();                         // radial, elliptical
  double startRadius = 0, endRadius = 0;  // radial: points; elliptical: fractions of the bounds

  Paint() = default;
  Paint(Color c) : color(c) {}  // NOLINT: a colour is a paint
  static Paint linear(Gradient g, UnitPoint from, UnitPoint to);
  static Paint radial(Gradient g, UnitPoint center, double startRadius, double endRadius);
  static Paint elliptical(Gradient g, UnitPoint center, double startFraction, double endFraction);
  bool operator==(const Paint&) const = default;
};

enum class FontWeight { UltraLight, Thin, Light, Regular, Medium, Semibold, Bold, Heavy, Black };

struct Font {
  double size = 13;
  FontWeight weight = FontWeight::Regular;
  bool monospacedDigits = false;
  bool monospaced = false;
  bool italic = false;
  double tracking = 0;  // extra space after every character, in points (letter spacing)

  static Font system(double size, FontWeight weight = FontWeight::Regular) {
    return {size, weight};
  }
  Font monospacedDigit() const {
    Font f = *this;
    f.monospacedDigits = true;
    return f;
  }
  Font weighted(FontWeight w) const {
    Font f = *this;
    f.weight = w;
    return f;
  }
  Font kerned(double points) const {
    Font f = *this;
    f.tracking = points;
    return f;
  }
  bool operator==(const Font&) const = default;
};

enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };

struct StrokeStyle {
  double lineWidth = 1;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  double miterLimit = 10;
  bool operator==(const StrokeStyle&) const = default;
};

enum class FillRule { NonZero, EvenOdd };
enum class CornerStyle { Circular, Continuous };

class Path {
 public:
  enum class Verb { Move, Line, Quad, Cubic, Close };
  struct Element {
    Verb verb;
    Point p[3];  // end point last: Line p[0]; Quad control p[0], end p[1]; Cubic c1, c2, end
  };

  void moveTo(Point p);
  void lineTo(Point p);
  void quadTo(Point control, Point to);
  void cubicTo(Point c1, Point c2, Point to);
  void close();
  void addRect(Rect r);
  void addEllipse(Rect r);
  void addRoundedRect(Rect r, double radius, CornerStyle style = CornerStyle::Continuous);
  void addPath(const Path& other);

  const std::vector<Element>& elements() const { return elements_; }
  bool isEmpty() const { return elements_.empty(); }
  // Bounds of every point including control points.
  Rect controlBounds() const;
  // The path flattened into polylines (one per subpath; closed subpaths repeat their start).
  std::vector<std::vector<Point>> flattened(double tolerance = 0.25) const;
  double length() const;
  // The part between fractions `from` and `to` of the total length, as polylines.
  Path trimmed(double from, double to) const;
  bool contains(Point p, FillRule rule = FillRule::NonZero) const;
  Path transformed(double scaleX, double scaleY, double dx, double dy) const;

 private:
  std::vector<Element> elements_;
};

// A shape is a function from a rectangle to a path, with the numbers that animate it.
struct Shape {
  using PathFunction = std::function<Path(Rect, const std::vector<double>& data)>;
  std::string name;
  std::vector<double> animatableData;
  PathFunction function;
  double trimFrom = 0, trimTo = 1;
  double inset = 0;

  Path path(Rect r) const;
  Path path(Rect r, const std::vector<double>& data) const;
  Shape trim(double from, double to) const {
    Shape s = *this;
    s.trimFrom = from;
    s.trimTo = to;
    return s;
  }
  Shape insetBy(double amount) const {
    Shape s = *this;
    s.inset += amount;
    return s;
  }

  static Shape rectangle();
  static Shape roundedRectangle(double radius, CornerStyle style = CornerStyle::Continuous);
  static Shape capsule(CornerStyle style = CornerStyle::Continuous);
  // A circle inscribed in the rectangle, centred; an ellipse fills it.
  static Shape circle();
  static Shape ellipse();
  static Shape custom(std::string name, std::vector<double> animatableData, PathFunction f);
  static Shape fromPath(std::string name, Path p);  // drawn as is, offset to the rect's origin
};

}  // namespace kestro::ui
