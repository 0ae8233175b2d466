#pragma once

// One Sonark-2 encoder projection kept packed: two 2-bit code planes (base and residual) and two
// float16 magnitudes per output row, multiplied through 2-bit group-128 quantized products.

#include <optional>
#include <vector>

#include "Tensor/NN/Module.h"
#include "Tensor/Quantized.h"

namespace corvane {

class Sonark2PackedLinear : public tensor::nn::UnaryLayer {
 public:
  /// Zero placeholders that loading replaces. Throws Sonark2Error (invalidPackedWeight) unless
  /// both widths are at least 1 and the input width is a multiple of 128.
  Sonark2PackedLinear(int inputDimensions, int outputDimensions, bool bias);

  /// Derives the per-group scales from the loaded row magnitudes; run once after loading.
  void prepareScales();
  /// Throws Sonark2Error (invalidPackedWeight) before prepareScales().
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array base_q;
  tensor::Array residual_q;
  tensor::Array row_lo;
  tensor::Array row_hi;
  std::optional<tensor::Array> bias;
  int inputDimensions;
  int outputDimensions;

 private:
  // Base and residual planes with their derived float32 scales and biases; empty until prepared.
  std::vector<tensor::QuantizedMatrix> planes_;
};

}  // namespace corvane
