#include "CorvaneCore/Archive/NumpyArchive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "CorvaneCore/Archive/NumpyArchiveError.h"
#include "Tensor/Array.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsShape.h"

namespace corvane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "NPY payloads are kept in the machine's order, assumed little-endian");

[[noreturn]] void fail(std::string message) {
  throw NumpyArchiveError::invalidArchive(std::move(message));
}

struct TypeCode {
  std::string_view code;
  NumpyDType dtype;
};

constexpr TypeCode kTypeCodes[] = {
    {"b1", NumpyDType::bool_},     {"i1", NumpyDType::int8},    {"i2", NumpyDType::int16},
    {"i4", NumpyDType::int32},     {"i8", NumpyDType::int64},   {"u1", NumpyDType::uint8},
    {"u2", NumpyDType::uint16},    {"u4", NumpyDType::uint32},  {"u8", NumpyDType::uint64},
    {"f2", NumpyDType::float16},   {"f4", NumpyDType::float32}, {"f8", NumpyDType::float64},
    {"c8", NumpyDType::complex64},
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

std::string latin1ToUTF8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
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

void reverseUnits(Bytes& data, std::size_t unit) {
  if (unit <= 1) return;
  for (std::size_t i = 0; i + unit <= data.size(); i += unit) {
    std::reverse(data.begin() + i, data.begin() + i + unit);
  }
}

std::uint64_t readLE(ByteView bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[offset + i];
  return value;
}

float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1F;
  std::uint32_t mantissa = h & 0x3FF;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float exponent.
    exponent = 113;
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FF) << 13);
  }
  return std::bit_cast<float>(bits);
}

template <class Source>
Source load(const std::uint8_t* p) {
  Source s;
  std::memcpy(&s, p, sizeof s);
  return s;
}

template <class T>
constexpr bool kIsComplex = std::is_same_v<T, std::complex<float>>;

template <class T>
T convertElement(NumpyDType dtype, const std::uint8_t* p) {
  auto real = [](auto v) -> T {
    if constexpr (kIsComplex<T>) {
      return T(static_cast<float>(v), 0.0f);
    } else {
      return static_cast<T>(v);
    }
  };
  switch (dtype) {
    case NumpyDType::bool_:
      return real(*p != 0 ? 1 : 0);
    case NumpyDType::int8:
      return real(load<std::int8_t>(p));
    case NumpyDType::int16:
      return real(load<std::int16_t>(p));
    case NumpyDType::int32:
      return real(load<std::int32_t>(p));
    case NumpyDType::int64:
      return real(load<std::int64_t>(p));
    case NumpyDType::uint8:
      return real(load<std::uint8_t>(p));
    case NumpyDType::uint16:
      return real(load<std::uint16_t>(p));
    case NumpyDType::uint32:
      return real(load<std::uint32_t>(p));
    case NumpyDType::uint64:
      return real(load<std::uint64_t>(p));
    case NumpyDType::float16:
      return real(halfToFloat(load<std::uint16_t>(p)));
    case NumpyDType::float32:
      return real(load<float>(p));
    case NumpyDType::float64:
      return real(load<double>(p));
    case NumpyDType::complex64:
      if constexpr (kIsComplex<T>) {
        return T(load<float>(p), load<float>(p + 4));
      } else {
        throw std::invalid_argument("[NumpyArray::values] complex64 elements need a complex type");
      }
  }
  throw std::invalid_argument("[NumpyArray::values] unknown element type");
}

}  // namespace

std::size_t byteSize(NumpyDType dtype) {
  switch (dtype) {
    case NumpyDType::bool_:
    case NumpyDType::int8:
    case NumpyDType::uint8:
      return 1;
    case NumpyDType::int16:
    case NumpyDType::uint16:
    case NumpyDType::float16:
      return 2;
    case NumpyDType::int32:
    case NumpyDType::uint32:
    case NumpyDType::float32:
      return 4;
    case NumpyDType::int64:
    case NumpyDType::uint64:
    case NumpyDType::float64:
    case NumpyDType::complex64:
      return 8;
  }
  return 1;
}

std::int64_t NumpyArray::elementCount() const {
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  return count;
}

Bytes NumpyArray::rowMajorData() const {
  if (!fortranOrder || shape.size() < 2 || data.empty()) return data;
  const std::size_t element = byteSize(dtype);
  const std::size_t rank = shape.size();
  Bytes out(data.size());
  // Column-major strides, walked with a row-major counter over the logical index.
  std::vector<std::int64_t> strides(rank);
  std::int64_t stride = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    strides[axis] = stride;
    stride *= shape[axis];
  }
  std::vector<std::int64_t> index(rank, 0);
  const std::int64_t count = elementCount();
  for (std::int64_t flat = 0; flat < count; ++flat) {
    std::int64_t source = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) source += index[axis] * strides[axis];
    std::memcpy(out.data() + flat * element, data.data() + source * element, element);
    for (std::size_t axis = rank; axis-- > 0;) {
      if (++index[axis] < shape[axis]) break;
      index[axis] = 0;
    }
  }
  return out;
}

template <class T>
std::vector<T> NumpyArray::values() const {
  const Bytes ordered = rowMajorData();
  const std::size_t element = byteSize(dtype);
  std::vector<T> result;
  result.reserve(ordered.size() / element);
  for (std::size_t offset = 0; offset + element <= ordered.size(); offset += element) {
    result.push_back(convertElement<T>(dtype, ordered.data() + offset));
  }
  return result;
}

template std::vector<bool> NumpyArray::values<bool>() const;
template std::vector<std::int8_t> NumpyArray::values<std::int8_t>() const;
template std::vector<std::int16_t> NumpyArray::values<std::int16_t>() const;
template std::vector<std::int32_t> NumpyArray::values<std::int32_t>() const;
template std::vector<std::int64_t> NumpyArray::values<std::int64_t>() const;
template std::vector<std::uint8_t> NumpyArray::values<std::uint8_t>() const;
template std::vector<std::uint16_t> NumpyArray::values<std::uint16_t>() const;
template std::vector<std::uint32_t> NumpyArray::values<std::uint32_t>() const;
template std::vector<std::uint64_t> NumpyArray::values<std::uint64_t>() const;
template std::vector<float> NumpyArray::values<float>() const;
template std::vector<double> NumpyArray::values<double>() const;
template std::vector<std::complex<float>> NumpyArray::values<std::complex<float>>() const;

NumpyArchive::Arrays NumpyArchive::load(const std::filesystem::path& file) {
  const Bytes bytes = readFileBytes(file);
  return load(ByteView(bytes));
}

NumpyArchive::Arrays NumpyArchive::load(ByteView data, std::uint64_t inflatedLimit) {
  // Every member is read and checksummed before any is parsed.
  auto members = ZipArchive::readEntries(
      data,
      [](std::string_view name) {
        return name.size() >= 4 && name.substr(name.size() - 4) == ".npy";
      },
      inflatedLimit);
  try {
    Arrays arrays;
    // Each member is dropped once parsed, so that the archive is not held twice.
    while (!members.empty()) {
      auto node = members.extract(members.begin());
      const std::string& name = node.key();
      arrays.emplace(name.substr(0, name.size() - 4), parseArray(ByteView(node.mapped())));
    }
    return arrays;
  } catch (const std::bad_alloc&) {
    fail("not enough memory to read the NumPy archive");
  }
}

NumpyArray NumpyArchive::parseArray(ByteView npy) try {
  static constexpr std::uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (npy.size() < 10) fail("truncated data");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), npy.begin())) {
    fail("invalid NPY signature");
  }
  const std::uint8_t major = npy[6];
  const std::uint8_t minor = npy[7];
  if (major < 1 || major > 3 || minor != 0) fail("unsupported NPY version");

  const std::size_t lengthWidth = major == 1 ? 2 : 4;
  if (npy.size() < 8 + lengthWidth) fail("truncated data");
  const std::uint64_t headerLength = readLE(npy, 8, static_cast<int>(lengthWidth));
  const std::size_t headerStart = 8 + lengthWidth;
  if (headerLength > npy.size() - headerStart) fail("truncated data");
  const ByteView headerBytes = npy.subspan(headerStart, static_cast<std::size_t>(headerLength));
  std::string header;
  if (major == 3) {
    header.assign(headerBytes.begin(), headerBytes.end());
    if (!isValidUTF8(header)) fail("invalid NPY header text");
  } else {
    header = latin1ToUTF8(headerBytes);
  }

  const auto descr = findValue(header, "descr", quotedValue);
  const auto fortran = findValue(header, "fortran_order", booleanValue);
  const auto shapeText = findValue(header, "shape", tupleValue);
  if (!descr || !fortran || !shapeText) fail("invalid NPY header");

  NumpyArray array;
  array.shape = parseShape(*shapeText);

  std::string_view code = *descr;
  const char order = code.empty() ? '\0' : code.front();
  const bool hasOrder = order == '<' || order == '>' || order == '=' || order == '|';
  if (hasOrder) code.remove_prefix(1);
  const auto* match = std::find_if(std::begin(kTypeCodes), std::end(kTypeCodes),
                                   [&](const TypeCode& t) { return t.code == code; });
  if (match == std::end(kTypeCodes)) throw NumpyArchiveError::unsupportedDataType(*descr);
  array.dtype = match->dtype;

  std::int64_t count = 1;
  for (auto d : array.shape) {
    if (__builtin_mul_overflow(count, d, &count)) fail("NPY shape overflows");
  }
  std::int64_t byteCount = 0;
  if (__builtin_mul_overflow(count, static_cast<std::int64_t>(byteSize(array.dtype)), &byteCount)) {
    fail("NPY byte count overflows");
  }
  const std::size_t payloadStart = headerStart + static_cast<std::size_t>(headerLength);
  if (static_cast<std::uint64_t>(npy.size() - payloadStart) !=
      static_cast<std::uint64_t>(byteCount)) {
    fail("NPY payload size mismatch");
  }

  array.fortranOrder = *fortran == "True" && array.shape.size() >= 2;
  if (count == 0) return array;
  array.data.assign(npy.begin() + static_cast<std::ptrdiff_t>(payloadStart), npy.end());
  if (hasOrder && order == '>') {
    // Complex values swap each float half on its own.
    reverseUnits(array.data, array.dtype == NumpyDType::complex64 ? 4 : byteSize(array.dtype));
  }
  return array;
} catch (const std::bad_alloc&) {
  fail("not enough memory to read the NPY array");
}

namespace {

tensor::Dtype tensorDtype(NumpyDType dtype) {
  switch (dtype) {
    case NumpyDType::bool_: return tensor::Dtype::Bool;
    case NumpyDType::int8: return tensor::Dtype::Int8;
    case NumpyDType::int16: return tensor::Dtype::Int16;
    case NumpyDType::int32: return tensor::Dtype::Int32;
    case NumpyDType::int64: return tensor::Dtype::Int64;
    case NumpyDType::uint8: return tensor::Dtype::UInt8;
    case NumpyDType::uint16: return tensor::Dtype::UInt16;
    case NumpyDType::uint32: return tensor::Dtype::UInt32;
    case NumpyDType::uint64: return tensor::Dtype::UInt64;
    case NumpyDType::float16: return tensor::Dtype::Float16;
    case NumpyDType::float32: return tensor::Dtype::Float32;
    case NumpyDType::float64: return tensor::Dtype::Float64;
    case NumpyDType::complex64: return tensor::Dtype::Complex64;
  }
  return tensor::Dtype::Float32;
}

}  // namespace

tensor::Array NumpyArray::toArray() const {
  tensor::Shape dims;
  for (std::int64_t d : shape) {
    if (d > std::numeric_limits<int>::max()) throw NumpyArchiveError::invalidArchive("NPY shape overflows");
    dims.push_back(static_cast<int>(d));
  }
  const tensor::Dtype type = tensorDtype(dtype);
  if (elementCount() == 0) return tensor::zeros(dims, type);
  if (fortranOrder) {
    // Column-major payload: read it as the reversed shape, then reverse the axes.
    tensor::Shape reversed(dims.rbegin(), dims.rend());
    return tensor::transpose(tensor::Array::from_bytes(data.data(), data.size(), reversed, type));
  }
  return tensor::Array::from_bytes(data.data(), data.size(), dims, type);
}

NumpyArchive::TensorArrays NumpyArchive::loadArrays(const std::filesystem::path& file) {
  TensorArrays out;
  for (const auto& [name, array] : load(file)) out.emplace(name, array.toArray());
  return out;
}

NumpyArchive::TensorArrays NumpyArchive::loadArrays(ByteView data) {
  TensorArrays out;
  for (const auto& [name, array] : load(data)) out.emplace(name, array.toArray());
  return out;
}

}  // namespace corvane
