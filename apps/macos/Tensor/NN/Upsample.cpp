#include "Tensor/NN/Upsample.h"

#include <stdexcept>
#include <string>

#include "Tensor/OpsShape.h"

namespace tensor::nn {

Upsample::Upsample(std::vector<int> scale) : scale_(std::move(scale)) {
  if (scale_.empty()) throw std::invalid_argument("[Upsample] At least one scale factor is needed.");
  for (int s : scale_) {
    if (s < 1) {
      throw std::invalid_argument("[Upsample] Scale factors must be positive integers but got " +
                                  std::to_string(s) + ".");
    }
  }
}

Array Upsample::operator()(const Array& x) {
  const int spatial = x.ndim() - 2;
  if (spatial < 1 || (scale_.size() != 1 && static_cast<int>(scale_.size()) != spatial)) {
    throw std::invalid_argument("[Upsample] Input of shape " + shape_to_string(x.shape()) +
                                " does not match " + std::to_string(scale_.size()) +
                                " scale factors.");
  }
  Array y = x;
  for (int i = 0; i < spatial; ++i) {
    const int s = scale_.size() == 1 ? scale_[0] : scale_[static_cast<size_t>(i)];
    if (s > 1) y = repeat(y, s, i + 1);
  }
  return y;
}

}  // namespace tensor::nn
