#include "Kestro/Chat/AgentSnapshot.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "Platform/Foundation/Json.h"

namespace kestro {

std::size_t SolveStepHash::operator()(const SolveStep& s) const {
  std::hash<std::string> h;
  std::size_t seed = 0;
  for (const std::string* part : {&s.instruction, &s.work, &s.hint})
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

namespace agent {
namespace {

using Value = json::Value;

struct Invalid : std::runtime_error {
  Invalid() : std::runtime_error("invalid snapshot") {}
};

const Value* member(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Value& requireObject(const Value& v) {
  if (!v.is_object()) throw Invalid();
  return v;
}

std::string str(const Value& v) {
  if (!v.is_string()) throw Invalid();
  return v.get<std::string>();
}
bool boolean(const Value& v) {
  if (!v.is_boolean()) throw Invalid();
  return v.get<bool>();
}
double number(const Value& v) {
  if (!v.is_number()) throw Invalid();
  return v.get<double>();
}
// Like the platform decoder: a whole number, also when written with a zero fraction.
long long integer(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) throw Invalid();
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  throw Invalid();
}

template <class T, class F>
T required(const Value& o, const char* key, F convert) {
  const Value* v = member(o, key);
  if (!v) throw Invalid();
  return convert(*v);
}
template <class T, class F>
std::optional<T> optional(const Value& o, const char* key, F convert) {
  const Value* v = member(o, key);
  if (!v) return std::nullopt;
  return convert(*v);
}
template <class T, class F>
std::vector<T> array(const Value& v, F convert) {
  if (!v.is_array()) throw Invalid();
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(convert(e));
  return out;
}

SolveStep step(const Value& v) {
  requireObject(v);
  return SolveStep{required<std::string>(v, "instruction", str), required<std::string>(v, "work", str),
                   required<std::string>(v, "hint", str)};
}

Message::ToolInput toolInput(const Value& v) {
  requireObject(v);
  Message::ToolInput in;
  in.problem = optional<std::string>(v, "problem", str);
  in.steps = optional<std::vector<SolveStep>>(v, "steps", [](const Value& a) { return array<SolveStep>(a, step); });
  in.step = optional<long long>(v, "step", integer);
  in.correct = optional<bool>(v, "correct", boolean);
  return in;
}

Message::Tool tool(const Value& v) {
  requireObject(v);
  Message::Tool t;
  t.id = optional<std::string>(v, "id", str);
  t.name = required<std::string>(v, "name", str);
  t.status = required<std::string>(v, "status", str);
  t.input = optional<Message::ToolInput>(v, "input", toolInput);
  return t;
}

Message message(const Value& v) {
  requireObject(v);
  Message m;
  m.id = required<std::string>(v, "id", str);
  m.role = required<std::string>(v, "role", str);
  m.text = required<std::string>(v, "text", str);
  m.hasImage = optional<bool>(v, "hasImage", boolean);
  m.tools = optional<std::vector<Message::Tool>>(v, "tools",
                                                 [](const Value& a) { return array<Message::Tool>(a, tool); });
  m.error = optional<std::string>(v, "error", str);
  m.streaming = optional<bool>(v, "streaming", boolean);
  m.at = optional<double>(v, "at", number);
  return m;
}

}  // namespace

std::optional<Snapshot> Snapshot::decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  try {
    const Value& v = requireObject(*parsed);
    Snapshot s;
    s.busy = required<bool>(v, "busy", boolean);
    s.messages = required<std::vector<Message>>(v, "messages", [](const Value& a) { return array<Message>(a, message); });
    return s;
  } catch (const Invalid&) {
    return std::nullopt;
  } catch (const Value::exception&) {
    return std::nullopt;
  }
}

}  // namespace agent
}  // namespace kestro
