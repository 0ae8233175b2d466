#include "CorvaneCore/Tokenizers/Utf8.h"

namespace corvane::utf8 {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `consumed` set to the length of the
// maximal invalid subpart to replace.
std::size_t sequenceAt(const unsigned char* p, std::size_t n, std::size_t i, char32_t& scalar,
                       std::size_t& consumed) {
  unsigned char b0 = p[i];
  if (b0 < 0x80) {
    scalar = b0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    scalar = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    scalar = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    scalar = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= n || p[j] < lo || p[j] > hi) {
      consumed = j - i;
      return 0;
    }
    scalar = (scalar << 6) | (p[j] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

void decode(std::string_view bytes, std::vector<char32_t>& out) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    char32_t c;
    std::size_t consumed = 0;
    std::size_t len = sequenceAt(p, n, i, c, consumed);
    if (len) {
      out.push_back(c);
      i += len;
    } else {
      out.push_back(kReplacement);
      i += consumed;
    }
  }
}

std::vector<char32_t> decode(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  decode(bytes, out);
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(const char32_t* begin, const char32_t* end) {
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (; begin != end; ++begin) append(out, *begin);
  return out;
}

std::string repaired(std::string_view bytes) {
  if (isValid(bytes)) return std::string(bytes);
  auto scalars = decode(bytes);
  return encode(scalars.data(), scalars.data() + scalars.size());
}

bool isValid(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    char32_t c;
    std::size_t consumed = 0;
    std::size_t len = sequenceAt(p, n, i, c, consumed);
    if (!len) return false;
    i += len;
  }
  return true;
}

bool isHorizontalWhitespace(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace corvane::utf8
