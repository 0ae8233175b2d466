#pragma once

#include <optional>
#include <utility>

#include "Tensor/Array.h"

namespace corvane {

/// The selective state-space recurrence of a Mamba2 layer over a chunk of steps.
/// x [B, L, H, P], aLog [H], b and c [B, L, G, S], d [H], dt [B, L, H], dtBias [H], optional
/// state [B, H, P, S] (zeros when absent). Head h reads group h / (H / G). Returns the output
/// [B, L, H, P] in x's type and the final state [B, H, P, S] in float32.
struct Mamba2Scan {
  enum class Path {
    kernel,    // one pass in C++ keeping each state row in registers
    fallback,  // the same recurrence composed of array operations, step by step
  };

  static std::pair<tensor::Array, tensor::Array> run(
      const tensor::Array& x, const tensor::Array& aLog, const tensor::Array& b,
      const tensor::Array& c, const tensor::Array& d, const tensor::Array& dt,
      const tensor::Array& dtBias, const std::optional<tensor::Array>& state,
      float minimumTimeStep, float maximumTimeStep, Path path = Path::kernel);
};

}  // namespace corvane
