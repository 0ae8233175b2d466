#include "Tensor/NN/Positional.h"

#include "Tensor/Fast.h"

namespace tensor::nn {

Array RoPE::operator()(const Array& x, int offset) const {
  return fast::rope(x, dims_, traditional_, base_, scale_, offset);
}

Array RoPE::operator()(const Array& x, const Array& offset) const {
  return fast::rope(x, dims_, traditional_, base_, scale_, offset);
}

}  // namespace tensor::nn
