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
  // Groups of this shape, each with its own input, weights and output channels this many
  // floats further on: conv_rows_f32 runs them in one pass, the other kernels take one.
  int groups = 1;
  int64_t x_group = 0, w_group = 0, out_group = 0;
  int64_t step() const { return out_step ? out_step : Cout; }
  int64_t row_stride() const { return out_row ? out_row : int64_t{Wo} * step(); }
};

/// Computes a RowConv with register-tiled vector kernels, reading the input windows in place.
void conv_rows_f32(const RowConv& g);

/// Minimal filtering F(m, K) over P points, the first P − 1 of kWinogradPoints and ∞: m = P + 1 − K
/// outputs of a K-tap correlation from P products, y = AT · ((G · w) ⊙ (BT · d)). The input and
/// output transforms, AT and BT, depend on the points alone and live with the kernel. Every
/// power of these points up to the seventh is exact in float, so BT and AT are.
inline constexpr float kWinogradPoints[7] = {0.0f, 1.0f, -1.0f, 2.0f, -0.5f, -2.0f, 0.5f};

struct WinogradTransforms {
  float G[8][8] = {};  // [P][K]
};

/// The weight transform over P points (4 ≤ P ≤ 8) for 2 ≤ K ≤ P − 1 taps.
const WinogradTransforms& winograd_transforms(int P, int K);

/// How conv_winograd_f32 computes a kernel row: in up to three pieces of consecutive taps, each
/// a minimal filtering over `points`, whose sums add up. points == 0: by the direct kernels.
struct WinogradPlan {
  int points = 0;
  int pieces = 0;
  int taps[3] = {};
};

/// The plan for a K-tap row.
WinogradPlan winograd_plan(int K);

/// Whether conv_winograd_f32 takes g: one kernel row of 2 to 7 taps at unit stride with a plan,
/// with channels and positions enough for the transforms to pay.
bool winograd_suits(const RowConv& g);

/// A RowConv that winograd_suits, computed by minimal filtering: P products per m outputs
/// instead of m·K, within a few times the error of a direct float32 convolution. Outputs whose
/// window lies wholly in the padding are exactly 0.
void conv_winograd_f32(const RowConv& g);

/// A depthwise RowConv (C groups of one channel, Cout == C, w [C, KH, KW, 1]) with vector
/// kernels; KH is at most 64.
void conv_depthwise_f32(const RowConv& g);

/// A float32 depthwise transposed convolution (C groups of one channel each way), row-contiguous:
/// x [N, L, C], w [C, K, 1], out [N, Lout, C].
struct DepthwiseTranspose {
  const float* x;
  const float* w;
  float* out;
  int N, L, C, K, Lout;
  int stride, padding, dilation;
};

/// Computes a DepthwiseTranspose with vector kernels over channels: each output position
/// gathers the taps that land on it, so nothing is scattered or summed twice.
void conv_transpose_depthwise_f32(const DepthwiseTranspose& g);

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
