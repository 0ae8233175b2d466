#pragma once

// Nearest-neighbour upsampling as a layer.

#include <vector>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// Channels-last input [B, spatial..., C]: each spatial axis i is repeated scale[i] times
/// (integer factors, nearest mode). One factor applies to every spatial axis. No parameters.
class Upsample : public UnaryLayer {
 public:
  explicit Upsample(std::vector<int> scale);
  explicit Upsample(int scale) : Upsample(std::vector<int>{scale}) {}
  Array operator()(const Array& x) override;

 private:
  std::vector<int> scale_;
};

}  // namespace tensor::nn
