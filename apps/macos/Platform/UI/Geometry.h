#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kestro::ui {

// Points, y grows downward, as the views see them.
template <typename T>
struct BasicPoint {
  T x{};
  T y{};
  constexpr BasicPoint operator+(BasicPoint o) const { return {x + o.x, y + o.y}; }
  constexpr BasicPoint operator-(BasicPoint o) const { return {x - o.x, y - o.y}; }
  constexpr bool operator==(const BasicPoint&) const = default;
};

template <typename T>
struct BasicSize {
  T width{};
  T height{};
  constexpr bool operator==(const BasicSize&) const = default;
  constexpr bool isEmpty() const { return width <= 0 || height <= 0; }
};

template <typename T>
struct BasicRect {
  BasicPoint<T> origin;
  BasicSize<T> size;

  constexpr BasicRect() = default;
  constexpr BasicRect(T x, T y, T w, T h) : origin{x, y}, size{w, h} {}
  constexpr BasicRect(BasicPoint<T> o, BasicSize<T> s) : origin(o), size(s) {}

  constexpr T x() const { return origin.x; }
  constexpr T y() const { return origin.y; }
  constexpr T width() const { return size.width; }
  constexpr T height() const { return size.height; }
  constexpr T minX() const { return origin.x; }
  constexpr T minY() const { return origin.y; }
  constexpr T maxX() const { return origin.x + size.width; }
  constexpr T maxY() const { return origin.y + size.height; }
  constexpr T midX() const { return origin.x + size.width / 2; }
  constexpr T midY() const { return origin.y + size.height / 2; }
  constexpr BasicPoint<T> center() const { return {midX(), midY()}; }
  constexpr bool isEmpty() const { return size.isEmpty(); }

  // Half-open: the right and bottom edges are outside.
  constexpr bool contains(BasicPoint<T> p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  constexpr BasicRect translated(T dx, T dy) const {
    return {origin.x + dx, origin.y + dy, size.width, size.height};
  }
  constexpr BasicRect insetBy(T dx, T dy) const {
    return {origin.x + dx, origin.y + dy, std::max<T>(0, size.width - 2 * dx),
            std::max<T>(0, size.height - 2 * dy)};
  }
  constexpr BasicRect intersected(const BasicRect& o) const {
    T x0 = std::max(minX(), o.minX()), y0 = std::max(minY(), o.minY());
    T x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
  }
  constexpr BasicRect united(const BasicRect& o) const {
    if (isEmpty()) return o;
    if (o.isEmpty()) return *this;
    T x0 = std::min(minX(), o.minX()), y0 = std::min(minY(), o.minY());
    T x1 = std::max(maxX(), o.maxX()), y1 = std::max(maxY(), o.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
  }
  constexpr bool operator==(const BasicRect&) const = default;
};

using Point = BasicPoint<double>;
using Size = BasicSize<double>;
using Rect = BasicRect<double>;

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct EdgeInsets {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
  constexpr bool operator==(const EdgeInsets&) const = default;
};

enum class Axis { Horizontal, Vertical };

// The size a parent offers: an absent dimension asks for the ideal size, 0 for the minimum and
// infinity for the maximum.
struct ProposedSize {
  std::optional<double> width;
  std::optional<double> height;
  static ProposedSize unspecified() { return {}; }
  static ProposedSize of(Size s) { return {s.width, s.height}; }
  constexpr bool operator==(const ProposedSize&) const = default;
  std::optional<double> along(Axis a) const { return a == Axis::Horizontal ? width : height; }
  void setAlong(Axis a, std::optional<double> v) { (a == Axis::Horizontal ? width : height) = v; }
};

inline double along(const Size& s, Axis a) {
  return a == Axis::Horizontal ? s.width : s.height;
}
inline double& alongRef(Size& s, Axis a) {
  return a == Axis::Horizontal ? s.width : s.height;
}
inline Axis other(Axis a) {
  return a == Axis::Horizontal ? Axis::Vertical : Axis::Horizontal;
}

enum class HAlign { Leading, Center, Trailing };
enum class VAlign { Top, Center, Bottom };

struct Alignment {
  HAlign horizontal = HAlign::Center;
  VAlign vertical = VAlign::Center;
  constexpr bool operator==(const Alignment&) const = default;

  static constexpr Alignment center() { return {}; }
  static constexpr Alignment top() { return {HAlign::Center, VAlign::Top}; }
  static constexpr Alignment bottom() { return {HAlign::Center, VAlign::Bottom}; }
  static constexpr Alignment leading() { return {HAlign::Leading, VAlign::Center}; }
  static constexpr Alignment trailing() { return {HAlign::Trailing, VAlign::Center}; }
  static constexpr Alignment topLeading() { return {HAlign::Leading, VAlign::Top}; }
  static constexpr Alignment topTrailing() { return {HAlign::Trailing, VAlign::Top}; }
  static constexpr Alignment bottomLeading() { return {HAlign::Leading, VAlign::Bottom}; }
  static constexpr Alignment bottomTrailing() { return {HAlign::Trailing, VAlign::Bottom}; }

  // Fraction 0 (leading/top), 0.5 or 1 along an axis.
  double fraction(Axis a) const {
    if (a == Axis::Horizontal)
      return horizontal == HAlign::Leading ? 0 : horizontal == HAlign::Center ? 0.5 : 1;
    return vertical == VAlign::Top ? 0 : vertical == VAlign::Center ? 0.5 : 1;
  }
};

// A point in unit coordinates of a rectangle (0,0 top-left, 1,1 bottom-right).
struct UnitPoint {
  double x = 0.5, y = 0.5;
  static constexpr UnitPoint center() { return {0.5, 0.5}; }
  static constexpr UnitPoint top() { return {0.5, 0}; }
  static constexpr UnitPoint bottom() { return {0.5, 1}; }
  static constexpr UnitPoint leading() { return {0, 0.5}; }
  static constexpr UnitPoint trailing() { return {1, 0.5}; }
  static constexpr UnitPoint topLeading() { return {0, 0}; }
  static constexpr UnitPoint topTrailing() { return {1, 0}; }
  static constexpr UnitPoint bottomLeading() { return {0, 1}; }
  static constexpr UnitPoint bottomTrailing() { return {1, 1}; }
  constexpr bool operator==(const UnitPoint&) const = default;
};

// Places a child of size `child` inside `container` by the alignment.
inline Point aligned(Size child, Rect container, Alignment a) {
  return {container.minX() + (container.width() - child.width) * a.fraction(Axis::Horizontal),
          container.minY() + (container.height() - child.height) * a.fraction(Axis::Vertical)};
}

}  // namespace kestro::ui
