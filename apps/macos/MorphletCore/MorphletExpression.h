#pragma once

// The avatar's fourteen expressions: each a pose (how the eyes move, scale and tilt, how the body
// sits, what drives the motion) and, for four of them, a colour tint.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorphletCore/MorphletColor.h"

namespace morphlet {

struct MorphletPose {
  double esx = 1, esy = 1, tilt = 0, edy = 0, edx = 0, esx2 = 0, esy2 = 0, tilt2 = 0, edy2 = 0,
         lock = 0, heat = 0, shake = 0, rock = 0, bdy = 0;

  static const MorphletPose identity;
  // Every field moves toward `target` by the progress clamped to [0, 1].
  MorphletPose interpolated(const MorphletPose& target, double progress) const;

  bool operator==(const MorphletPose&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletPose decode(const Json& v);
};

enum class MorphletExpression {
  idle,
  happy,
  sad,
  mad,
  surprised,
  wink,
  sleepy,
  smug,
  unsure,
  scared,
  love,
  shy,
  sick,
  thinking,
};

// Every case, in order.
const std::vector<MorphletExpression>& allExpressions();
std::string_view rawValue(MorphletExpression e);
// The expression with exactly this raw name (letter case counts), else nothing.
std::optional<MorphletExpression> expressionFromRaw(std::string_view raw);

const MorphletPose& pose(MorphletExpression e);
std::optional<MorphletTint> tint(MorphletExpression e);
// The palette with head and eye moved `heat` of the way toward the tinted pair; unchanged for
// an expression without a tint. Costly: call it when the expression changes, not per frame.
MorphletPalette applyingTint(MorphletExpression e, const MorphletPalette& palette);

}  // namespace morphlet
