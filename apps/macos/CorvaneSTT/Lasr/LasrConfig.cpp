#include "CorvaneSTT/Lasr/LasrConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

using decoding::optionalSize;
using decoding::rejectValue;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight tensor, 1 GB in float32

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

}  // namespace

LasrEncoderConfig LasrEncoderConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  LasrEncoderConfig c;
  c.hiddenSize = optionalSize(o, "hidden_size", path, c.hiddenSize, 16384);
  c.numHiddenLayers = optionalSize(o, "num_hidden_layers", path, c.numHiddenLayers, 256);
  c.numAttentionHeads = optionalSize(o, "num_attention_heads", path, c.numAttentionHeads, 256);
  c.numKeyValueHeads = optionalSize(o, "num_key_value_heads", path, c.numAttentionHeads, 256);
  c.intermediateSize = optionalSize(o, "intermediate_size", path, c.intermediateSize, 65536);
  read(o, "hidden_act", path, c.hiddenAct);
  c.convKernelSize = optionalSize(o, "conv_kernel_size", path, c.convKernelSize, 4096);
  read(o, "convolution_bias", path, c.convolutionBias);
  c.numMelBins = optionalSize(o, "num_mel_bins", path, c.numMelBins, 4096);
  c.subsamplingConvChannels =
      optionalSize(o, "subsampling_conv_channels", path, c.subsamplingConvChannels, 16384);
  c.subsamplingConvKernelSize =
      optionalSize(o, "subsampling_conv_kernel_size", path, c.subsamplingConvKernelSize, 1024);
  c.subsamplingConvStride =
      optionalSize(o, "subsampling_conv_stride", path, c.subsamplingConvStride, 1024);
  read(o, "dropout", path, c.dropout);
  read(o, "attention_dropout", path, c.attentionDropout);
  read(o, "activation_dropout", path, c.activationDropout);
  read(o, "layer_norm_eps", path, c.layerNormEps);
  read(o, "batch_norm_momentum", path, c.batchNormMomentum);
  read(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(o, "attention_bias", path, c.attentionBias);
  read(o, "rope_theta", path, c.ropeTheta);
  read(o, "rope_type", path, c.ropeType);
  const std::string ropePath = decoding::childPath(path, "rope_parameters");
  if (auto it = o.find("rope_parameters"); it != o.end()) {
    // Present means an object: null here fails, unlike every other key.
    decoding::expectObject(*it, ropePath);
    read(*it, RopeCodingKeys::ropeTheta, ropePath, c.ropeTheta);
    read(*it, RopeCodingKeys::ropeType, ropePath, c.ropeType);
  }
  read(o, "conv_residual_weights", path, c.convResidualWeights);
  read(o, "feed_forward_residual_weights", path, c.feedForwardResidualWeights);

  if (c.hiddenSize % c.numAttentionHeads != 0)
    rejectValue(path, "num_attention_heads", "Expected a divisor of hidden_size");
  if (c.numAttentionHeads % c.numKeyValueHeads != 0)
    rejectValue(path, "num_key_value_heads", "Expected a divisor of num_attention_heads");
  // The rotary tables repeat ⌈D / 2⌉ angles twice: only an even head width matches them.
  if (c.headDim() % 2 != 0)
    rejectValue(path, "num_attention_heads",
                "Expected an even head width, found " + std::to_string(c.headDim()));
  if (!(c.ropeTheta > 0) || !std::isfinite(c.ropeTheta))
    rejectValue(std::string(o.contains("rope_parameters") ? ropePath : path), "rope_theta",
                "Expected a positive finite rotary base");
  if (c.convResidualWeights.size() < 2)
    rejectValue(path, "conv_residual_weights", "Expected at least two weights");
  if (c.feedForwardResidualWeights.size() < 2)
    rejectValue(path, "feed_forward_residual_weights", "Expected at least two weights");
  if (c.hiddenSize * c.intermediateSize > kElementLimit)
    rejectValue(path, "intermediate_size", "The feed-forward layers would be too large");
  if (c.hiddenSize * c.hiddenSize * c.subsamplingConvKernelSize > kElementLimit)
    rejectValue(path, "subsampling_conv_kernel_size", "The subsampling would be too large");
  if (c.hiddenSize * c.subsamplingConvChannels * c.subsamplingConvKernelSize > kElementLimit)
    rejectValue(path, "subsampling_conv_channels", "The subsampling would be too large");
  if (c.hiddenSize * c.numMelBins > kElementLimit)
    rejectValue(path, "num_mel_bins", "The input projection would be too large");
  if (c.hiddenSize * c.convKernelSize > kElementLimit)
    rejectValue(path, "conv_kernel_size", "The depth-wise convolution would be too large");
  return c;
}

LasrCTCConfig LasrCTCConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  LasrCTCConfig c;
  c.vocabSize = optionalSize(o, "vocab_size", "", c.vocabSize, int64_t{1} << 20);
  if (const nlohmann::json* encoder = decoding::member(o, "encoder_config", ""))
    c.encoderConfig = LasrEncoderConfig::decode(*encoder, "encoder_config");
  read(o, "ctc_loss_reduction", "", c.ctcLossReduction);
  read(o, "ctc_zero_infinity", "", c.ctcZeroInfinity);
  read(o, "pad_token_id", "", c.padTokenId);
  read(o, "initializer_range", "", c.initializerRange);
  read(o, "model_type", "", c.modelType);
  if (c.vocabSize * c.encoderConfig.hiddenSize > kElementLimit)
    rejectValue("", "vocab_size", "The CTC head would be too large");
  if (c.padTokenId < 0 || c.padTokenId >= c.vocabSize)
    rejectValue("", "pad_token_id",
                "Expected an id below vocab_size (" + std::to_string(c.vocabSize) + ")");
  return c;
}

}  // namespace corvane
