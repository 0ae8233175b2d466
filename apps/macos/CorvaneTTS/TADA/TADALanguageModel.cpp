#include "CorvaneTTS/TADA/TADALanguageModel.h"

#include <cmath>

#include "Platform/Foundation/Async.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Bias = nn::Linear::Bias;

std::vector<Array> cacheArrays(const TADALayerCache& cache) {
  std::vector<Array> out;
  for (const auto& entry : cache) {
    if (!entry) continue;
    out.push_back(entry->first);
    out.push_back(entry->second);
  }
  return out;
}

std::vector<float> tadaRotaryPeriods(const TADAConfiguration& c) {
  const TADAConfiguration::RopeScaling& s = *c.ropeScaling;
  const int half = c.headDim / 2;
  std::vector<float> periods(half);
  for (int i = 0; i < half; ++i) {
    float p = std::pow(c.ropeTheta, static_cast<float>(2 * i) / static_cast<float>(c.headDim));
    const float w = p * 6.2831853f;
    if (w > s.originalContext / s.lowFreqFactor) {
      p = p * s.factor;
    } else if (!(w < s.originalContext / s.highFreqFactor)) {
      const float t = (s.originalContext / w - s.lowFreqFactor) /
                      (s.highFreqFactor - s.lowFreqFactor);
      p = p / (t + (1 - t) / s.factor);
    }
    periods[i] = p;
  }
  return periods;
}

TADAMLP::TADAMLP(int width, int inner)
    : gate(width, inner, Bias::No), up(width, inner, Bias::No), down(inner, width, Bias::No) {
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

Array TADAMLP::operator()(const Array& x) {
  return (*down)(nn::silu((*gate)(x)) * (*up)(x));
}

TADAAttention::TADAAttention(const TADAConfiguration& configuration)
    : q(configuration.hiddenSize, configuration.numAttentionHeads * configuration.headDim,
        Bias::No),
      k(configuration.hiddenSize, configuration.numKeyValueHeads * configuration.headDim,
        Bias::No),
      v(configuration.hiddenSize, configuration.numKeyValueHeads * configuration.headDim,
        Bias::No),
      out(configuration.numAttentionHeads * configuration.headDim, configuration.hiddenSize,
          Bias::No),
      c(configuration) {
  register_module("q_proj", q);
  register_module("k_proj", k);
  register_module("v_proj", v);
  register_module("o_proj", out);
  if (c.ropeScaling) _frequencies = Array(tadaRotaryPeriods(c));
}

Array TADAAttention::operator()(const Array& x,
                                std::optional<std::pair<Array, Array>>& entry) {
  const int B = x.shape(0), L = x.shape(1), D = c.headDim;
  const int offset = entry ? entry->first.shape(2) : 0;
  const auto heads = [&](const Array& y, int n) {
    return tensor::transpose(tensor::reshape(y, {B, L, n, D}), {0, 2, 1, 3});
  };
  Array queries = heads((*q)(x), c.numAttentionHeads);
  Array keys = heads((*k)(x), c.numKeyValueHeads);
  Array values = heads((*v)(x), c.numKeyValueHeads);
  const std::optional<float> base =
      _frequencies ? std::nullopt : std::optional<float>(c.ropeTheta);
  queries = tensor::fast::rope(queries, D, false, base, 1.0f, offset, _frequencies);
  keys = tensor::fast::rope(keys, D, false, base, 1.0f, offset, _frequencies);
  if (entry) {
    keys = tensor::concatenate({entry->first, keys}, 2);
    values = tensor::concatenate({entry->second, values}, 2);
  }
  entry = std::make_pair(keys, values);
  const tensor::fast::AttentionMask mask =
      L == 1 ? tensor::fast::AttentionMask() : tensor::fast::AttentionMask::causal();
  Array o = tensor::fast::scaled_dot_product_attention(
      queries, keys, values, 1.0f / std::sqrt(static_cast<float>(D)), mask);
  o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, c.numAttentionHeads * D});
  return (*out)(o);
}

TADALayer::TADALayer(const TADAConfiguration& c)
    : attention(c),
      mlp(c.hiddenSize, c.intermediateSize),
      inputNorm(c.hiddenSize, c.rmsNormEps),
      postNorm(c.hiddenSize, c.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputNorm);
  register_module("post_attention_layernorm", postNorm);
}

Array TADALayer::operator()(const Array& x, std::optional<std::pair<Array, Array>>& entry) {
  const Array h = x + (*attention)((*inputNorm)(x), entry);
  return h + (*mlp)((*postNorm)(h));
}

TADALlama::TADALlama(const TADAConfiguration& c)
    : embeddings(c.vocabSize, c.hiddenSize), norm(c.hiddenSize, c.rmsNormEps) {
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.push_back(nn::make<TADALayer>(c));
  register_module("embed_tokens", embeddings);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array TADALlama::operator()(const Array& inputEmbeddings, TADALayerCache& cache) {
  if (cache.size() < layers.size()) {
    throw std::invalid_argument("[TADALlama] the cache needs one entry per layer");
  }
  Array h = inputEmbeddings;
  for (std::size_t i = 0; i < layers.size(); ++i) h = layers[i](h, cache[i]);
  return (*norm)(h);
}

TADATimeEmbedder::TADATimeEmbedder(int width)
    : mlp_0(256, width, Bias::No), mlp_2(width, width, Bias::No) {
  register_module("mlp_0", mlp_0);
  register_module("mlp_2", mlp_2);
}

Array TADATimeEmbedder::operator()(const Array& t) {
  std::vector<float> f(128);
  for (int i = 0; i < 128; ++i) f[i] = std::exp(-9.2103404f * static_cast<float>(i) / 128.0f);
  const Array a = tensor::expand_dims(tensor::astype(t, Dtype::Float32), 1) *
                  tensor::reshape(Array(f), {1, 128});
  const Array e = tensor::concatenate({tensor::cos(a), tensor::sin(a)}, -1);
  return (*mlp_2)(nn::silu((*mlp_0)(e)));
}

TADAHeadLayer::TADAHeadLayer(const TADAConfiguration& c)
    : ffn(c.headWidth(), c.headFFNWidth()),
      norm(c.headWidth(), c.rmsNormEps),
      modulation(c.headWidth(), 3 * c.headWidth(), Bias::No) {
  register_module("ffn", ffn);
  register_module("norm", norm);
  register_module("adaLN_modulation_linear", modulation);
}

Array TADAHeadLayer::operator()(const Array& x, const Array& c) {
  const std::vector<Array> m = tensor::split((*modulation)(nn::silu(c)), 3, -1);
  const Array y = (*norm)(x) * (Array(1.0f) + m[1]) + m[0];
  return x + m[2] * (*ffn)(y);
}

TADAFinalHead::TADAFinalHead(const TADAConfiguration& c)
    : linear(c.headWidth(), c.flowWidth(), Bias::No),
      modulation(c.headWidth(), 2 * c.headWidth(), Bias::No),
      eps(c.rmsNormEps) {
  register_module("linear", linear);
  register_module("adaLN_modulation_linear", modulation);
}

Array TADAFinalHead::operator()(const Array& x, const Array& c) {
  const std::vector<Array> m = tensor::split((*modulation)(nn::silu(c)), 2, -1);
  const Array x32 = tensor::astype(x, Dtype::Float32);
  const Array r = tensor::astype(
      tensor::rsqrt(tensor::mean(tensor::square(x32), -1, true) + Array(eps)), x.dtype());
  return (*linear)(x * r * (Array(1.0f) + m[1]) + m[0]);
}

TADADiffusionHead::TADADiffusionHead(const TADAConfiguration& c)
    : noisy(c.flowWidth(), c.headWidth(), Bias::No),
      cond(c.headWidth(), c.headWidth(), Bias::No),
      time(c.headWidth()),
      final(c) {
  for (int i = 0; i < c.headLayers; ++i) layers.push_back(nn::make<TADAHeadLayer>(c));
  register_module("noisy_images_proj", noisy);
  register_module("cond_proj", cond);
  register_module("t_embedder", time);
  register_module("layers", layers);
  register_module("final_layer", final);
}

Array TADADiffusionHead::operator()(const Array& x, const Array& t, const Array& conditioning) {
  const Array c = (*cond)(conditioning) + (*time)(t);
  Array h = (*noisy)(x);
  for (const auto& layer : layers) h = (*layer)(h, c);
  return (*final)(h, c);
}

std::vector<float> tadaFlowTimes(TADAGenerationOptions::Schedule schedule, int n) {
  using S = TADAGenerationOptions::Schedule;
  std::vector<float> t(static_cast<std::size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) {
    const float u = static_cast<float>(k) / static_cast<float>(n);
    switch (schedule) {
      case S::logsnr: {
        const float lambda = 5.0f + static_cast<float>(k) * (-10.0f / static_cast<float>(n));
        t[k] = 1.0f / (1.0f + std::exp(lambda / 2.0f));
        break;
      }
      case S::cosine:
        t[k] = 0.5f * (1.0f - std::cos(3.14159265f * u));
        break;
      case S::linear:
      case S::constant:
        t[k] = u;
        break;
    }
  }
  t.front() = 0.0f;
  t.back() = 1.0f;
  return t;
}

std::pair<double, double> tadaGuidanceWeights(const TADAGenerationOptions& o, double t) {
  using S = TADAGenerationOptions::Schedule;
  const auto weigh = [&](double g) {
    switch (o.guidanceSchedule) {
      case S::cosine:
        return (g - 1) * 0.5 * (std::cos(M_PI * t) + 1) + 1;
      case S::linear:
        return (g - 1) * (1 - t) + 1;
      case S::constant:
      case S::logsnr:
        break;
    }
    return g;
  };
  return {weigh(o.acousticGuidance), weigh(o.durationGuidance)};
}

Array tadaSampleFlow(TADADiffusionHead& head, nn::Linear* bottleneck,
                     const TADAConfiguration& c, const Array& noise, const Array& condition,
                     const Array& negativeCondition, const TADAGenerationOptions& options) {
  const std::vector<float> times = tadaFlowTimes(options.timeSchedule, options.flowSteps);
  const Array positive = tensor::reshape(condition, {1, c.hiddenSize});
  const auto project = [&](const Array& y) { return bottleneck ? (*bottleneck)(y) : y; };
  const int C = c.flowWidth();
  Array x = noise;
  for (int i = 0; i < options.flowSteps; ++i) {
    kestro::checkCancellation();
    const auto [wa, wd] = tadaGuidanceWeights(options, times[i]);
    Array velocity;
    if (wa == 1.0) {
      velocity = head(x, Array({times[i]}), project(positive));
    } else {
      const Array both = tensor::concatenate(
          {positive, tensor::reshape(negativeCondition, {1, c.hiddenSize})}, 0);
      const Array v2 = head(tensor::concatenate({x, x}, 0), Array({times[i], times[i]}),
                            project(both));
      const Array vc = tensor::slice(v2, {0, 0}, {1, C});
      const Array vu = tensor::slice(v2, {1, 0}, {2, C});
      std::vector<float> w(C, static_cast<float>(wd));
      std::fill(w.begin(), w.begin() + c.acousticDim, static_cast<float>(wa));
      velocity = vu + Array(w, {1, C}) * (vc - vu);
    }
    x = x + Array(times[i + 1] - times[i]) * velocity;
  }
  return x;
}

}  // namespace corvane
