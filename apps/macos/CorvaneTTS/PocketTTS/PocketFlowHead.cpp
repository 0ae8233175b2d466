#include "CorvaneTTS/PocketTTS/PocketFlowHead.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

std::shared_ptr<nn::Linear> linear(int in, int out) {
  return nn::make<nn::Linear>(tensor::zeros({out, in}), tensor::zeros({out}));
}

std::shared_ptr<nn::UnaryLayer> siluLayer() { return nn::make<nn::Activation>(&nn::silu); }

/// x [B, n·C] cut into n pieces of C along axis 1.
std::vector<Array> chunks(const Array& m, int C, int n) {
  std::vector<Array> out;
  const int B = m.shape(0);
  for (int i = 0; i < n; ++i) out.push_back(tensor::slice(m, {0, i * C}, {B, (i + 1) * C}));
  return out;
}

}  // namespace

PocketRMSNorm::PocketRMSNorm(int dim, float eps, const std::string& mode)
    : eps(eps), mode(mode), alpha(tensor::ones({dim})) {
  if (mode != "rms" && mode != "rms_var")
    throw std::invalid_argument("Unsupported RMS norm mode: " + mode);
  register_parameter("alpha", alpha);
}

Array PocketRMSNorm::operator()(const Array& x) {
  const Array xf = x.astype(Dtype::Float32);
  Array v;
  if (mode == "rms") {
    v = tensor::mean(tensor::square(xf), -1, true);
  } else {
    const int n = xf.shape(-1);
    const Array m = tensor::mean(xf, -1, true);
    v = tensor::sum(tensor::square(xf - m), -1, true) / Array(static_cast<float>(std::max(n - 1, 1)));
  }
  return (xf * (alpha.astype(Dtype::Float32) * tensor::rsqrt(v + Array(eps)))).astype(x.dtype());
}

PocketTimestepEmbedder::PocketTimestepEmbedder(int hiddenSize, int frequencyEmbeddingSize,
                                               double maxPeriod, const std::string& timeRmsNorm)
    : frequencyEmbeddingSize(frequencyEmbeddingSize) {
  const int half = frequencyEmbeddingSize / 2;
  const float factor = -static_cast<float>(std::log(maxPeriod)) / static_cast<float>(half);
  freqs = tensor::exp(tensor::arange(0, half, 1).astype(Dtype::Float32) * Array(factor));
  mlp.push_back(linear(2 * half, hiddenSize));
  mlp.push_back(siluLayer());
  mlp.push_back(linear(hiddenSize, hiddenSize));
  mlp.push_back(nn::make<PocketRMSNorm>(hiddenSize, 1e-5f, timeRmsNorm));
  register_parameter("freqs", freqs);
  register_module("mlp", mlp);
}

Array PocketTimestepEmbedder::operator()(const Array& t) {
  Array tt = t.ndim() == 1 ? tensor::expand_dims(t, 1) : t;
  const Array a = tt.astype(Dtype::Float32) * tensor::expand_dims(freqs, 0);
  Array h = tensor::concatenate({tensor::cos(a), tensor::sin(a)}, -1);
  for (const auto& layer : mlp) h = (*layer)(h);
  return h;
}

PocketResBlock::PocketResBlock(int channels)
    : in_ln(nn::make<PocketLayerNorm>(channels, 1e-6f, true)) {
  mlp.push_back(linear(channels, channels));
  mlp.push_back(siluLayer());
  mlp.push_back(linear(channels, channels));
  adaLN_modulation.push_back(siluLayer());
  adaLN_modulation.push_back(linear(channels, 3 * channels));
  register_module("in_ln", in_ln);
  register_module("mlp", mlp);
  register_module("adaLN_modulation", adaLN_modulation);
}

Array PocketResBlock::operator()(const Array& x, const Array& y) {
  const Array m = adaLN_modulation[1](adaLN_modulation[0](y));
  const auto parts = chunks(m, y.shape(1), 3);
  Array h = in_ln(x) * (Array(1.0f) + parts[1]) + parts[0];
  h = mlp[2](mlp[1](mlp[0](h)));
  return x + parts[2] * h;
}

PocketFinalLayer::PocketFinalLayer(int modelChannels, int outChannels)
    : norm_final(nn::make<PocketLayerNorm>(modelChannels, 1e-6f, false)),
      linear(corvane::linear(modelChannels, outChannels)) {
  adaLN_modulation.push_back(siluLayer());
  adaLN_modulation.push_back(corvane::linear(modelChannels, 2 * modelChannels));
  register_module("norm_final", norm_final);
  register_module("linear", linear);
  register_module("adaLN_modulation", adaLN_modulation);
}

Array PocketFinalLayer::operator()(const Array& x, const Array& c) {
  const Array m = adaLN_modulation[1](adaLN_modulation[0](c));
  const auto parts = chunks(m, c.shape(1), 2);
  return linear(norm_final(x) * (Array(1.0f) + parts[1]) + parts[0]);
}

SimpleMLPAdaLN::SimpleMLPAdaLN(int inChannels, int modelChannels, int outChannels,
                               int condChannels, int numResBlocks, int numTimeConds,
                               const std::string& timeRmsNorm)
    : in_channels(inChannels),
      model_channels(modelChannels),
      out_channels(outChannels),
      num_res_blocks(numResBlocks),
      num_time_conds(numTimeConds),
      cond_embed(corvane::linear(condChannels, modelChannels)),
      input_proj(corvane::linear(inChannels, modelChannels)),
      final_layer(nn::make<PocketFinalLayer>(modelChannels, outChannels)) {
  if (numTimeConds == 1 || numTimeConds < 0)
    throw std::invalid_argument("The flow head takes no time condition or two or more, not " +
                                std::to_string(numTimeConds));
  if (numResBlocks < 0) throw std::invalid_argument("Negative flow head depth");
  for (int i = 0; i < numTimeConds; ++i)
    time_embed.push_back(nn::make<PocketTimestepEmbedder>(modelChannels, 256, 10000.0, timeRmsNorm));
  for (int i = 0; i < numResBlocks; ++i) res_blocks.push_back(nn::make<PocketResBlock>(modelChannels));
  register_module("time_embed", time_embed);
  register_module("cond_embed", cond_embed);
  register_module("input_proj", input_proj);
  register_module("res_blocks", res_blocks);
  register_module("final_layer", final_layer);
}

Array SimpleMLPAdaLN::operator()(const Array& c, const Array& s, const Array& t, const Array& x) {
  // The forward is defined for one embedder of s and one of t; other counts only build.
  if (time_embed.size() != 2)
    throw std::invalid_argument("[SimpleMLPAdaLN] the forward takes two time conditions, this head has " +
                                std::to_string(time_embed.size()));
  const Array times[2] = {s, t};
  Array h = input_proj(x);
  Array y0 = tensor::zeros({x.shape(0), model_channels});
  for (std::size_t j = 0; j < time_embed.size(); ++j) y0 = y0 + time_embed[j](times[j]);
  const Array y = y0 / Array(static_cast<float>(num_time_conds)) + cond_embed(c);
  for (const auto& block : res_blocks) h = (*block)(h, y);
  return (*final_layer)(h, y);
}

}  // namespace corvane
