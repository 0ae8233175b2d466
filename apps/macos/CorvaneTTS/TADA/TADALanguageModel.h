#pragma once

// The TADA language model (a Llama decoder over assembled input embeddings), the diffusion head
// that predicts a flow velocity from the model's state, and the flow sampler between them.

#include <optional>
#include <utility>
#include <vector>

#include "CorvaneTTS/TADA/TADAConfiguration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// One entry per layer: the layer's keys and values [B, kvHeads, S, D], absent before it ran.
using TADALayerCache = std::vector<std::optional<std::pair<tensor::Array, tensor::Array>>>;

/// The cache's arrays in layer order, keys before values, absent entries skipped.
std::vector<tensor::Array> cacheArrays(const TADALayerCache& cache);

/// The rescaled rotary periods p_i (angle n / p_i) of llama3 frequency scaling, D/2 values.
std::vector<float> tadaRotaryPeriods(const TADAConfiguration& configuration);

class TADAMLP : public tensor::nn::Module {
 public:
  TADAMLP(int width, int inner);
  /// down(SiLU(gate(x)) · up(x)).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gate, up, down;
};

class TADAAttention : public tensor::nn::Module {
 public:
  explicit TADAAttention(const TADAConfiguration& configuration);
  /// x [B, L, H]; appends this call's keys and values to `entry`.
  tensor::Array operator()(const tensor::Array& x,
                           std::optional<std::pair<tensor::Array, tensor::Array>>& entry);

  tensor::nn::Child<tensor::nn::Linear> q, k, v, out;
  TADAConfiguration c;
  std::optional<tensor::Array> _frequencies;
};

class TADALayer : public tensor::nn::Module {
 public:
  explicit TADALayer(const TADAConfiguration& configuration);
  tensor::Array operator()(const tensor::Array& x,
                           std::optional<std::pair<tensor::Array, tensor::Array>>& entry);

  tensor::nn::Child<TADAAttention> attention;
  tensor::nn::Child<TADAMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputNorm, postNorm;
};

class TADALlama : public tensor::nn::Module {
 public:
  explicit TADALlama(const TADAConfiguration& configuration);
  /// Input embeddings [B, L, H] -> normalised states [B, L, H]; the cache needs one entry per
  /// layer and grows by L positions.
  tensor::Array operator()(const tensor::Array& inputEmbeddings, TADALayerCache& cache);
  /// A cache with one absent entry per layer.
  TADALayerCache makeCache() const { return TADALayerCache(layers.size()); }

  tensor::nn::Child<tensor::nn::Embedding> embeddings;
  tensor::nn::List<TADALayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

class TADATimeEmbedder : public tensor::nn::Module {
 public:
  explicit TADATimeEmbedder(int width);
  /// Times [N] -> [N, width] through 256 sinusoidal channels (cosines first).
  tensor::Array operator()(const tensor::Array& t);

  tensor::nn::Child<tensor::nn::Linear> mlp_0, mlp_2;
};

class TADAHeadLayer : public tensor::nn::Module {
 public:
  explicit TADAHeadLayer(const TADAConfiguration& configuration);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& c);

  tensor::nn::Child<TADAMLP> ffn;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> modulation;
};

class TADAFinalHead : public tensor::nn::Module {
 public:
  explicit TADAFinalHead(const TADAConfiguration& configuration);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& c);

  tensor::nn::Child<tensor::nn::Linear> linear, modulation;
  float eps;
};

class TADADiffusionHead : public tensor::nn::Module {
 public:
  explicit TADADiffusionHead(const TADAConfiguration& configuration);
  /// Noisy samples x [N, C], flow times t [N], conditioning [N, b] -> velocity [N, C].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& t,
                           const tensor::Array& conditioning);

  tensor::nn::Child<tensor::nn::Linear> noisy, cond;
  tensor::nn::Child<TADATimeEmbedder> time;
  tensor::nn::List<TADAHeadLayer> layers;
  tensor::nn::Child<TADAFinalHead> final;
};

/// The n + 1 flow times of a schedule, from exactly 0 to exactly 1.
std::vector<float> tadaFlowTimes(TADAGenerationOptions::Schedule schedule, int steps);

/// The (acoustic, duration) guidance weights at flow time t under the options' schedule.
std::pair<double, double> tadaGuidanceWeights(const TADAGenerationOptions& options, double t);

/// Integrates the head's velocity from `noise` [1, C] under scheduled classifier-free guidance;
/// condition and negativeCondition hold H values each. `bottleneck` maps them to the head's
/// width when the configuration has one. Checks for cancellation before every step.
tensor::Array tadaSampleFlow(TADADiffusionHead& head, tensor::nn::Linear* bottleneck,
                             const TADAConfiguration& configuration, const tensor::Array& noise,
                             const tensor::Array& condition,
                             const tensor::Array& negativeCondition,
                             const TADAGenerationOptions& options);

}  // namespace corvane
