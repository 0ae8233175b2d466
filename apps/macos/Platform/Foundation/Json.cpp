#include "Platform/Foundation/Json.h"

namespace kestro::json {

namespace {
std::string describe(const std::string& path, const std::string& reason, bool missing) {
  if (missing) return "missing key \"" + path + "\"";
  if (path.empty()) return reason;
  return "key \"" + path + "\": " + reason;
}
}  // namespace

DecodeError::DecodeError(std::string path, std::string reason, bool missing)
    : std::runtime_error(describe(path, reason, missing)),
      path_(std::move(path)),
      reason_(std::move(reason)),
      missing_(missing) {}

DecodeError DecodeError::within(std::string_view outerKey) const {
  std::string joined(outerKey);
  if (!path_.empty()) {
    if (path_.front() != '[') joined += '.';
    joined += path_;
  }
  return DecodeError(std::move(joined), reason_, missing_);
}

namespace detail {

void typeMismatch(std::string_view expected) {
  throw DecodeError("", "expected " + std::string(expected), false);
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) typeMismatch("object");
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::parse_error& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

std::string compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace kestro::json
