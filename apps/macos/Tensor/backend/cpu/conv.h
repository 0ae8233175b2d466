#pragma once

// Convolution kernels (Tensor/Conv.h checks the arguments). All arrays are row-contiguous and of
// one dtype, float32 or float64.

#include <array>

#include "Tensor/Array.h"

namespace tensor::cpu {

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
};

/// Computes a RowConv with register-tiled vector kernels, reading the input windows in place.
void conv_rows_f32(const RowConv& g);

/// A depthwise RowConv (C groups of one channel, Cout == C, w [C, KH, KW, 1]) with vector
/// kernels; KH is at most 64.
void conv_depthwise_f32(const RowConv& g);

/// x [N, L, Cin], w [Cout, K, Cin/groups], out [N, Lout, Cout] (scatter form).
void conv_transpose1d(const Array& x, const Array& w, Array& out, int stride, int padding,
                      int dilation, int groups);

}  // namespace tensor::cpu
