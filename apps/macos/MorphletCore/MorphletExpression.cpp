#include "MorphletCore/MorphletExpression.h"

#include <algorithm>
#include <array>

namespace morphlet {

using kestro::json::required;

namespace {

constexpr std::array<std::string_view, 14> kNames = {
    "idle", "happy",  "sad",    "mad",  "surprised", "wink", "sleepy",
    "smug", "unsure", "scared", "love", "shy",       "sick", "thinking"};

// Field order: esx esy tilt edy edx esx2 esy2 tilt2 edy2 lock heat shake rock bdy.
const std::array<MorphletPose, 14> kPoses = {{
    {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {1.72, 0.3, 8, -1.5, 1.5, 0.08, 0.05, -16, 0, 1, 0, 0, 0, -2.2},
    {0.6, 0.56, 26, 3.6, 1.9, -0.05, -0.07, -7, 0, 1, 0, 0, 0, 2.6},
    {1.85, 0.26, -33, 0.4, 0.6, 0, -0.03, 5, 0, 1, 0.62, 0.55, 0, 0.8},
    {1.34, 1.2, -6, -1.05, 0.5, 0.05, 0.07, 3, 0, 1, 0, 0, 0, -1.4},
    {1.32, 0.76, 5, -0.6, 0.8, 0.26, -0.56, -11, 0, 1, 0, 0, 0, -1.1},
    {1.14, 0.22, 0, 2.4, 0.3, -0.04, 0.03, 4, 0, 1, 0, 0, 0, 1.2},
    {1.3, 0.42, 18, -0.5, 0.5, 0.06, -0.06, -36, 0, 1, 0, 0, 0, -1.0},
    {0.95, 1.02, 4, -0.2, 0.3, 0.24, -0.44, -18, 0, 1, 0, 0, 0, 0},
    {0.78, 0.96, -12, -1.5, -0.8, -0.04, 0.05, 4, 0, 1, 0, 0.35, 0, -0.6},
    {0.86, 1.28, -14, -0.5, -0.35, 0.05, 0.06, 6, 0, 1, 0.6, 0, 0, -1.6},
    {0.62, 0.5, 10, 1.4, -0.2, -0.05, -0.04, -8, 0, 1, 0.55, 0, 0, 0.9},
    {1.25, 0.34, 20, 1.8, 0.8, 0.05, -0.05, -6, 0, 1, 0.6, 0.18, 0, 1.4},
    {1.15, 0.62, 0, 4.2, 0.4, 0.02, 0.06, 0, -8.4, 1, 0, 0, 0.8, -0.4},
}};

constexpr const char* kPoseKeys[14] = {"esx",   "esy",  "tilt", "edy",  "edx",   "esx2", "esy2",
                                       "tilt2", "edy2", "lock", "heat", "shake", "rock", "bdy"};

// The fields in declaration order, for the loops below.
std::array<double*, 14> fields(MorphletPose& p) {
  return {&p.esx,  &p.esy,  &p.tilt, &p.edy,  &p.edx,   &p.esx2, &p.esy2,
          &p.tilt2, &p.edy2, &p.lock, &p.heat, &p.shake, &p.rock, &p.bdy};
}
std::array<double, 14> values(const MorphletPose& p) {
  return {p.esx,   p.esy,  p.tilt, p.edy,  p.edx,   p.esx2, p.esy2,
          p.tilt2, p.edy2, p.lock, p.heat, p.shake, p.rock, p.bdy};
}

}  // namespace

const MorphletPose MorphletPose::identity{};

MorphletPose MorphletPose::interpolated(const MorphletPose& target, double progress) const {
  const double p = std::clamp(progress, 0.0, 1.0);
  MorphletPose out = *this;
  auto to = values(target);
  auto f = fields(out);
  for (std::size_t i = 0; i < f.size(); ++i) *f[i] = *f[i] + (to[i] - *f[i]) * p;
  return out;
}

void MorphletPose::hash(Hasher& h) const {
  for (double v : values(*this)) h.add(v);
}

Json MorphletPose::toJson() const {
  Json o = Json::object();
  auto v = values(*this);
  for (std::size_t i = 0; i < v.size(); ++i) o[kPoseKeys[i]] = v[i];
  return o;
}

MorphletPose MorphletPose::decode(const Json& v) {
  MorphletPose p;
  auto f = fields(p);
  for (std::size_t i = 0; i < f.size(); ++i) *f[i] = required<double>(v, kPoseKeys[i]);
  return p;
}

const std::vector<MorphletExpression>& allExpressions() {
  static const std::vector<MorphletExpression> all = [] {
    std::vector<MorphletExpression> v;
    for (size_t i = 0; i < kNames.size(); ++i) v.push_back(MorphletExpression(i));
    return v;
  }();
  return all;
}

std::string_view rawValue(MorphletExpression e) {
  return kNames.at(size_t(e));
}

std::optional<MorphletExpression> expressionFromRaw(std::string_view raw) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == raw) return MorphletExpression(i);
  return std::nullopt;
}

const MorphletPose& pose(MorphletExpression e) {
  return kPoses.at(size_t(e));
}

std::optional<MorphletTint> tint(MorphletExpression e) {
  switch (e) {
    case MorphletExpression::mad:
      return MorphletColor::hot;
    case MorphletExpression::love:
      return MorphletColor::rose;
    case MorphletExpression::shy:
      return MorphletColor::blush;
    case MorphletExpression::sick:
      return MorphletColor::bile;
    default:
      return std::nullopt;
  }
}

MorphletPalette applyingTint(MorphletExpression e, const MorphletPalette& palette) {
  const auto t = tint(e);
  if (!t) return palette;
  const auto [head, eye] = MorphletColor::tinted(palette.head, palette.eye, *t);
  const double w = pose(e).heat;
  return {palette.background, MorphletColor::mixHex(palette.head, head, w),
          MorphletColor::mixHex(palette.eye, eye, w)};
}

}  // namespace morphlet
