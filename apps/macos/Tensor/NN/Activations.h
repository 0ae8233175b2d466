#pragma once

// Activation functions and their layer forms. Each computes in x's dtype (constants adopt it).

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// x·(1 + erf(x/√2))/2.
Array gelu(const Array& x);
/// 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))).
Array gelu_approx(const Array& x);
/// x·σ(1.702·x).
Array gelu_fast_approx(const Array& x);
Array silu(const Array& x);
Array relu(const Array& x);
Array relu6(const Array& x);
Array relu_squared(const Array& x);
/// max(slope·x, x).
Array leaky_relu(const Array& x, float negative_slope = 0.01f);
/// x for x > 0, else α(eˣ − 1).
Array elu(const Array& x, float alpha = 1.0f);
Array celu(const Array& x, float alpha = 1.0f);
Array selu(const Array& x);
/// x·tanh(softplus(x)).
Array mish(const Array& x);
/// −softplus(−x).
Array log_sigmoid(const Array& x);
/// max(0, x) + α·min(0, x).
Array prelu(const Array& x, const Array& alpha);
Array hard_swish(const Array& x);
Array hard_tanh(const Array& x, float min_val = -1.0f, float max_val = 1.0f);
Array hard_shrink(const Array& x, float lambda = 0.5f);
Array soft_shrink(const Array& x, float lambda = 0.5f);
Array softsign(const Array& x);
/// a·σ(b) for the two halves a, b of `axis`.
Array glu(const Array& x, int axis = -1);
/// 1 where x > threshold, else 0, in x's dtype.
Array step(const Array& x, float threshold = 0.0f);

/// A layer applying a fixed function.
class Activation : public UnaryLayer {
 public:
  using Fn = Array (*)(const Array&);
  explicit Activation(Fn fn) : fn_(fn) {}
  Array operator()(const Array& x) override { return fn_(x); }

 private:
  Fn fn_;
};

class GELU : public UnaryLayer {
 public:
  /// "precise" and "tanh" both select the tanh approximation, "fast" the sigmoid one.
  enum class Approximation { None, Precise, Tanh, Fast };
  explicit GELU(Approximation approximation = Approximation::None) : approx_(approximation) {}
  Array operator()(const Array& x) override;

 private:
  Approximation approx_;
};

struct ReLU : Activation {
  ReLU() : Activation(relu) {}
};
struct ReLU6 : Activation {
  ReLU6() : Activation(relu6) {}
};
struct SiLU : Activation {
  SiLU() : Activation(silu) {}
};
struct Mish : Activation {
  Mish() : Activation(mish) {}
};
struct Tanh : Activation {
  Tanh();
};
struct Sigmoid : Activation {
  Sigmoid();
};
struct HardSwish : Activation {
  HardSwish() : Activation(hard_swish) {}
};
struct Softsign : Activation {
  Softsign() : Activation(softsign) {}
};
struct SELU : Activation {
  SELU() : Activation(selu) {}
};
struct LogSigmoid : Activation {
  LogSigmoid() : Activation(log_sigmoid) {}
};

class LeakyReLU : public UnaryLayer {
 public:
  explicit LeakyReLU(float negative_slope = 0.01f) : slope_(negative_slope) {}
  Array operator()(const Array& x) override { return leaky_relu(x, slope_); }

 private:
  float slope_;
};

class ELU : public UnaryLayer {
 public:
  explicit ELU(float alpha = 1.0f) : alpha_(alpha) {}
  Array operator()(const Array& x) override { return elu(x, alpha_); }

 private:
  float alpha_;
};

class GLU : public UnaryLayer {
 public:
  explicit GLU(int axis = -1) : axis_(axis) {}
  Array operator()(const Array& x) override { return glu(x, axis_); }

 private:
  int axis_;
};

/// Learned slope `weight` [count] (0.25 each) for the negative part.
class PReLU : public UnaryLayer {
 public:
  explicit PReLU(int count = 1, float init = 0.25f);
  Array operator()(const Array& x) override { return prelu(x, weight); }
  Array weight;
};

}  // namespace tensor::nn
