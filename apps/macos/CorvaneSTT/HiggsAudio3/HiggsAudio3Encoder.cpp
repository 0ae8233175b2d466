#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Encoder.h"

#include <cmath>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

// The projector's first layer is this wide whatever the text width.
constexpr int kProjectorWidth = 2048;
constexpr int kMinimumSamples = 640;

}  // namespace

Array HiggsAudio3Frontend::features(const Array& samples, int melBands, int sampleRate) {
  Array x = tensor::astype(tensor::flatten(samples), Dtype::Float32);
  const int n = x.shape(0);
  if (n < kMinimumSamples) x = tensor::pad(x, {{0, kMinimumSamples - n}});
  // Symmetric Hann window, reflect-padded frames without the last one, slaney filters, log10
  // floored eight decades below the maximum: the Whisper spectrogram.
  const Array mel =
      computeMelSpectrogram(x, sampleRate, 400, 160, melBands, MelScale::slaney, false);
  return tensor::expand_dims(tensor::transpose(mel, {1, 0}), 0);
}

HiggsAudio3Attention::HiggsAudio3Attention(const HiggsAudio3EncoderConfig& c)
    : heads(static_cast<int>(c.encoderAttentionHeads)),
      headDim(static_cast<int>(c.dModel / c.encoderAttentionHeads)),
      q(static_cast<int>(c.dModel), static_cast<int>(c.dModel), nn::Linear::Bias::Yes),
      k(static_cast<int>(c.dModel), static_cast<int>(c.dModel), nn::Linear::Bias::No),
      v(static_cast<int>(c.dModel), static_cast<int>(c.dModel), nn::Linear::Bias::Yes),
      out(static_cast<int>(c.dModel), static_cast<int>(c.dModel), nn::Linear::Bias::Yes) {
  register_module("q_proj", q);
  register_module("k_proj", k);
  register_module("v_proj", v);
  register_module("out_proj", out);
}

Array HiggsAudio3Attention::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), D = x.shape(2);
  const auto split = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, T, heads, headDim}), {0, 2, 1, 3});
  };
  const Array scaledQ = q(x) * Array(std::pow(static_cast<float>(headDim), -0.5f));
  const Array o =
      tensor::fast::scaled_dot_product_attention(split(scaledQ), split(k(x)), split(v(x)), 1.0f);
  return out(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, D}));
}

HiggsAudio3EncoderLayer::HiggsAudio3EncoderLayer(const HiggsAudio3EncoderConfig& c)
    : attention(c),
      attentionNorm(static_cast<int>(c.dModel), 1e-5f),
      fc1(static_cast<int>(c.dModel), static_cast<int>(c.encoderFfnDim), nn::Linear::Bias::Yes),
      fc2(static_cast<int>(c.encoderFfnDim), static_cast<int>(c.dModel), nn::Linear::Bias::Yes),
      finalNorm(static_cast<int>(c.dModel), 1e-5f) {
  register_module("self_attn", attention);
  register_module("self_attn_layer_norm", attentionNorm);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
  register_module("final_layer_norm", finalNorm);
}

Array HiggsAudio3EncoderLayer::operator()(const Array& x) {
  const Array h = x + attention(attentionNorm(x));
  return h + fc2(nn::gelu(fc1(finalNorm(h))));
}

HiggsAudio3Encoder::HiggsAudio3Encoder(const HiggsAudio3EncoderConfig& c)
    : config(c),
      conv1(static_cast<int>(c.numMelBins), static_cast<int>(c.dModel), 3, 1, 1),
      conv2(static_cast<int>(c.dModel), static_cast<int>(c.dModel), 3, 2, 1),
      positions(static_cast<int>(c.maxSourcePositions), static_cast<int>(c.dModel)),
      norm(static_cast<int>(c.dModel), 1e-5f) {
  for (int64_t i = 0; i < c.encoderLayers; ++i) layers.emplace_back(c);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("embed_positions", positions);
  register_module("layers", layers);
  register_module("layer_norm", norm);
}

Array HiggsAudio3Encoder::operator()(const Array& features) {
  Array x = tensor::transpose(features, {0, 2, 1});
  x = nn::gelu(conv2(nn::gelu(conv1(x))));
  const int B = x.shape(0), T1 = x.shape(1), D = x.shape(2);
  // The model keeps its chunks short enough; a direct caller must not read past the table.
  if (T1 > positions->weight.shape(0))
    throw STTError::invalidInput("Audio chunk exceeds the encoder positional context");
  x = x + tensor::slice(positions->weight, {0, 0}, {T1, D});
  for (auto& layer : layers) x = (*layer)(x);
  const int T2 = T1 / 2;
  x = tensor::slice(x, {0, 0, 0}, {B, 2 * T2, D});
  x = tensor::mean(tensor::reshape(x, {B, T2, 2, D}), 2);
  return norm(x);
}

HiggsAudio3Projector::HiggsAudio3Projector(const HiggsAudio3Config& c)
    : linear1(static_cast<int>(c.audioEncoderConfig.dModel), kProjectorWidth,
              nn::Linear::Bias::Yes),
      linear2(kProjectorWidth, static_cast<int>(c.textConfig.hiddenSize), nn::Linear::Bias::Yes) {
  const int D = static_cast<int>(c.audioEncoderConfig.dModel);
  if (c.projectorTemporalDownsample >= 2) temporal = nn::make<nn::Conv1d>(D, D, 3, 2, 1, 1, D);
  register_module("temporal", temporal);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array HiggsAudio3Projector::operator()(const Array& x) {
  const Array h = temporal ? temporal(x) : x;
  return linear2(nn::relu(linear1(h)));
}

}  // namespace corvane
