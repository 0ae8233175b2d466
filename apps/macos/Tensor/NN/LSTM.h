#pragma once

// Recurrent layers in MLX's layout.

#include <optional>
#include <utility>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// `Wx` [4H, in], `Wh` [4H, H] and one `bias` [4H] (from a torch checkpoint: b_ih + b_hh), gate
/// blocks in the order i, f, g, o. Input [..., L, in] with time on axis −2.
class LSTM : public Module {
 public:
  enum class Bias { Yes, No };
  LSTM(int input_size, int hidden_size, Bias bias = Bias::Yes);

  /// Runs every step; returns (all hidden states, all cell states), each [..., L, H]. A missing
  /// initial state behaves as zeros (hidden [..., H], cell [..., H]).
  std::pair<Array, Array> operator()(const Array& x,
                                     const std::optional<Array>& hidden = std::nullopt,
                                     const std::optional<Array>& cell = std::nullopt);

  Array Wx;
  Array Wh;
  std::optional<Array> bias;

 private:
  int hidden_;
};

}  // namespace tensor::nn
