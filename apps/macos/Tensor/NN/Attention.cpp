#include "Tensor/NN/Attention.h"

#include <stdexcept>
#include <string>

#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace tensor::nn {

Array create_additive_causal_mask(int n, int offset, Dtype dtype, std::optional<double> fill) {
  if (n < 0 || offset < 0) {
    throw std::invalid_argument("create_additive_causal_mask: negative size " + std::to_string(n) +
                                " or offset " + std::to_string(offset));
  }
  Array rows = arange(offset, offset + n);
  Array keys = arange(0, offset + n);
  Array above = reshape(rows, {n, 1}) < reshape(keys, {1, offset + n});
  return where(above, Array(fill.value_or(-1e9), dtype), zeros({}, dtype));
}

}  // namespace tensor::nn
