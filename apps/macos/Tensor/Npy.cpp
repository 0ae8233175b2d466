#include "Tensor/Npy.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "Tensor/OpsCreation.h"
#include "Tensor/OpsShape.h"

namespace tensor {

NpyError::NpyError(Kind kind, std::string detail)
    : std::runtime_error((kind == Kind::malformed ? "[load_npy] " : "[load_npy] unsupported dtype ") + detail),
      kind_(kind),
      detail_(std::move(detail)) {}

namespace {

static_assert(std::endian::native == std::endian::little,
              "NPY payloads are kept in the machine's order, assumed little-endian");

[[noreturn]] void fail(std::string message) {
  throw NpyError(NpyError::Kind::malformed, std::move(message));
}

struct TypeCode {
  std::string_view code;
  Dtype dtype;
};

constexpr TypeCode kTypeCodes[] = {
    {"b1", Dtype::Bool},    {"i1", Dtype::Int8},    {"i2", Dtype::Int16},   {"i4", Dtype::Int32},
    {"i8", Dtype::Int64},   {"u1", Dtype::UInt8},   {"u2", Dtype::UInt16},  {"u4", Dtype::UInt32},
    {"u8", Dtype::UInt64},  {"f2", Dtype::Float16}, {"f4", Dtype::Float32}, {"f8", Dtype::Float64},
    {"c8", Dtype::Complex64},
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isQuote(char c) {
  return c == '\'' || c == '"';
}

bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string latin1ToUTF8(const uint8_t* bytes, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Finds `'key'<ws>:<ws>` (either quote on each side) and returns the position after it; a
// key whose value does not match is skipped, as a regular expression search would.
template <class ValueMatcher>
std::optional<std::string> findValue(std::string_view text, std::string_view key,
                                     ValueMatcher matchValue) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isQuote(text[i])) continue;
    std::size_t p = i + 1;
    if (text.substr(p, key.size()) != key) continue;
    p += key.size();
    if (p >= text.size() || !isQuote(text[p])) continue;
    ++p;
    while (p < text.size() && isSpace(text[p])) ++p;
    if (p >= text.size() || text[p] != ':') continue;
    ++p;
    while (p < text.size() && isSpace(text[p])) ++p;
    if (auto value = matchValue(text.substr(p))) return value;
  }
  return std::nullopt;
}

std::optional<std::string> quotedValue(std::string_view rest) {
  if (rest.empty() || !isQuote(rest[0])) return std::nullopt;
  std::size_t end = 1;
  while (end < rest.size() && !isQuote(rest[end])) ++end;
  if (end == 1 || end >= rest.size()) return std::nullopt;
  return std::string(rest.substr(1, end - 1));
}

std::optional<std::string> booleanValue(std::string_view rest) {
  if (rest.substr(0, 4) == "True") return std::string("True");
  if (rest.substr(0, 5) == "False") return std::string("False");
  return std::nullopt;
}

std::optional<std::string> tupleValue(std::string_view rest) {
  if (rest.empty() || rest[0] != '(') return std::nullopt;
  const std::size_t close = rest.find(')', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(1, close - 1));
}

std::vector<std::int64_t> parseShape(const std::string& text) {
  std::vector<std::int64_t> shape;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string_view piece(text.data() + start, comma - start);
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (piece.front() == '+') piece.remove_prefix(1);
      if (piece.empty() || piece.size() > 10) fail("invalid NPY shape");
      std::int64_t value = 0;
      for (char c : piece) {
        if (c < '0' || c > '9') fail("invalid NPY shape");
        value = value * 10 + (c - '0');
      }
      if (value > 2147483647) fail("invalid NPY shape");
      shape.push_back(value);
    }
    start = comma + 1;
  }
  return shape;
}

void reverseUnits(std::vector<uint8_t>& data, std::size_t unit) {
  if (unit <= 1) return;
  for (std::size_t i = 0; i + unit <= data.size(); i += unit) {
    std::reverse(data.begin() + i, data.begin() + i + unit);
  }
}

std::uint64_t readLE(const uint8_t* bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[offset + i];
  return value;
}

}  // namespace

NpyContents parse_npy(const uint8_t* npy, size_t size) try {
  static constexpr std::uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (size < 10) fail("truncated data");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), npy)) fail("invalid NPY signature");
  const std::uint8_t major = npy[6];
  const std::uint8_t minor = npy[7];
  if (major < 1 || major > 3 || minor != 0) fail("unsupported NPY version");

  const std::size_t lengthWidth = major == 1 ? 2 : 4;
  if (size < 8 + lengthWidth) fail("truncated data");
  const std::uint64_t headerLength = readLE(npy, 8, static_cast<int>(lengthWidth));
  const std::size_t headerStart = 8 + lengthWidth;
  if (headerLength > size - headerStart) fail("truncated data");
  if (headerLength > kNpyMaxHeaderBytes) fail("NPY header too long");
  const uint8_t* headerBytes = npy + headerStart;
  std::string header;
  if (major == 3) {
    header.assign(headerBytes, headerBytes + headerLength);
    if (!isValidUTF8(header)) fail("invalid NPY header text");
  } else {
    header = latin1ToUTF8(headerBytes, static_cast<size_t>(headerLength));
  }

  const auto descr = findValue(header, "descr", quotedValue);
  const auto fortran = findValue(header, "fortran_order", booleanValue);
  const auto shapeText = findValue(header, "shape", tupleValue);
  if (!descr || !fortran || !shapeText) fail("invalid NPY header");

  NpyContents array;
  array.shape = parseShape(*shapeText);

  std::string_view code = *descr;
  const char order = code.empty() ? '\0' : code.front();
  const bool hasOrder = order == '<' || order == '>' || order == '=' || order == '|';
  if (hasOrder) code.remove_prefix(1);
  const auto* match = std::find_if(std::begin(kTypeCodes), std::end(kTypeCodes),
                                   [&](const TypeCode& t) { return t.code == code; });
  if (match == std::end(kTypeCodes)) throw NpyError(NpyError::Kind::unsupportedDtype, *descr);
  array.dtype = match->dtype;

  std::int64_t count = 1;
  for (auto d : array.shape) {
    if (__builtin_mul_overflow(count, d, &count)) fail("NPY shape overflows");
  }
  const auto element = static_cast<std::int64_t>(size_of(array.dtype));
  std::int64_t byteCount = 0;
  if (__builtin_mul_overflow(count, element, &byteCount)) fail("NPY byte count overflows");
  const std::size_t payloadStart = headerStart + static_cast<std::size_t>(headerLength);
  if (static_cast<std::uint64_t>(size - payloadStart) != static_cast<std::uint64_t>(byteCount)) {
    fail("NPY payload size mismatch");
  }

  array.fortran_order = *fortran == "True" && array.shape.size() >= 2;
  if (count == 0) return array;
  array.data.assign(npy + payloadStart, npy + size);
  if (hasOrder && order == '>') {
    // Complex values swap each float half on its own.
    reverseUnits(array.data, array.dtype == Dtype::Complex64 ? 4 : static_cast<size_t>(element));
  }
  return array;
} catch (const std::bad_alloc&) {
  fail("not enough memory to read the NPY array");
}

Array npy_to_array(Dtype dtype, const std::vector<int64_t>& shape, bool fortran_order, const uint8_t* data,
                   size_t size) {
  Shape dims;
  for (int64_t d : shape) {
    if (d > std::numeric_limits<int>::max()) fail("NPY shape overflows");
    dims.push_back(static_cast<int>(d));
  }
  if (size == 0) return zeros(dims, dtype);
  if (fortran_order) {
    // Column-major payload: read it as the reversed shape, then reverse the axes.
    Shape reversed(dims.rbegin(), dims.rend());
    return transpose(Array::from_bytes(data, size, reversed, dtype));
  }
  return Array::from_bytes(data, size, dims, dtype);
}

Array npy_to_array(const NpyContents& contents) {
  return npy_to_array(contents.dtype, contents.shape, contents.fortran_order, contents.data.data(),
                      contents.data.size());
}

Array load_npy_bytes(const uint8_t* data, size_t size) {
  return npy_to_array(parse_npy(data, size));
}

Array load_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("[load_npy] cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("[load_npy] cannot read " + path);
  return load_npy_bytes(bytes.data(), bytes.size());
}

}  // namespace tensor
