#pragma once

// Convolutions over channels-last arrays, as cross-correlations (no kernel flip) with symmetric
// zero padding. Operands are promoted to a common floating type; float16/bfloat16 are computed
// in float32 and rounded once.

#include <utility>

#include "Tensor/Array.h"

namespace tensor {

/// input [N, L, Cin], weight [Cout, K, Cin/groups] -> [N, Lout, Cout] with
/// Lout = (L + 2·padding − dilation·(K−1) − 1) / stride + 1. Output channel o reads input
/// group o / (Cout/groups); groups == Cin is depthwise.
Array conv1d(const Array& input, const Array& weight, int stride = 1, int padding = 0,
             int dilation = 1, int groups = 1);

/// input [N, H, W, Cin], weight [Cout, KH, KW, Cin/groups] -> [N, Hout, Wout, Cout]; stride,
/// padding and dilation per (H, W).
Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1},
             int groups = 1);

/// The transpose of conv1d: input [N, L, Cin], weight [Cout, K, Cin/groups] ->
/// [N, (L−1)·stride − 2·padding + dilation·(K−1) + output_padding + 1, Cout], where
/// y[n, i·stride − padding + k·dilation, o] += x[n, i, c] · w[o, k, c] for every i and k, and
/// positions outside the output are dropped.
Array conv_transpose1d(const Array& input, const Array& weight, int stride = 1, int padding = 0,
                       int dilation = 1, int output_padding = 0, int groups = 1);

}  // namespace tensor
