#include "MorphletCore/MorphletSupport.h"

#include <cstring>

namespace morphlet {

void Hasher::bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    h_ ^= b[i];
    h_ *= 0x100000001b3ull;
  }
}

void Hasher::add(double v) {
  if (v == 0) v = 0;  // both zeros alike
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bytes(&bits, sizeof bits);
}

void Hasher::add(std::int64_t v) {
  bytes(&v, sizeof v);
}

void Hasher::add(std::string_view s) {
  add(std::int64_t(s.size()));
  bytes(s.data(), s.size());
}

int hexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string_view singleCase(const Json& object, std::initializer_list<std::string_view> cases) {
  if (!object.is_object()) kestro::json::detail::typeMismatch("object");
  std::string_view found;
  int count = 0;
  for (std::string_view c : cases) {
    if (object.contains(c)) {
      found = c;
      ++count;
    }
  }
  if (count != 1)
    throw kestro::json::DecodeError("", "Invalid number of keys found, expected one.", false);
  return found;
}

const Json& caseValue(const Json& object, std::string_view name) {
  const Json& v = *object.find(name);
  if (!v.is_object())
    throw kestro::json::DecodeError(std::string(name), "expected object", false);
  return v;
}

}  // namespace morphlet
