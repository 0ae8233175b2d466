#pragma once

// Reading single NumPy ".npy" files: the magic "\x93NUMPY", a version byte pair (1.0, 2.0 or
// 3.0), a little-endian header length (2 bytes in version 1, 4 after), a header that is a Python
// dict literal with 'descr', 'fortran_order' and 'shape' (Latin-1 text before version 3, UTF-8
// in it), then the raw elements. The header is bounded as NumPy's own reader bounds it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace tensor {

/// A file that is not an NPY array this framework can hold. `detail()` is the reason ("truncated
/// data", "invalid NPY header", ...) or, for an unsupported element type, the type description.
class NpyError : public std::runtime_error {
 public:
  enum class Kind { malformed, unsupportedDtype };
  NpyError(Kind kind, std::string detail);
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

/// The longest header accepted, NumPy's default limit.
inline constexpr size_t kNpyMaxHeaderBytes = 10000;

/// One parsed NPY file on the host: element type, stored shape, and the payload converted to the
/// machine's byte order but still in the stored element order (column-major when
/// `fortran_order`, which is set only for two or more dimensions).
struct NpyContents {
  Dtype dtype = Dtype::Float32;
  std::vector<int64_t> shape;
  bool fortran_order = false;
  std::vector<uint8_t> data;
};

/// Element types: b1, i1..i8, u1..u8, f2, f4, f8 and c8, in either byte order ('<', '>', '=',
/// '|' or none). Throws NpyError for anything malformed: bad magic or version, a truncated or
/// oversized header, a header without the three keys, a bad shape, a payload whose size does not
/// match the shape.
NpyContents parse_npy(const uint8_t* data, size_t size);

/// The file's array with its stored shape and element type, column-major order honoured.
/// Throws NpyError, and std::runtime_error naming the file when it cannot be read.
Array load_npy(const std::string& path);
Array load_npy_bytes(const uint8_t* data, size_t size);
/// The array of parsed contents; NpyError when a dimension is beyond what arrays index.
Array npy_to_array(const NpyContents& contents);
/// The same from the parts of a parsed payload held elsewhere.
Array npy_to_array(Dtype dtype, const std::vector<int64_t>& shape, bool fortran_order, const uint8_t* data,
                   size_t size);

}  // namespace tensor
