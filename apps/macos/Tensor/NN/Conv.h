#pragma once

// Convolution layers over channels-last input, with MLX's weight layouts: the weight is
// [out, kernel..., in/groups] (a torch weight [out, in/groups, k] becomes this by swapping axes
// 1 and 2; a torch transposed weight [in, out, k] by permuting to (1, 2, 0)).

#include <optional>
#include <utility>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// Input [N, L, in] -> [N, Lout, out]; `weight` [out, kernel, in/groups], `bias` [out].
class Conv1d : public UnaryLayer {
 public:
  enum class Bias { Yes, No };
  Conv1d(int in_channels, int out_channels, int kernel_size, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, Bias bias = Bias::Yes);
  Array operator()(const Array& x) override;

  Array weight;
  std::optional<Array> bias;
  int stride, padding, dilation, groups;
};

/// Input [N, H, W, in] -> [N, Hout, Wout, out]; `weight` [out, kh, kw, in/groups].
class Conv2d : public UnaryLayer {
 public:
  enum class Bias { Yes, No };
  using Pair = std::pair<int, int>;
  Conv2d(int in_channels, int out_channels, Pair kernel_size, Pair stride = {1, 1},
         Pair padding = {0, 0}, Pair dilation = {1, 1}, int groups = 1, Bias bias = Bias::Yes);
  Array operator()(const Array& x) override;

  Array weight;
  std::optional<Array> bias;
  Pair stride, padding, dilation;
  int groups;
};

/// Transposed 1-D convolution, input [N, L, in] -> [N, (L−1)·s − 2p + d(K−1) + output_padding
/// + 1, out]; `weight` [out, kernel, in/groups], `bias` [out].
class ConvTransposed1d : public UnaryLayer {
 public:
  enum class Bias { Yes, No };
  ConvTransposed1d(int in_channels, int out_channels, int kernel_size, int stride = 1,
                   int padding = 0, int output_padding = 0, int dilation = 1, int groups = 1,
                   Bias bias = Bias::Yes);
  Array operator()(const Array& x) override;

  Array weight;
  std::optional<Array> bias;
  int stride, padding, output_padding, dilation, groups;
};

}  // namespace tensor::nn
