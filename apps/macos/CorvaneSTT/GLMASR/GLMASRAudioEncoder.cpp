#include "CorvaneSTT/GLMASR/GLMASRAudioEncoder.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

GLMASRWhisperAttention::GLMASRWhisperAttention(const GLMASRWhisperConfig& c, bool rope)
    : embedDim(static_cast<int>(c.dModel)),
      numHeads(static_cast<int>(c.encoderAttentionHeads)),
      headDim(embedDim / numHeads),
      scaling(std::pow(static_cast<float>(headDim), -0.5f)),
      useRope(rope),
      ropeTraditional(c.ropeTraditional),
      qProj(embedDim, embedDim, nn::Linear::Bias::Yes),
      kProj(embedDim, embedDim, nn::Linear::Bias::No),
      vProj(embedDim, embedDim, nn::Linear::Bias::Yes),
      outProj(embedDim, embedDim, nn::Linear::Bias::Yes) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array GLMASRWhisperAttention::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  const auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, T, numHeads, headDim}), {0, 2, 1, 3});
  };
  Array q = heads(qProj(x)), k = heads(kProj(x));
  if (useRope) {
    q = tensor::fast::rope(q, headDim / 2, ropeTraditional, 10000.0f, 1.0f, 0);
    k = tensor::fast::rope(k, headDim / 2, ropeTraditional, 10000.0f, 1.0f, 0);
  }
  const Array o = tensor::fast::scaled_dot_product_attention(q, k, heads(vProj(x)), scaling);
  return outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, embedDim}));
}

GLMASRWhisperEncoderLayer::GLMASRWhisperEncoderLayer(const GLMASRWhisperConfig& c, bool useRope)
    : embedDim(static_cast<int>(c.dModel)),
      selfAttn(c, useRope),
      selfAttnLayerNorm(embedDim, 1e-5f),
      fc1(embedDim, static_cast<int>(c.encoderFfnDim), nn::Linear::Bias::Yes),
      fc2(static_cast<int>(c.encoderFfnDim), embedDim, nn::Linear::Bias::Yes),
      finalLayerNorm(embedDim, 1e-5f) {
  register_module("self_attn", selfAttn);
  register_module("self_attn_layer_norm", selfAttnLayerNorm);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
  register_module("final_layer_norm", finalLayerNorm);
}

Array GLMASRWhisperEncoderLayer::operator()(const Array& x) {
  const Array r = x + (*selfAttn)((*selfAttnLayerNorm)(x));
  return r + fc2(nn::gelu(fc1((*finalLayerNorm)(r))));
}

GLMASRWhisperEncoder::GLMASRWhisperEncoder(const GLMASRWhisperConfig& c, bool rope)
    : config(c),
      useRope(rope),
      conv1(static_cast<int>(c.numMelBins), static_cast<int>(c.dModel), 3, 1, 1),
      conv2(static_cast<int>(c.dModel), static_cast<int>(c.dModel), 3, 2, 1),
      embedPositions(static_cast<int>(c.maxSourcePositions), static_cast<int>(c.dModel)) {
  for (int64_t i = 0; i < c.encoderLayers; ++i) layers.emplace_back(c, rope);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("embed_positions", embedPositions);
  register_module("layers", layers);
}

Array GLMASRWhisperEncoder::operator()(const Array& features) {
  Array x = nn::gelu(conv1(features));
  x = nn::gelu(conv2(x));
  if (!useRope) {
    const int T = x.shape(1), D = x.shape(2);
    if (T > embedPositions->weight.shape(0))
      throw std::invalid_argument("[GLMASRWhisperEncoder] More frames than max_source_positions");
    x = x + tensor::astype(tensor::slice(embedPositions->weight, {0, 0}, {T, D}), x.dtype());
  }
  for (auto& layer : layers) x = (*layer)(x);
  return x;
}

AdaptingMLP::AdaptingMLP(int input, int intermediate, int output)
    : fc1(input, intermediate, nn::Linear::Bias::Yes), fc2(intermediate, output, nn::Linear::Bias::Yes) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array AdaptingMLP::operator()(const Array& x) {
  return fc2(nn::gelu(fc1(x)));
}

AudioEncoder::AudioEncoder(const GLMASRModelConfig& c)
    : config(c),
      whisper(c.whisperConfig, c.useRope),
      layerNorm(static_cast<int>(c.whisperConfig.dModel), 1e-5f),
      proj(static_cast<int>(c.whisperConfig.dModel), static_cast<int>(c.lmConfig.hiddenSize),
           nn::Linear::Bias::Yes),
      adapting(static_cast<int>(c.whisperConfig.dModel * c.mergeFactor),
               static_cast<int>(2 * c.lmConfig.hiddenSize), static_cast<int>(c.lmConfig.hiddenSize)),
      audioBosEosToken(2, static_cast<int>(c.lmConfig.hiddenSize)) {
  register_module("whisper", whisper);
  register_module("layer_norm", layerNorm);
  register_module("proj", proj);
  register_module("adapting", adapting);
  register_module("audio_bos_eos_token", audioBosEosToken);
}

std::pair<Array, int> AudioEncoder::operator()(const Array& features) {
  const Array h = (*layerNorm)((*whisper)(features));
  const int B = h.shape(0), T = h.shape(1), d = h.shape(2);
  const int m = static_cast<int>(config.mergeFactor);
  if (T < m)
    throw STTError::invalidInput("Audio too short for one audio token: " + std::to_string(T) +
                                 " encoder frames");
  const int n = std::min(static_cast<int>(config.maxWhisperLength) / m, (T - m) / m + 1);
  // n groups of m frames side by side: one reshape of the leading n · m frames.
  const Array merged = tensor::reshape(tensor::slice(h, {0, 0, 0}, {B, n * m, d}), {B, n, m * d});
  return {(*adapting)(merged), n};
}

std::pair<Array, Array> AudioEncoder::getBoaEoaTokens() const {
  const Array& w = audioBosEosToken->weight;
  const int H = w.shape(1);
  return {tensor::reshape(tensor::slice(w, {0, 0}, {1, H}), {H}),
          tensor::reshape(tensor::slice(w, {1, 0}, {2, H}), {H})};
}

}  // namespace corvane
