#include "CorvaneCore/Attention/RelativeShift.h"

#include "Tensor/Fast.h"

namespace corvane {

tensor::Array relShift(const tensor::Array& x) {
  return tensor::fast::unfused::rel_shift(x);
}

}  // namespace corvane
