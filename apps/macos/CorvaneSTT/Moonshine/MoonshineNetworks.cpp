#include "CorvaneSTT/Moonshine/MoonshineNetworks.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

int i(int64_t v) {
  return static_cast<int>(v);
}

}  // namespace

Array MoonshineRotaryEmbedding::operator()(const Array& x) const {
  // Interleaved pairs with cos and sin repeated in place are the traditional rotation.
  return tensor::fast::rope(x, rotaryDim, true, base, 1.0f, 0);
}

MoonshineAttention::MoonshineAttention(const MoonshineConfig& c, int nH, int nKV, bool causal)
    : hiddenSize(i(c.hiddenSize)),
      numHeads(nH),
      numKVHeads(nKV),
      numKVGroups(std::max(nH / nKV, 1)),
      headDim(i(c.hiddenSize) / nH),
      rotaryDim(i(moonshineRotaryDim(c.hiddenSize / nH, c.partialRotaryFactor))),
      scale(std::pow(static_cast<float>(i(c.hiddenSize) / nH), -0.5f)),
      isCausal(causal),
      rotaryEmb(rotaryDim, c.ropeTheta),
      qProj(hiddenSize, nH * headDim,
            c.attentionBias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      kProj(hiddenSize, nKV * headDim,
            c.attentionBias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      vProj(hiddenSize, nKV * headDim,
            c.attentionBias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      oProj(nH * headDim, hiddenSize, nn::Linear::Bias::No) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

Array MoonshineAttention::operator()(const Array& x, const std::optional<Array>& context) {
  const Array& source = context ? *context : x;
  const int B = x.shape(0), T = x.shape(1), S = source.shape(1);
  const auto heads = [&](const Array& y, int length, int n) {
    return tensor::transpose(tensor::reshape(y, {B, length, n, headDim}), {0, 2, 1, 3});
  };
  Array q = heads(qProj(x), T, numHeads);
  Array k = heads(kProj(source), S, numKVHeads);
  const Array v = heads(vProj(source), S, numKVHeads);
  if (!context) {
    q = rotaryEmb(q);
    k = rotaryEmb(k);
  }
  // The kernel reads key-value head h / groups for query head h: the in-place repeat.
  const tensor::fast::AttentionMask mask =
      isCausal && T > 1 ? tensor::fast::AttentionMask::causal() : tensor::fast::AttentionMask{};
  const Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scale, mask);
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, numHeads * headDim}));
}

MoonshineEncoderMLP::MoonshineEncoderMLP(int d, int I, const std::string& activation)
    : fc1(d, I), fc2(I, d) {
  std::string lower = activation;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  silu = lower == "silu" || lower == "swish";
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array MoonshineEncoderMLP::operator()(const Array& x) {
  const Array h = fc1(x);
  return fc2(silu ? nn::silu(h) : nn::gelu(h));
}

MoonshineDecoderMLP::MoonshineDecoderMLP(int d, int I) : fc1(d, 2 * I), fc2(I, d) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array MoonshineDecoderMLP::operator()(const Array& x) {
  const Array h = fc1(x);
  const auto halves = tensor::split(h, 2, -1);
  return fc2(nn::silu(halves[1]) * halves[0]);
}

MoonshineEncoderLayer::MoonshineEncoderLayer(const MoonshineConfig& c)
    : selfAttn(c, i(c.encoderNumAttentionHeads), i(c.encoderNumKeyValueHeads), false),
      mlp(i(c.hiddenSize), i(c.intermediateSize), c.encoderHiddenAct),
      inputLayerNorm(i(c.hiddenSize), 1e-5f, nn::LayerNorm::Affine::Yes, nn::LayerNorm::Bias::No),
      postAttentionLayerNorm(i(c.hiddenSize), 1e-5f, nn::LayerNorm::Affine::Yes,
                             nn::LayerNorm::Bias::No) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array MoonshineEncoderLayer::operator()(const Array& x) {
  const Array x1 = x + selfAttn(inputLayerNorm(x));
  return x1 + mlp(postAttentionLayerNorm(x1));
}

MoonshineDecoderLayer::MoonshineDecoderLayer(const MoonshineConfig& c)
    : selfAttn(c, i(c.decoderNumAttentionHeads), i(c.decoderNumKeyValueHeads), true),
      encoderAttn(c, i(c.decoderNumAttentionHeads), i(c.decoderNumKeyValueHeads), false),
      mlp(i(c.hiddenSize), i(c.intermediateSize)),
      inputLayerNorm(i(c.hiddenSize), 1e-5f, nn::LayerNorm::Affine::Yes, nn::LayerNorm::Bias::No),
      postAttentionLayerNorm(i(c.hiddenSize), 1e-5f, nn::LayerNorm::Affine::Yes,
                             nn::LayerNorm::Bias::No),
      finalLayerNorm(i(c.hiddenSize), 1e-5f, nn::LayerNorm::Affine::Yes, nn::LayerNorm::Bias::No) {
  register_module("self_attn", selfAttn);
  register_module("encoder_attn", encoderAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("final_layernorm", finalLayerNorm);
}

Array MoonshineDecoderLayer::operator()(const Array& x, const Array& e) {
  const Array x1 = x + selfAttn(inputLayerNorm(x));
  const Array x2 = x1 + encoderAttn(postAttentionLayerNorm(x1), e);
  return x2 + mlp(finalLayerNorm(x2));
}

MoonshineEncoder::MoonshineEncoder(const MoonshineConfig& c)
    : conv1(1, i(c.hiddenSize), 127, 64, 0, 1, 1, nn::Conv1d::Bias::No),
      conv2(i(c.hiddenSize), i(2 * c.hiddenSize), 7, 3),
      conv3(i(2 * c.hiddenSize), i(c.hiddenSize), 3, 2),
      groupnorm(1, i(c.hiddenSize), 1e-5f, nn::GroupNorm::Affine::Yes, true),
      layerNorm(i(c.hiddenSize), 1e-5f, nn::LayerNorm::Affine::Yes, nn::LayerNorm::Bias::No) {
  for (int64_t n = 0; n < c.encoderNumHiddenLayers; ++n) layers.emplace_back(c);
  register_module("conv1", conv1);
  register_module("groupnorm", groupnorm);
  register_module("conv2", conv2);
  register_module("conv3", conv3);
  register_module("layers", layers);
  register_module("layer_norm", layerNorm);
}

Array MoonshineEncoder::stem(const Array& audio) {
  Array x = audio.ndim() == 1 ? tensor::expand_dims(audio, 0) : audio;
  x = tensor::expand_dims(x, -1);
  x = groupnorm(tensor::tanh(conv1(x)));
  x = nn::gelu(conv2(x));
  return nn::gelu(conv3(x));
}

Array MoonshineEncoder::operator()(const Array& audio) {
  Array x = stem(audio);
  for (const auto& layer : layers) x = (*layer)(x);
  return layerNorm(x);
}

MoonshineDecoder::MoonshineDecoder(const MoonshineConfig& c)
    : embedTokens(i(c.vocabSize), i(c.hiddenSize)),
      norm(i(c.hiddenSize), 1e-5f, nn::LayerNorm::Affine::Yes, nn::LayerNorm::Bias::No) {
  for (int64_t n = 0; n < c.decoderNumHiddenLayers; ++n) layers.emplace_back(c);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array MoonshineDecoder::operator()(const Array& tokens, const Array& e) {
  Array x = embedTokens(tokens);
  for (const auto& layer : layers) x = (*layer)(x, e);
  return norm(x);
}

}  // namespace corvane
