#include "MorphletCore/MorphletColor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace morphlet {

using kestro::json::required;

namespace {

constexpr double kDegrees = M_PI / 180;

struct Linear {
  double r, g, b;
};

Linear oklchToLinear(double L, double c, double h) {
  const double a = c * std::cos(h * kDegrees), b = c * std::sin(h * kDegrees);
  double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
  double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
  double s_ = L - 0.0894841775 * a - 1.2914855480 * b;
  const double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
          -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
          -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

bool inGamut(const Linear& x) {
  auto ok = [](double v) { return v >= -0.0001 && v <= 1.0001; };
  return ok(x.r) && ok(x.g) && ok(x.b);
}

double clamp01(double v) {
  if (!(v > 0)) return 0;  // NaN too
  return v < 1 ? v : 1;
}

Linear gamutMapped(const MorphletOKLCH& c) {
  Linear x = oklchToLinear(c.l, c.c, c.h);
  if (!inGamut(x)) {
    double lo = 0, hi = c.c;
    for (int i = 0; i < 12; ++i) {
      const double mid = (lo + hi) * 0.5;
      (inGamut(oklchToLinear(c.l, mid, c.h)) ? lo : hi) = mid;
    }
    x = oklchToLinear(c.l, lo, c.h);
  }
  return {clamp01(x.r), clamp01(x.g), clamp01(x.b)};
}

double luminance(const MorphletOKLCH& c) {
  Linear x = gamutMapped(c);
  return 0.2126 * x.r + 0.7152 * x.g + 0.0722 * x.b;
}

int encode8(double linear) {
  const double e = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return int(std::round(e * 255));  // std::round: halves away from zero
}

double decode8(unsigned v) {
  const double x = v / 255.0;
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

std::string hexText(int r, int g, int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r & 0xff, g & 0xff, b & 0xff);
  return buf;
}

// An optional plus sign and one or more hex digits, at most 32 bits; anything else is 0.
std::uint32_t readHex32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    const int d = hexDigitValue(ch);
    if (d < 0) return 0;
    v = v * 16 + std::uint64_t(d);
    if (v > 0xffffffffull) return 0;
  }
  return std::uint32_t(v);
}

MorphletOKLCH withLightness(const MorphletOKLCH& c, double l) {
  return {l, c.c, c.h};
}

MorphletOKLCH roundTrip(const MorphletOKLCH& c) {
  return MorphletColor::fromHex(MorphletColor::toHex(c));
}

}  // namespace

// Records ------------------------------------------------------------------------------------

void MorphletOKLCH::hash(Hasher& hasher) const {
  hasher.add(l);
  hasher.add(c);
  hasher.add(h);
}
Json MorphletOKLCH::toJson() const {
  return Json{{"l", l}, {"c", c}, {"h", h}};
}
MorphletOKLCH MorphletOKLCH::decode(const Json& v) {
  return {required<double>(v, "l"), required<double>(v, "c"), required<double>(v, "h")};
}

void MorphletPalette::hash(Hasher& h) const {
  h.add(background);
  h.add(head);
  h.add(eye);
}
Json MorphletPalette::toJson() const {
  return Json{{"background", background}, {"head", head}, {"eye", eye}};
}
MorphletPalette MorphletPalette::decode(const Json& v) {
  return {required<std::string>(v, "background"), required<std::string>(v, "head"),
          required<std::string>(v, "eye")};
}

void MorphletColorRamp::hash(Hasher& h) const {
  background.hash(h);
  head.hash(h);
  eye.hash(h);
}
Json MorphletColorRamp::toJson() const {
  return Json{{"background", background.toJson()}, {"head", head.toJson()}, {"eye", eye.toJson()}};
}
MorphletColorRamp MorphletColorRamp::decode(const Json& v) {
  return {required<MorphletOKLCH>(v, "background"), required<MorphletOKLCH>(v, "head"),
          required<MorphletOKLCH>(v, "eye")};
}

void MorphletTint::hash(Hasher& hasher) const {
  for (double x : {h, l, pull, c}) hasher.add(x);
}
Json MorphletTint::toJson() const {
  return Json{{"h", h}, {"l", l}, {"pull", pull}, {"c", c}};
}
MorphletTint MorphletTint::decode(const Json& v) {
  return {required<double>(v, "h"), required<double>(v, "l"), required<double>(v, "pull"),
          required<double>(v, "c")};
}

// Named values -------------------------------------------------------------------------------

const MorphletTint MorphletColor::hot{27, 0.58, 0.6, 0.18};
const MorphletTint MorphletColor::rose{358, 0.72, 0.55, 0.16};
const MorphletTint MorphletColor::blush{12, 0.84, 0.4, 0.1};
const MorphletTint MorphletColor::bile{142, 0.66, 0.6, 0.13};
const MorphletTint& MorphletColor::HOT = MorphletColor::hot;
const MorphletTint& MorphletColor::ROSE = MorphletColor::rose;
const MorphletTint& MorphletColor::BLUSH = MorphletColor::blush;
const MorphletTint& MorphletColor::BILE = MorphletColor::bile;
const MorphletOKLCH MorphletColor::darkSurface{0.145, 0, 0};

const std::vector<std::pair<std::string_view, MorphletTint>>& MorphletColor::tints() {
  static const std::vector<std::pair<std::string_view, MorphletTint>> all = {
      {"hot", hot}, {"rose", rose}, {"blush", blush}, {"bile", bile}};
  return all;
}

const std::vector<MorphletColor::Floor>& MorphletColor::floors() {
  static const std::vector<Floor> all = {{"head", "bg", 1.25}, {"eye", "head", 4.5}};
  return all;
}

const std::vector<MorphletColor::Tone>& MorphletColor::toneTable() {
  static const std::vector<Tone> table = {{0.20, 0.86, 0.085}, {0.36, 0.90, 0.028},
                                          {0.62, 0.73, 0.135}, {0.80, 0.62, 0.165},
                                          {0.93, 0.87, 0.160}, {1.00, 0.34, 0.035}};
  return table;
}

// Operations ---------------------------------------------------------------------------------

std::tuple<double, double, double> MorphletColor::linearSRGB(const MorphletOKLCH& c) {
  Linear x = gamutMapped(c);
  return {x.r, x.g, x.b};
}

double MorphletColor::contrast(const MorphletOKLCH& a, const MorphletOKLCH& b) {
  const double ya = luminance(a), yb = luminance(b);
  return (std::max(ya, yb) + 0.05) / (std::min(ya, yb) + 0.05);
}

MorphletOKLCH MorphletColor::ensureContrast(const MorphletOKLCH& fg, const MorphletOKLCH& bg,
                                            double min) {
  if (contrast(fg, bg) >= min) return fg;
  const double first = bg.l <= fg.l ? 1 : -1;
  for (double direction : {first, -first}) {
    double L = fg.l;
    for (int i = 0; i < 60; ++i) {
      L = std::clamp(L + 0.02 * direction, 0.0, 1.0);
      MorphletOKLCH candidate = withLightness(fg, L);
      if (contrast(candidate, bg) >= min) return candidate;
      if (L == 0 || L == 1) break;
    }
  }
  MorphletOKLCH white{1, 0, fg.h}, black{0, 0, fg.h};
  return contrast(white, bg) > contrast(black, bg) ? white : black;
}

std::string MorphletColor::toHex(const MorphletOKLCH& c) {
  Linear x = gamutMapped(c);
  return hexText(encode8(x.r), encode8(x.g), encode8(x.b));
}

MorphletOKLCH MorphletColor::fromHex(std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  const std::uint32_t v = readHex32(hex);
  const double R = decode8((v >> 16) & 0xff), G = decode8((v >> 8) & 0xff), B = decode8(v & 0xff);
  const double l = 0.4122214708 * R + 0.5363325363 * G + 0.0514459929 * B;
  const double m = 0.2119034982 * R + 0.6806995451 * G + 0.1073969566 * B;
  const double s = 0.0883024619 * R + 0.2817188376 * G + 0.6299787005 * B;
  const double l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
  const double L = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
  const double a = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
  const double b = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
  return {L, std::hypot(a, b), std::atan2(b, a) / kDegrees};
}

MorphletOKLCH MorphletColor::mix(const MorphletOKLCH& from, const MorphletOKLCH& to, double t) {
  const double L = from.l + (to.l - from.l) * t;
  const double x1 = from.c * std::cos(from.h * kDegrees), y1 = from.c * std::sin(from.h * kDegrees);
  const double x2 = to.c * std::cos(to.h * kDegrees), y2 = to.c * std::sin(to.h * kDegrees);
  const double x = x1 + t * (x2 - x1), y = y1 + t * (y2 - y1);
  return {L, std::hypot(x, y), std::atan2(y, x) / kDegrees};
}

std::string MorphletColor::mixHex(std::string_view from, std::string_view to, double t) {
  return toHex(mix(fromHex(from), fromHex(to), t));
}

std::pair<std::string, std::string> MorphletColor::tinted(std::string_view head,
                                                          std::string_view eye,
                                                          const MorphletTint& tint) {
  const MorphletOKLCH H = fromHex(head), E = fromHex(eye);
  const MorphletOKLCH newHead = ensureContrast(
      {H.l + tint.pull * (tint.l - H.l), std::max(H.c, tint.c), tint.h}, darkSurface, surfaceFloor);
  const std::string headHex = toHex(newHead);
  const MorphletOKLCH newEye = ensureContrast(E, newHead, tintFloor);
  const double step = newHead.l <= newEye.l ? 0.02 : -0.02;
  double Lc = newEye.l;
  for (int candidate = 1;; ++candidate) {
    const std::string eyeHex = toHex(withLightness(newEye, Lc));
    double worst = INFINITY;
    for (int j = 0; j <= 10; ++j) {
      const double t = j / 10.0;
      const MorphletOKLCH e = roundTrip(mix(E, fromHex(eyeHex), t));
      const MorphletOKLCH h = roundTrip(mix(H, fromHex(headHex), t));
      worst = std::min(worst, contrast(e, h));
    }
    if (worst >= tintFloor) return {headHex, eyeHex};
    const double Ln = std::clamp(Lc + step, 0.0, 1.0);
    if (Ln == Lc) return {headHex, eyeHex};
    if (candidate == 40) return {headHex, toHex(withLightness(newEye, Ln))};
    Lc = Ln;
  }
}

MorphletColorRamp MorphletColor::ramp(double hue, bool enforce, double tone) {
  double l = 0.86, c = 0.085;
  for (const Tone& row : toneTable()) {
    if (row.edge > tone) {
      l = row.l;
      c = row.c;
      break;
    }
  }
  MorphletOKLCH head = ensureContrast({l, c, hue}, darkSurface, surfaceFloor);
  MorphletOKLCH eye = head.l >= 0.5 ? MorphletOKLCH{0.17, 0.02, hue} : MorphletOKLCH{0.97, 0.012, hue};
  const MorphletOKLCH background{0.965, 0.01, hue};
  if (enforce) {
    head = ensureContrast(head, background, 1.25);
    eye = ensureContrast(eye, head, 4.5);
  }
  return {background, head, eye};
}

MorphletPalette MorphletColor::palette(double hue, bool enforce, double tone) {
  const MorphletColorRamp r = ramp(hue, enforce, tone);
  return {toHex(r.background), toHex(r.head), toHex(r.eye)};
}

}  // namespace morphlet
