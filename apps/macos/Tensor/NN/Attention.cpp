#include "Tensor/NN/Attention.h"

#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace tensor::nn {

Array create_additive_causal_mask(int n, Dtype dtype, std::optional<double> fill) {
  Array i = arange(0, n);
  Array above = reshape(i, {n, 1}) < reshape(i, {1, n});
  return where(above, Array(fill.value_or(-1e9), dtype), zeros({}, dtype));
}

}  // namespace tensor::nn
