#pragma once

// Points and outlines of the avatar's 100 x 100 drawing space (y grows downward), with their SVG
// path data and JSON form.

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "MorphletCore/MorphletSupport.h"

namespace morphlet {

struct MorphletPoint {
  double x = 0;
  double y = 0;

  static const MorphletPoint zero;
  bool operator==(const MorphletPoint&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletPoint decode(const Json& v);
};

// One drawing step; every coordinate is absolute.
class MorphletPathCommand {
 public:
  struct Move {
    MorphletPoint to;
    bool operator==(const Move&) const = default;
  };
  struct Line {
    MorphletPoint to;
    bool operator==(const Line&) const = default;
  };
  struct Horizontal {
    double to = 0;
    bool operator==(const Horizontal&) const = default;
  };
  struct Vertical {
    double to = 0;
    bool operator==(const Vertical&) const = default;
  };
  struct Cubic {
    MorphletPoint control1, control2, end;
    bool operator==(const Cubic&) const = default;
  };
  struct Quadratic {
    MorphletPoint control, end;
    bool operator==(const Quadratic&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  // The alternatives in case order: the index is the case index.
  using Value = std::variant<Move, Line, Horizontal, Vertical, Cubic, Quadratic, Close>;

  template <typename Case>
    requires std::is_constructible_v<Value, Case>
  MorphletPathCommand(Case c) : value_(std::move(c)) {}  // NOLINT: each case is a command

  static MorphletPathCommand move(MorphletPoint to) { return Move{to}; }
  static MorphletPathCommand line(MorphletPoint to) { return Line{to}; }
  static MorphletPathCommand horizontal(double to) { return Horizontal{to}; }
  static MorphletPathCommand vertical(double to) { return Vertical{to}; }
  static MorphletPathCommand cubic(MorphletPoint c1, MorphletPoint c2, MorphletPoint end) {
    return Cubic{c1, c2, end};
  }
  static MorphletPathCommand quadratic(MorphletPoint control, MorphletPoint end) {
    return Quadratic{control, end};
  }
  static MorphletPathCommand close() { return Close{}; }

  const Value& value() const { return value_; }
  std::size_t caseIndex() const { return value_.index(); }
  std::string svg() const;

  bool operator==(const MorphletPathCommand&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletPathCommand decode(const Json& v);

 private:
  Value value_;
};

struct MorphletPath {
  std::vector<MorphletPathCommand> commands;

  std::string svg() const;
  bool operator==(const MorphletPath&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletPath decode(const Json& v);
};

// A number as SVG text: two decimals at most, rounded half up, no trailing zeros, "." always.
std::string svgNumber(double v);

}  // namespace morphlet
