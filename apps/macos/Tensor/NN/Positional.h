#pragma once

// Rotary position embedding as a layer.

#include <optional>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// fast::rope over the first `dims` features; positions run along axis −2. No parameters.
class RoPE : public Module {
 public:
  explicit RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f)
      : dims_(dims), traditional_(traditional), base_(base), scale_(scale) {}
  Array operator()(const Array& x, int offset = 0) const;
  Array operator()(const Array& x, const Array& offset) const;

 private:
  int dims_;
  bool traditional_;
  float base_;
  float scale_;
};

}  // namespace tensor::nn
