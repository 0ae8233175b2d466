#include "CorvaneCodecs/Common/CodeRange.h"

#include <stdexcept>
#include <vector>

#include "Tensor/Dtype.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsShape.h"

namespace corvane {

std::optional<CodeOutOfRange> findCodeOutOfRange(const tensor::Array& codes, int64_t size) {
  if (!tensor::is_integral(codes.dtype()) || codes.dtype() == tensor::Dtype::Bool) {
    throw std::invalid_argument("Codes must be integers");
  }
  const std::vector<int64_t> values = tensor::astype(codes, tensor::Dtype::Int64).to_vector<int64_t>();
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] >= size) {
      return CodeOutOfRange{static_cast<int64_t>(i), values[i]};
    }
  }
  return std::nullopt;
}

std::string codeOutOfRangeMessage(int level, const CodeOutOfRange& bad, int64_t size) {
  return "Code " + std::to_string(bad.value) + " at level " + std::to_string(level) +
         ", position " + std::to_string(bad.position) + " is outside the codebook of " +
         std::to_string(size) + " entries";
}

}  // namespace corvane
