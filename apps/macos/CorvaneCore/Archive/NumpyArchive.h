#pragma once

#include <complex>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CorvaneCore/Archive/ZipArchive.h"
#include "Tensor/Forward.h"

namespace corvane {

/// The element types an NPY file may hold here.
enum class NumpyDType {
  bool_,
  int8,
  int16,
  int32,
  int64,
  uint8,
  uint16,
  uint32,
  uint64,
  float16,
  float32,
  float64,
  complex64,
};

std::size_t byteSize(NumpyDType dtype);

/// One parsed NPY array on the host: the stored shape, and the payload in the machine's byte
/// order, still in the stored element order (column-major when `fortranOrder`).
struct NumpyArray {
  NumpyDType dtype = NumpyDType::float32;
  std::vector<std::int64_t> shape;
  /// Set only when the file says Fortran order and the array has two or more dimensions, the
  /// only case in which the element order differs from row-major.
  bool fortranOrder = false;
  Bytes data;

  std::int64_t elementCount() const;
  /// The payload in row-major element order.
  Bytes rowMajorData() const;

  /// Elements in row-major order converted to T (bool, any integer or floating type, or
  /// std::complex<float>). Complex elements convert to real types only through `values<complex>`;
  /// asking for a real type from complex64 throws std::invalid_argument.
  template <class T>
  std::vector<T> values() const;

  /// The array with the stored shape and element type, column-major order honoured. Throws
  /// NumpyArchiveError when a dimension is beyond what arrays can index.
  tensor::Array toArray() const;
};

/// Reads NumPy ".npz" archives (ZIP archives of ".npy" members) and single ".npy" files.
class NumpyArchive {
 public:
  NumpyArchive() = delete;

  using Arrays = std::map<std::string, NumpyArray>;

  /// Reads the file; a read failure throws std::filesystem::filesystem_error.
  static Arrays load(const std::filesystem::path& file);
  /// Arrays by member name without ".npy"; other members are ignored. Throws NumpyArchiveError,
  /// also when the members would inflate past `inflatedLimit` or memory runs out.
  static Arrays load(ByteView data, std::uint64_t inflatedLimit = ZipArchive::kNoInflatedLimit);
  /// One NPY file. Throws NumpyArchiveError.
  static NumpyArray parseArray(ByteView npy);

  /// The same archives as framework arrays by name.
  using TensorArrays = std::map<std::string, tensor::Array>;
  static TensorArrays loadArrays(const std::filesystem::path& file);
  static TensorArrays loadArrays(ByteView data);
};

}  // namespace corvane
