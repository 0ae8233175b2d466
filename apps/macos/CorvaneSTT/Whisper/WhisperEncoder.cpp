#include "CorvaneSTT/Whisper/WhisperEncoder.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

int checkedSize(int64_t v, const char* what) {
  if (v < 1 || v > std::numeric_limits<int>::max() / 8)
    throw std::invalid_argument(std::string("Whisper encoder needs a positive ") + what);
  return static_cast<int>(v);
}

int checkedHeads(int embedDim, int numHeads) {
  if (numHeads < 1 || embedDim % numHeads != 0)
    throw std::invalid_argument("Whisper attention needs heads that divide the width");
  return embedDim / numHeads;
}

}  // namespace

WhisperAttention::WhisperAttention(int d, int h)
    : embedDim(d),
      numHeads(h),
      headDim(checkedHeads(d, h)),
      scaling(std::pow(static_cast<float>(headDim), -0.5f)),
      qProj(d, d, nn::Linear::Bias::Yes),
      kProj(d, d, nn::Linear::Bias::No),
      vProj(d, d, nn::Linear::Bias::Yes),
      outProj(d, d, nn::Linear::Bias::Yes) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

WhisperAttentionResult WhisperAttention::operator()(const Array& x, const Array& source,
                                                    const std::optional<Array>& cachedKeys,
                                                    const std::optional<Array>& cachedValues,
                                                    const tensor::fast::AttentionMask& mask) {
  const int B = x.shape(0), T = x.shape(1), S = source.shape(1);
  const auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, n, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array q = heads(qProj(x), T);
  Array k = heads(kProj(source), S);
  Array v = heads(vProj(source), S);
  if (cachedKeys && cachedValues) {
    k = tensor::concatenate({*cachedKeys, k}, 2);
    v = tensor::concatenate({*cachedValues, v}, 2);
  }
  Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scaling, mask);
  o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, embedDim});
  return {outProj(o), k, v};
}

WhisperEncoderLayer::WhisperEncoderLayer(const WhisperConfig& c)
    : selfAttn(checkedSize(c.dModel, "width"), checkedSize(c.encoderAttentionHeads, "head count")),
      selfAttnLayerNorm(static_cast<int>(c.dModel), 1e-5f),
      fc1(static_cast<int>(c.dModel), checkedSize(c.encoderFfnDim, "feed-forward width"), nn::Linear::Bias::Yes),
      fc2(static_cast<int>(c.encoderFfnDim), static_cast<int>(c.dModel), nn::Linear::Bias::Yes),
      finalLayerNorm(static_cast<int>(c.dModel), 1e-5f) {
  register_module("self_attn", selfAttn);
  register_module("self_attn_layer_norm", selfAttnLayerNorm);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
  register_module("final_layer_norm", finalLayerNorm);
}

Array WhisperEncoderLayer::operator()(const Array& x) {
  const Array n = selfAttnLayerNorm(x);
  const Array h = x + (*selfAttn)(n, n).output;
  return h + fc2(nn::gelu(fc1(finalLayerNorm(h))));
}

WhisperEncoder::WhisperEncoder(const WhisperConfig& c)
    : config(c),
      conv1(checkedSize(c.numMelBins, "mel count"), checkedSize(c.dModel, "width"), 3, 1, 1),
      conv2(static_cast<int>(c.dModel), static_cast<int>(c.dModel), 3, 2, 1),
      embedPositions(checkedSize(c.maxSourcePositions, "position count"), static_cast<int>(c.dModel)),
      layerNorm(static_cast<int>(c.dModel), 1e-5f) {
  if (c.encoderLayers < 0 || c.encoderLayers > 4096) throw std::invalid_argument("Whisper encoder layer count");
  for (int64_t i = 0; i < c.encoderLayers; ++i) layers.emplace_back(c);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("embed_positions", embedPositions);
  register_module("layers", layers);
  register_module("layer_norm", layerNorm);
}

Array WhisperEncoder::operator()(const Array& features) {
  Array x = nn::gelu(conv1(features));
  x = nn::gelu(conv2(x));
  const int T2 = x.shape(1), d = x.shape(2);
  // Beyond the table there is no position to add: refuse rather than read past it.
  if (T2 > embedPositions->weight.shape(0))
    throw std::invalid_argument("Whisper encoder input has " + std::to_string(T2) + " positions, the table " +
                                std::to_string(embedPositions->weight.shape(0)));
  x = x + tensor::slice(embedPositions->weight, {0, 0}, {T2, d});
  for (auto& layer : layers) x = (*layer)(x);
  return layerNorm(x);
}

}  // namespace corvane
