#include "MorphletCore/MorphletPath.h"

#include <charconv>
#include <cmath>

namespace morphlet {

using kestro::json::required;

const MorphletPoint MorphletPoint::zero{0, 0};

void MorphletPoint::hash(Hasher& h) const {
  h.add(x);
  h.add(y);
}

Json MorphletPoint::toJson() const {
  return Json{{"x", x}, {"y", y}};
}

MorphletPoint MorphletPoint::decode(const Json& v) {
  return {required<double>(v, "x"), required<double>(v, "y")};
}

std::string svgNumber(double v) {
  double r = std::floor(v * 100 + 0.5) / 100;
  if (r == 0) return "0";
  // to_chars ignores the process locale, so a French numeric locale still gives ".".
  char buf[64];
  const bool whole = r == std::trunc(r);
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, whole ? 0 : 2);
  if (res.ec != std::errc()) return "0";
  std::string s(buf, res.ptr);
  if (!whole) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

namespace {

std::string pair(MorphletPoint p) {
  return svgNumber(p.x) + " " + svgNumber(p.y);
}

constexpr std::string_view kCases[] = {"move",  "line",      "horizontal", "vertical",
                                       "cubic", "quadratic", "close"};

}  // namespace

std::string MorphletPathCommand::svg() const {
  using C = MorphletPathCommand;
  return std::visit(
      Overloaded{[](const C::Move& m) { return "M" + pair(m.to); },
                 [](const C::Line& l) { return "L" + pair(l.to); },
                 [](const C::Horizontal& h) { return "H" + svgNumber(h.to); },
                 [](const C::Vertical& v) { return "V" + svgNumber(v.to); },
                 [](const C::Cubic& c) {
                   return "C" + pair(c.control1) + " " + pair(c.control2) + " " + pair(c.end);
                 },
                 [](const C::Quadratic& q) { return "Q" + pair(q.control) + " " + pair(q.end); },
                 [](const C::Close&) { return std::string("Z"); }},
      value_);
}

void MorphletPathCommand::hash(Hasher& h) const {
  using C = MorphletPathCommand;
  h.add(std::int64_t(value_.index()));
  std::visit(Overloaded{[&](const C::Move& m) { m.to.hash(h); },
                        [&](const C::Line& l) { l.to.hash(h); },
                        [&](const C::Horizontal& x) { h.add(x.to); },
                        [&](const C::Vertical& y) { h.add(y.to); },
                        [&](const C::Cubic& c) {
                          c.control1.hash(h);
                          c.control2.hash(h);
                          c.end.hash(h);
                        },
                        [&](const C::Quadratic& q) {
                          q.control.hash(h);
                          q.end.hash(h);
                        },
                        [&](const C::Close&) {}},
             value_);
}

Json MorphletPathCommand::toJson() const {
  using C = MorphletPathCommand;
  Json inner = std::visit(
      Overloaded{[](const C::Move& m) { return Json{{"to", m.to.toJson()}}; },
                 [](const C::Line& l) { return Json{{"to", l.to.toJson()}}; },
                 [](const C::Horizontal& x) { return Json{{"to", x.to}}; },
                 [](const C::Vertical& y) { return Json{{"to", y.to}}; },
                 [](const C::Cubic& c) {
                   return Json{{"control1", c.control1.toJson()},
                               {"control2", c.control2.toJson()},
                               {"end", c.end.toJson()}};
                 },
                 [](const C::Quadratic& q) {
                   return Json{{"control", q.control.toJson()}, {"end", q.end.toJson()}};
                 },
                 [](const C::Close&) { return Json::object(); }},
      value_);
  Json out = Json::object();
  out[std::string(kCases[value_.index()])] = std::move(inner);
  return out;
}

MorphletPathCommand MorphletPathCommand::decode(const Json& v) {
  std::string_view name = singleCase(
      v, {"move", "line", "horizontal", "vertical", "cubic", "quadratic", "close"});
  const Json& in = caseValue(v, name);
  try {
    if (name == "move") return move(required<MorphletPoint>(in, "to"));
    if (name == "line") return line(required<MorphletPoint>(in, "to"));
    if (name == "horizontal") return horizontal(required<double>(in, "to"));
    if (name == "vertical") return vertical(required<double>(in, "to"));
    if (name == "cubic")
      return cubic(required<MorphletPoint>(in, "control1"), required<MorphletPoint>(in, "control2"),
                   required<MorphletPoint>(in, "end"));
    if (name == "quadratic")
      return quadratic(required<MorphletPoint>(in, "control"), required<MorphletPoint>(in, "end"));
  } catch (const kestro::json::DecodeError& e) {
    throw e.within(name);
  }
  return close();
}

std::string MorphletPath::svg() const {
  std::string out;
  for (const auto& c : commands) out += c.svg();
  return out;
}

void MorphletPath::hash(Hasher& h) const {
  hashAll(h, commands);
}

Json MorphletPath::toJson() const {
  return Json{{"commands", jsonArray(commands)}};
}

MorphletPath MorphletPath::decode(const Json& v) {
  return {required<std::vector<MorphletPathCommand>>(v, "commands")};
}

}  // namespace morphlet
