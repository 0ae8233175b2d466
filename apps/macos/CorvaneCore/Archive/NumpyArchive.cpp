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
#include "Tensor/Npy.h"

namespace corvane {
namespace {

[[noreturn]] void fail(std::string message) {
  throw NumpyArchiveError::invalidArchive(std::move(message));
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

namespace {

// The element types both readers share, in the order of NumpyDType.
constexpr std::pair<NumpyDType, tensor::Dtype> kDtypes[] = {
    {NumpyDType::bool_, tensor::Dtype::Bool},       {NumpyDType::int8, tensor::Dtype::Int8},
    {NumpyDType::int16, tensor::Dtype::Int16},      {NumpyDType::int32, tensor::Dtype::Int32},
    {NumpyDType::int64, tensor::Dtype::Int64},      {NumpyDType::uint8, tensor::Dtype::UInt8},
    {NumpyDType::uint16, tensor::Dtype::UInt16},    {NumpyDType::uint32, tensor::Dtype::UInt32},
    {NumpyDType::uint64, tensor::Dtype::UInt64},    {NumpyDType::float16, tensor::Dtype::Float16},
    {NumpyDType::float32, tensor::Dtype::Float32},  {NumpyDType::float64, tensor::Dtype::Float64},
    {NumpyDType::complex64, tensor::Dtype::Complex64},
};

tensor::Dtype tensorDtype(NumpyDType dtype) {
  for (const auto& [n, t] : kDtypes)
    if (n == dtype) return t;
  return tensor::Dtype::Float32;
}

NumpyDType numpyDtype(tensor::Dtype dtype) {
  for (const auto& [n, t] : kDtypes)
    if (t == dtype) return n;
  throw NumpyArchiveError::unsupportedDataType(std::string(tensor::dtype_name(dtype)));
}

}  // namespace

NumpyArray NumpyArchive::parseArray(ByteView npy) {
  tensor::NpyContents contents;
  try {
    contents = tensor::parse_npy(npy.data(), npy.size());
  } catch (const tensor::NpyError& e) {
    if (e.kind() == tensor::NpyError::Kind::unsupportedDtype) throw NumpyArchiveError::unsupportedDataType(e.detail());
    fail(e.detail());
  }
  NumpyArray array;
  array.dtype = numpyDtype(contents.dtype);
  array.shape = std::move(contents.shape);
  array.fortranOrder = contents.fortran_order;
  array.data = std::move(contents.data);
  return array;
}

tensor::Array NumpyArray::toArray() const {
  try {
    return tensor::npy_to_array(tensorDtype(dtype), shape, fortranOrder, data.data(), data.size());
  } catch (const tensor::NpyError& e) {
    fail(e.detail());
  }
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
