#include <cmath>

#include "CorvaneTTS/Confucius4/Confucius4Networks.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {
const std::string kEstimator = "decoder.estimator.";
}

Confucius4Acoustic::Confucius4Acoustic(std::map<std::string, Array> weights, int groupSize,
                                       int bits, const Confucius4Dimensions& dims)
    : Confucius4Weights(std::move(weights), groupSize, bits),
      heads(dims.estimatorHeads),
      depth(dims.estimatorDepth),
      waveLayers(dims.waveLayers),
      lengthFactor(dims.lengthFactor),
      frequencies_(tensor(kEstimator + "freqs_cis").astype(tensor::Dtype::Float32)) {}

Array Confucius4Acoustic::frequencies() const {
  std::lock_guard<std::mutex> lock(frequenciesMutex_);
  return frequencies_;
}

Array Confucius4Acoustic::convolution(const Array& x, const std::string& prefix,
                                      int padding) const {
  const Array w = tensor::transpose(tensor(prefix + ".weight"), {0, 2, 1});
  return tensor::conv1d(x, w, 1, padding, 1, 1) + tensor(prefix + ".bias");
}

Array Confucius4Acoustic::groupNorm(const Array& x, const std::string& prefix) const {
  const Array mu = tensor::mean(x, {1, 2}, true);
  const Array d = x - mu;
  const Array var = tensor::mean(d * d, {1, 2}, true);
  return d / tensor::sqrt(var + 1e-5f) * tensor(prefix + ".weight") + tensor(prefix + ".bias");
}

Array Confucius4Acoustic::conditionSequence(const Array& codes, const Array& hiddenStates,
                                            int promptFrames) const {
  Array e = tensor::take(tensor("input_embedding.embedding.weight"), codes, 0);
  e = convolution(e, "input_embedding.out_project", 0);
  Array h = tensor::concatenate({hiddenStates, e}, -1);
  h = linear(h, "encoder_proj", true);
  h = linear(h, "length_regulator.content_in_proj", true);
  const int n = codes.shape(1);
  const int m = static_cast<int>(static_cast<double>(n) * lengthFactor);
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  std::vector<int32_t> index(static_cast<size_t>(m));
  for (int j = 0; j < m; ++j) {
    index[j] = std::min(static_cast<int32_t>(static_cast<float>(j) * ratio), n - 1);
  }
  h = tensor::take(h, Array(index), 1);
  for (const auto& [conv, norm] : std::vector<std::pair<int, int>>{{0, 1}, {3, 4}, {6, 7}, {9, 10}}) {
    h = convolution(h, "length_regulator.model." + std::to_string(conv), 1);
    h = groupNorm(h, "length_regulator.model." + std::to_string(norm));
    h = h * tensor::tanh(tensor::logaddexp(h, Array(0.0f)));
  }
  h = convolution(h, "length_regulator.model.12", 0);
  const int c = h.shape(2);
  const Array prompt =
      tensor::broadcast_to(tensor("prompt_cond").reshape({1, 1, c}), {1, promptFrames, c});
  return tensor::concatenate({prompt.astype(h.dtype()), h}, 1);
}

Array Confucius4Acoustic::timestepEmbedding(const Array& t, const std::string& name) const {
  const std::string p = kEstimator + name;
  // The layer's logical input width: a quantized weight's second axis is packed.
  const int half = inputWidth(p + ".time_mlp.0") / 2;
  std::vector<float> f(static_cast<size_t>(half));
  const float step = static_cast<float>(-9.210340371976184 / half);
  for (int k = 0; k < half; ++k) f[k] = std::exp(static_cast<float>(k) * step);
  const Array a = tensor::expand_dims(t * 1000.0f, 1) * tensor::expand_dims(Array(f), 0);
  const Array emb = tensor::concatenate({tensor::cos(a), tensor::sin(a)}, -1);
  return linear(tensor::nn::silu(linear(emb, p + ".time_mlp.0", true)), p + ".time_mlp.2", true);
}

Array Confucius4Acoustic::applyRotary(const Array& x) const {
  const int b = x.shape(0), t = x.shape(1), h = x.shape(2), d = x.shape(3);
  Array rows;
  {
    // Two long generations may arrive together; the table grows once and readers see it whole.
    std::lock_guard<std::mutex> lock(frequenciesMutex_);
    const int have = frequencies_.shape(0);
    if (have < t) {
      const Array first = tensor::take(frequencies_, 1, 0);  // [D/2, 2]
      const Array theta = tensor::arctan2(tensor::take(first, 1, 1), tensor::take(first, 0, 1));
      const Array p = tensor::expand_dims(tensor::arange(static_cast<double>(have),
                                                         static_cast<double>(t), 1.0),
                                          1);
      const Array angle = p * tensor::expand_dims(theta, 0);
      const Array extra = tensor::stack({tensor::cos(angle), tensor::sin(angle)}, -1);
      frequencies_ = tensor::concatenate({frequencies_, extra}, 0);
    }
    rows = tensor::slice(frequencies_, {0, 0, 0}, {t, d / 2, 2});
  }
  const Array pairs = x.reshape({b, t, h, d / 2, 2});
  const Array x0 = tensor::take(pairs, 0, 4), x1 = tensor::take(pairs, 1, 4);
  const Array c = tensor::take(rows, 0, 2).reshape({1, t, 1, d / 2});
  const Array s = tensor::take(rows, 1, 2).reshape({1, t, 1, d / 2});
  const Array y0 = x0 * c - x1 * s;
  const Array y1 = x1 * c + x0 * s;
  return tensor::stack({y0, y1}, -1).reshape({b, t, h, d});
}

Array Confucius4Acoustic::adaptiveNorm(const Array& x, const Array& condition,
                                       const std::string& prefix) const {
  const auto halves = tensor::split(linear(condition, prefix + ".modulation", true), 2, -1);
  const Array y = x / tensor::sqrt(tensor::mean(x * x, -1, true) + 1e-5f) *
                  tensor(prefix + ".norm.weight");
  return y * tensor::expand_dims(halves[0], 1) + tensor::expand_dims(halves[1], 1);
}

Array Confucius4Acoustic::attention(const Array& x, const std::string& prefix) const {
  const int b = x.shape(0), t = x.shape(1), w = x.shape(2);
  const int d = w / heads;
  const auto qkv = tensor::split(linear(x, prefix + ".wqkv", false), 3, -1);
  const Array q = tensor::transpose(applyRotary(qkv[0].reshape({b, t, heads, d})), {0, 2, 1, 3});
  const Array k = tensor::transpose(applyRotary(qkv[1].reshape({b, t, heads, d})), {0, 2, 1, 3});
  const Array v = tensor::transpose(qkv[2].reshape({b, t, heads, d}), {0, 2, 1, 3});
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  const Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scale);
  return linear(tensor::transpose(o, {0, 2, 1, 3}).reshape({b, t, w}), prefix + ".wo", false);
}

Array Confucius4Acoustic::transformerBlock(const Array& input, const Array& condition, int index,
                                           const std::optional<Array>& skip) const {
  const std::string q = kEstimator + "transformer_blocks." + std::to_string(index) + ".";
  Array x = input;
  if (skip) x = linear(tensor::concatenate({x, *skip}, -1), q + "skip_in_linear", true);
  x = x + attention(adaptiveNorm(x, condition, q + "attention_norm"), q + "attention");
  const Array h = adaptiveNorm(x, condition, q + "ffn_norm");
  const Array gate = tensor::nn::silu(linear(h, q + "feed_forward.w1", false)) *
                     linear(h, q + "feed_forward.w3", false);
  return x + linear(gate, q + "feed_forward.w2", false);
}

Array Confucius4Acoustic::waveNet(const Array& input, const Array& condition) const {
  const int b = input.shape(0), t = input.shape(1), hw = input.shape(2);
  const Array cond =
      convolution(tensor::expand_dims(condition, 1), kEstimator + "wavenet.cond_layer.conv", 0);
  Array x = input;
  Array out = tensor::zeros_like(x);
  for (int i = 0; i < waveLayers; ++i) {
    const std::string n = std::to_string(i);
    const Array a = convolution(x, kEstimator + "wavenet.in_layers." + n + ".conv", 2) +
                    tensor::slice(cond, {0, 0, 2 * i * hw}, {b, 1, (2 * i + 2) * hw});
    const Array acts = tensor::tanh(tensor::slice(a, {0, 0, 0}, {b, t, hw})) *
                       tensor::sigmoid(tensor::slice(a, {0, 0, hw}, {b, t, 2 * hw}));
    const Array r = convolution(acts, kEstimator + "wavenet.res_skip_layers." + n + ".conv", 0);
    if (i + 1 < waveLayers) {
      x = x + tensor::slice(r, {0, 0, 0}, {b, t, hw});
      out = out + tensor::slice(r, {0, 0, hw}, {b, t, r.shape(2)});
    } else {
      out = out + r;
    }
  }
  return out;
}

Array Confucius4Acoustic::finalLayer(const Array& x, const Array& condition) const {
  const auto halves = tensor::split(
      linear(tensor::nn::silu(condition), kEstimator + "final_layer.adaLN_modulation.1", true), 2,
      -1);
  const Array mu = tensor::mean(x, -1, true);
  const Array d = x - mu;
  const Array y = d / tensor::sqrt(tensor::mean(d * d, -1, true) + 1e-6f);
  const Array shifted =
      y * (tensor::expand_dims(halves[1], 1) + 1.0f) + tensor::expand_dims(halves[0], 1);
  return linear(shifted, kEstimator + "final_layer.linear", true);
}

Array Confucius4Acoustic::estimate(const Array& x, const Array& mu, const Array& time,
                                   const Array& style, const Array& prompt) const {
  const Array xs = tensor::transpose(x, {0, 2, 1});
  const Array c = timestepEmbedding(time, "t_embedder");
  const Array m = linear(mu, kEstimator + "input_embed.mu_projection", true);
  const int b = xs.shape(0), t = xs.shape(1);
  const Array s =
      tensor::broadcast_to(tensor::expand_dims(style, 1), {b, t, style.shape(1)}).astype(xs.dtype());
  const Array p = tensor::transpose(prompt, {0, 2, 1});
  Array h = linear(tensor::concatenate({xs, p, m, s}, -1), kEstimator + "input_embed.proj", true);
  const int half = depth / 2;
  std::vector<Array> skips;
  for (int i = 0; i < depth; ++i) {
    kestro::checkCancellation();
    std::optional<Array> skip;
    if (i > half) {
      skip = skips.back();
      skips.pop_back();
    }
    h = transformerBlock(h, c, i, skip);
    if (i < half) skips.push_back(h);
  }
  h = adaptiveNorm(h, c, kEstimator + "transformer_norm");
  const Array k = linear(tensor::concatenate({h, xs}, -1), kEstimator + "skip_linear", true);
  const Array w = waveNet(linear(k, kEstimator + "conv1", true),
                          timestepEmbedding(time, "t_embedder2"));
  const Array y = finalLayer(w + linear(k, kEstimator + "res_projection", true), c);
  return tensor::transpose(convolution(y, kEstimator + "conv2", 0), {0, 2, 1});
}

Array Confucius4Acoustic::sample(const Array& noise, const Array& prompt, const Array& condition,
                                 const Array& style, int steps, float guidance) const {
  const int bins = noise.shape(1), total = noise.shape(2), tp = prompt.shape(2);
  const Array zp = tensor::zeros({1, bins, tp}, noise.dtype());
  const Array promptX = tensor::concatenate(
      {prompt, tensor::zeros({1, bins, total - tp}, prompt.dtype())}, 2);
  Array x = tensor::concatenate({zp, tensor::slice(noise, {0, 0, tp}, {1, bins, total})}, 2);
  const auto ts = tensor::linspace(0.0, 1.0, steps + 1).to_vector<float>();
  double t = ts[0];
  double dt = static_cast<double>(ts[1] - ts[0]);
  const Array mu2 = tensor::concatenate({condition, tensor::zeros_like(condition)}, 0);
  const Array style2 = tensor::concatenate({style, tensor::zeros_like(style)}, 0);
  const Array prompt2 = tensor::concatenate({promptX, tensor::zeros_like(x)}, 0);
  const float weight = 1.0f + guidance;
  for (int step = 0; step < steps; ++step) {
    kestro::checkCancellation();
    const float tf = static_cast<float>(t);
    const Array out = estimate(tensor::concatenate({x, x}, 0), mu2, Array({tf, tf}), style2,
                               prompt2);
    const Array conditional = tensor::slice(out, {0, 0, 0}, {1, bins, total});
    const Array unconditional = tensor::slice(out, {1, 0, 0}, {2, bins, total});
    const Array v = conditional * weight - unconditional * guidance;
    const Array next = x + v * static_cast<float>(dt);
    t += dt;
    if (step + 1 < steps) dt = static_cast<double>(ts[step + 2]) - t;
    x = tensor::concatenate({zp, tensor::slice(next, {0, 0, tp}, {1, bins, total})}, 2);
    tensor::eval(x);
  }
  return x;
}

}  // namespace corvane
