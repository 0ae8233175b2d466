#pragma once

// Convolution kernels (Tensor/Conv.h checks the arguments). All arrays are row-contiguous and of
// one dtype, float32 or float64.

#include <algorithm>
#include <array>
#include <memory>

#include "Tensor/Array.h"
#include "Tensor/backend/cpu/Allocator.h"

namespace tensor::cpu {

/// Scratch floats from the buffer cache: a fresh allocation of a few hundred kilobytes at
/// every call would fault its pages in again each time.
class ScratchFloats {
 public:
  explicit ScratchFloats(int64_t n)
      : buf_(allocate_buffer(sizeof(float) * static_cast<size_t>(std::max<int64_t>(n, 1)))) {}
  float* get() const { return static_cast<float*>(buf_.get()); }

 private:
  std::shared_ptr<void> buf_;
};

/// x [N, H, W, Cin], w [Cout, KH, KW, Cin/groups], out [N, Ho, Wo, Cout].
void conv2d(const Array& x, const Array& w, Array& out, std::array<int, 2> stride,
            std::array<int, 2> padding, std::array<int, 2> dilation, int groups);

/// A float32 convolution with one group. The arrays are row-contiguous:
/// x [N, H, W, C], w [Cout, KH, KW, C], out [N, Ho, Wo, Cout].
struct RowConv {
  const float* x;
  const float* w;
  float* out;
  int N, H, W, C, Ho, Wo, Cout, KH, KW;
  int sh, sw, ph, pw, dh, dw;
  // Floats between consecutive output positions and between output rows, when the outputs
  // are every few positions of a larger array (the phases of a transposed convolution); 0
  // means packed. Only the dense kernels take them.
  int64_t out_step = 0, out_row = 0;
  int64_t step() const { return out_step ? out_step : Cout; }
  int64_t row_stride() const { return out_row ? out_row : int64_t{Wo} * step(); }
};

/// Computes a RowConv with register-tiled vector kernels, reading the input windows in place.
void conv_rows_f32(const RowConv& g);

/// The weight transform of minimal filtering F(m, K) over the eight points 0, ±1, ±2, ±1/2 and
/// ∞: m = 9 − K outputs of a K-tap correlation from 8 products, y = AT · ((G · w) ⊙ (BT · d)).
/// The input and output transforms, AT and BT, depend on the points alone and live with the
/// kernel.
struct WinogradTransforms {
  float G[8][8] = {};  // [8][K]
};

/// The transform for 2 ≤ K ≤ 7.
const WinogradTransforms& winograd_transforms(int K);

/// Whether conv_winograd_f32 takes g: one kernel row of 2 to 7 taps at unit stride, with
/// channels and positions enough for the transforms to pay.
bool winograd_suits(const RowConv& g);

/// A RowConv that winograd_suits, computed by minimal filtering: 8 products per m outputs
/// instead of m·K, with an error of a few float32 roundings of the largest term.
void conv_winograd_f32(const RowConv& g);

/// A depthwise RowConv (C groups of one channel, Cout == C, w [C, KH, KW, 1]) with vector
/// kernels; KH is at most 64.
void conv_depthwise_f32(const RowConv& g);

/// x [N, L, Cin], w [Cout, K, Cin/groups], out [N, Lout, Cout] (scatter form).
void conv_transpose1d(const Array& x, const Array& w, Array& out, int stride, int padding,
                      int dilation, int groups);

/// Input or output positions up to which a convolution reads its weights once, as they lie,
/// instead of packing (or widening) a copy of them: one step of a streamed decoder.
inline constexpr int64_t kFewPositions = 8;

/// conv2d with one group, float32 x and out, and a float32, float16 or bfloat16 w read as it
/// lies: for a few output positions, where the weights dominate.
void conv2d_few_positions(const Array& x, const Array& w, Array& out, std::array<int, 2> stride,
                          std::array<int, 2> padding, std::array<int, 2> dilation);

/// conv_transpose1d with one group over a few input positions, float32 x and out, and a
/// float32, float16 or bfloat16 w read as it lies.
void conv_transpose1d_few_positions(const Array& x, const Array& w, Array& out, int stride,
                                    int padding, int dilation);

}  // namespace tensor::cpu
