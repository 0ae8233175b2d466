#include "Tensor/NN/LSTM.h"

#include <cmath>

#include "Tensor/Linalg.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace tensor::nn {

LSTM::LSTM(int input_size, int hidden_size, Bias bias) : hidden_(hidden_size) {
  float scale = 1.0f / std::sqrt(static_cast<float>(hidden_size));
  Wx = random::deferred_uniform(-scale, scale, {4 * hidden_size, input_size});
  Wh = random::deferred_uniform(-scale, scale, {4 * hidden_size, hidden_size});
  if (bias == Bias::Yes) this->bias = random::deferred_uniform(-scale, scale, {4 * hidden_size});
  register_parameter("Wx", Wx);
  register_parameter("Wh", Wh);
  register_parameter("bias", this->bias);
}

std::pair<Array, Array> LSTM::operator()(const Array& x, const std::optional<Array>& hidden,
                                         const std::optional<Array>& cell) {
  if (x.ndim() < 2) {
    throw std::invalid_argument("[LSTM] Input must have a time axis, got shape " +
                                shape_to_string(x.shape()) + ".");
  }
  // The input projection of every step at once.
  Array xp = bias ? addmm(*bias, x, swapaxes(Wx, -1, -2)) : matmul(x, swapaxes(Wx, -1, -2));
  Array WhT = swapaxes(Wh, -1, -2);
  std::optional<Array> h = hidden;
  std::optional<Array> c = cell;
  std::vector<Array> hs, cs;
  int steps = x.shape(-2);
  for (int t = 0; t < steps; ++t) {
    Array z = take(xp, t, -2);
    if (h) z = z + matmul(*h, WhT);
    auto gates = split(z, 4, -1);
    Array i = sigmoid(gates[0]);
    Array f = sigmoid(gates[1]);
    Array g = tanh(gates[2]);
    Array o = sigmoid(gates[3]);
    c = c ? f * *c + i * g : i * g;
    h = o * tanh(*c);
    hs.push_back(*h);
    cs.push_back(*c);
  }
  return {stack(hs, -2), stack(cs, -2)};
}

}  // namespace tensor::nn
