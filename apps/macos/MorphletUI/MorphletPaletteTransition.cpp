#include "MorphletUI/MorphletPaletteTransition.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "MorphletCore/MorphletMotion.h"

namespace morphlet {
namespace {

std::string_view withoutHash(std::string_view s) {
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return s;
}

}  // namespace

MorphletPalette MorphletPaletteTransition::palette(double t) const {
  if (!(duration > 0)) return to;
  double q = (t - startedAt) / duration;
  q = q > 0 ? std::min(q, 1.0) : 0;  // NaN too
  double e = q;
  if (q != 0 && q != 1)
    e = duration > 0.3 ? MorphletMotion::timingCurve(0.42, 0, 0.58, 1, q)
                       : MorphletMotion::timingCurve(0.45, 0.05, 0.5, 1, q);
  return {mixHex(from.background, to.background, e), mixHex(from.head, to.head, e),
          mixHex(from.eye, to.eye, e)};
}

void MorphletPaletteTransition::hash(Hasher& h) const {
  from.hash(h);
  to.hash(h);
  h.add(startedAt);
  h.add(duration);
}

void MorphletPointerInteraction::hash(Hasher& h) const {
  h.add(supportsHover);
  h.add(isHovered);
  h.add(gaze.has_value());
  if (gaze) gaze->hash(h);
}

std::optional<MorphletChannels> hexChannels(std::string_view text) {
  text = withoutHash(text);
  if (text.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : text) {
    const int d = hexDigitValue(ch);
    if (d < 0) return std::nullopt;
    v = v * 16 + std::uint32_t(d);
  }
  return MorphletChannels{int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
}

std::string mixHex(std::string_view a, std::string_view b, double progress) {
  const auto ca = hexChannels(a), cb = hexChannels(b);
  if (!ca || !cb) return std::string(progress < 0.5 ? a : b);
  const double u = progress > 0 ? std::min(progress, 1.0) : 0;
  auto channel = [u](int x, int y) { return int(std::round(x + (y - x) * u)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel(ca->red, cb->red),
                channel(ca->green, cb->green), channel(ca->blue, cb->blue));
  return buf;
}

kestro::ui::Color colorFromHex(std::string_view text) {
  text = withoutHash(text);
  std::uint64_t v = 0;
  bool ok = !text.empty();
  for (char ch : text) {
    const int d = hexDigitValue(ch);
    if (d < 0 || v > (UINT64_MAX >> 4)) {
      ok = false;
      break;
    }
    v = v * 16 + std::uint64_t(d);
  }
  if (!ok) v = 0;
  return kestro::ui::Color::rgb8(int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff));
}

MorphletPoint gazeTarget(MorphletPoint p, double w, double h, double reach) {
  if (!(w > 0 && h > 0)) return MorphletPoint::zero;
  auto axis = [reach](double x, double size) { return std::clamp(2 * x / size - 1, -1.0, 1.0) * reach; };
  return {axis(p.x, w), axis(p.y, h)};
}

}  // namespace morphlet
