#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

/// Scalar codec of TurboQuant keys and values: a vector is stored as its norm plus, per
/// coordinate of its rotated unit vector, the index of the nearest level of a Lloyd-Max codebook
/// for the coordinate distribution of a random unit vector. Immutable after construction, so one
/// instance is shared by every cache with the same dimension, width and seed.
///
/// Packed rows: the b-bit index of coordinate d starts at stream bit d*b of ceil(b*dim/32)
/// uint32 words, least significant bit first, continuing into the next word when it crosses one.
class MSECodec {
 public:
  MSECodec(int dim, int bits, std::uint64_t seed);

  /// (x / max(|x|, 1e-8)) @ rotationT over the last axis, and the unclamped norms [...].
  std::pair<tensor::Array, tensor::Array> normalizeAndRotate(const tensor::Array& x) const;

  const int dim;
  const int bits;
  const std::uint64_t seed;
  const tensor::Array codebook;    // float32 [2^bits], ascending
  const tensor::Array boundaries;  // float32 [2^bits - 1], midpoints of the levels
  const bool useWHT;
  const std::optional<tensor::Array> whtSigns;  // float32 [dim] of +-1
  const tensor::Array rotation;                 // float32 [dim, dim], orthogonal
  const tensor::Array rotationT;

  /// The arrays a codec is built from.
  struct Parts;

 private:
  MSECodec(int dim, int bits, std::uint64_t seed, Parts parts);
};

/// Lloyd-Max levels for one coordinate of a uniform random unit vector of `dim` entries.
std::vector<float> lloydMaxCodebook(int dim, int bits);
/// Stores the levels of widths 2, 3 and 4 for `dim` in the process-wide codebook table.
void precomputeCodebooks(int dim);
/// Whether the codebook table holds levels for `dim` (built in for 64, 128 and 256).
bool codebookTableHolds(int dim);
tensor::Array makeCodebook(int dim, int bits);
tensor::Array makeBoundaries(int dim, int bits);

/// +1 where a uniform [0, 1) draw from random key `seed` exceeds 0.5, else -1.
tensor::Array makeWHTSigns(int dim, std::uint64_t seed);
/// Sylvester's Hadamard matrix of order n (a power of two), float32.
tensor::Array hadamardMatrix(int n);
/// Q of the QR decomposition of a standard-normal matrix drawn from key `seed`, with column j
/// multiplied by the sign of R[j][j].
tensor::Array randomOrthogonalMatrix(int dim, std::uint64_t seed);

/// The codec for (dim, bits, seed) from the process-wide codec cache, built on first request.
std::shared_ptr<const MSECodec> sharedMSECodec(int dim, int bits, std::uint64_t seed);

/// Per-coordinate spread of the rotated unit keys [B, H, T, D] relative to their mean spread,
/// clipped to [0.25, 4]; absent for fewer than 32 vectors or when every column is within 10 %.
std::optional<tensor::Array> keyCalibrationScale(const tensor::Array& keys, const MSECodec& codec);

/// TURBO_FLASH_NR0 read once per process: rows per SIMD group of the flash decoding pass 1.
std::optional<int> turboFlashNR0Override();
/// The rule applied to the variable's text: a decimal power of two of at least 1, optional sign.
std::optional<int> parseTurboFlashNR0(const char* text);

}  // namespace corvane
