#pragma once

// Convolution kernels (Tensor/Conv.h checks the arguments). All arrays are row-contiguous and of
// one dtype, float32 or float64.

#include <array>

#include "Tensor/Array.h"

namespace tensor::cpu {

/// x [N, H, W, Cin], w [Cout, KH, KW, Cin/groups], out [N, Ho, Wo, Cout].
void conv2d(const Array& x, const Array& w, Array& out, std::array<int, 2> stride,
            std::array<int, 2> padding, std::array<int, 2> dilation, int groups);

/// x [N, L, Cin], w [Cout, K, Cin/groups], out [N, Lout, Cout] (scatter form).
void conv_transpose1d(const Array& x, const Array& w, Array& out, int stride, int padding,
                      int dilation, int groups);

}  // namespace tensor::cpu
