#pragma once

// Group-wise weight quantization in MLX's layouts: affine (scale and bias per group) and the
// floating-point block formats mxfp4, mxfp8 and nvfp4 (a shared scale byte per group).
//
// A matrix w of shape [..., R, K] is quantized along its last axis in groups of `group_size`
// consecutive elements. Each row of the packed matrix is one LSB-first bitstream of uint32 words
// (element j at stream bits [j·bits, (j+1)·bits)), so 3-, 5- and 6-bit values straddle words.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Tensor/Array.h"

namespace tensor {

enum class QuantizationMode : uint8_t { Affine, Mxfp4, Mxfp8, Nvfp4 };
inline constexpr int kQuantizationModeCount = 4;

/// What distinguishes one quantized format from another.
struct QuantizationTraits {
  QuantizationMode mode;
  std::string_view name;        // as checkpoints and configs spell it
  int default_group_size;
  int default_bits;
  bool has_biases;              // affine only
  bool float_codes;             // elements are FP4 E2M1 / FP8 E4M3 codes, scales are uint8
  float max_code_value;         // largest element magnitude (fp modes)
};

const QuantizationTraits& quantization_traits(QuantizationMode mode);
/// "affine", "mxfp4", "mxfp8" or "nvfp4"; anything else throws, naming `op`.
QuantizationMode quantization_mode(std::string_view name, std::string_view op = "quantize");
std::string_view to_string(QuantizationMode mode);

struct QuantizedMatrix {
  Array wq;                     // uint32 [..., R, K·bits/32]
  Array scales;                 // [..., R, K/group]: w's dtype (affine) or uint8
  std::optional<Array> biases;  // affine only, like scales
};

/// Quantizes w (floating, ndim >= 2) along its last axis. Defaults per mode: affine (64, 4),
/// mxfp4 (32, 4), mxfp8 (32, 8), nvfp4 (16, 4). A global scale (float32 scalar) is for nvfp4
/// only: the stored group scales are multiplied by 2688 / global_scale.
QuantizedMatrix quantize(const Array& w, std::optional<int> group_size = std::nullopt,
                         std::optional<int> bits = std::nullopt,
                         QuantizationMode mode = QuantizationMode::Affine,
                         const std::optional<Array>& global_scale = std::nullopt);

/// The inverse: affine w = q·scale + bias in the scales' dtype; fp modes decode(code)·scale,
/// bfloat16 unless `dtype` is given.
Array dequantize(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 QuantizationMode mode = QuantizationMode::Affine,
                 const std::optional<Array>& global_scale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt);

/// x @ dequantize(w)ᵀ when `transpose` (w is [N, K] packed along K), else x @ dequantize(w)
/// (w is [K, N] packed along N, so groups run along the output axis). Leading axes of x and w
/// broadcast when both have more than two; a 2-D w applies to every leading index of x.
/// Accumulates in float32. Result type: promote(x, scales, biases) for affine, x's for the fp
/// modes.
Array quantized_matmul(const Array& x, const Array& wq, const Array& scales,
                       const std::optional<Array>& biases, bool transpose = true,
                       std::optional<int> group_size = std::nullopt,
                       std::optional<int> bits = std::nullopt,
                       QuantizationMode mode = QuantizationMode::Affine);

/// Σ_p x @ dequantize(planes[p])ᵀ for affine matrices of one shape [N, K] packed along K with
/// the same group size and bits (a weight split into code planes, e.g. a base and a residual
/// plane of 2-bit codes). x is read once and each tile of weights is the planes' sum, so it costs
/// one product, not one per plane. Result type: promote(x, every scale and bias); leading axes
/// of x are kept.
Array quantized_matmul_sum(const Array& x, const std::vector<QuantizedMatrix>& planes,
                           int group_size, int bits);

/// Throws std::invalid_argument, naming `op`, unless wq, scales and biases form a packed matrix
/// of the mode with the given settings (the mode's defaults where unset): the checks every
/// quantized product runs, for layers built from checkpoint arrays to run up front. Affine takes
/// group sizes 32, 64 and 128 with 2, 3, 4, 5, 6 or 8 bits; each fp mode its one setting.
/// (dequantize alone unpacks any positive group size.)
void check_quantized(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                     std::optional<int> group_size, std::optional<int> bits,
                     QuantizationMode mode, std::string_view op);

/// FP8 E4M3 ("fn": no infinities, max 448). Encoding rounds to nearest even and saturates to
/// ±448, NaN included; decoding gives ±480 for the NaN codes 0x7F/0xFF.
uint8_t to_fp8_e4m3(float v);
float from_fp8_e4m3(uint8_t code);
/// FP4 E2M1 code (sign in bit 3) to its value.
float from_fp4_e2m1(uint8_t code);

}  // namespace tensor
