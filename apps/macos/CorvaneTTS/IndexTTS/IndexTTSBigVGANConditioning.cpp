#include "CorvaneTTS/IndexTTS/IndexTTSBigVGANConditioning.h"

#include <algorithm>

#include "CorvaneTTS/IndexTTS/IndexTTSCore.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

const IndexTTSBigVGANConditioningConfig& checked(const IndexTTSBigVGANConditioningConfig& config) {
  config.checkSizes();
  return config;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

IndexTTSBigVGANConditioning::IndexTTSBigVGANConditioning(
    const IndexTTSBigVGANConditioningConfig& configIn,
    const std::optional<EcapaTdnnConfig>& speakerConfig)
    : config(checked(configIn)),
      numKernels(static_cast<int>(config.resblockKernelSizes.size())),
      numUpsamples(static_cast<int>(config.upsampleRates.size())),
      conditionInEachUpsamplingLayer(config.condDVectorInEachUpsamplingLayer) {
  const auto activation = config.activation == "snake" ? BigVGANActivationType::snake
                                                       : BigVGANActivationType::snakebeta;
  const bool typeTwo = config.resblock == "2";
  const int c0 = config.upsampleInitialChannel;
  convPre = nn::make<BigVGANWNConv1d>(config.gptDim, c0, 7, 1, 3, 1, 1, true);
  for (int i = 0; i < numUpsamples; ++i) {
    const int rate = config.upsampleRates[i], kernel = config.upsampleKernelSizes[i];
    ups.push_back(nn::make<BigVGANUpsampleStage>(nn::make<BigVGANWNConvTranspose1d>(
        c0 >> i, c0 >> (i + 1), kernel, rate, (kernel - rate) / 2, 1, 0, 1, true)));
    for (int j = 0; j < numKernels; ++j) {
      const int k = config.resblockKernelSizes[j];
      const auto& d = config.resblockDilationSizes[j];
      if (typeTwo) {
        resblocks.push_back(
            nn::make<BigVGANAMPBlock2>(c0 >> (i + 1), config.snakeLogscale, activation, k, d));
      } else {
        resblocks.push_back(
            nn::make<BigVGANAMPBlock1>(c0 >> (i + 1), config.snakeLogscale, activation, k, d));
      }
    }
  }
  const int last = c0 >> numUpsamples;
  activationPost =
      nn::make<BigVGANActivation1d>(last, activation, config.snakeLogscale, 2, 2, 12, 12);
  convPost = nn::make<BigVGANWNConv1d>(last, 1, 7, 1, 3, 1, 1, config.useBiasAtFinal);
  condLayer = nn::make<nn::Conv1d>(config.speakerEmbeddingDim, c0, 1);
  if (conditionInEachUpsamplingLayer)
    for (int i = 1; i <= numUpsamples; ++i)
      conds.push_back(nn::make<nn::Conv1d>(config.speakerEmbeddingDim, c0 >> i, 1));
  speakerEncoder =
      nn::make<EcapaTdnnBackbone>(speakerConfig.value_or(defaultSpeakerEncoderConfig(config)));
  register_module("conv_pre", convPre);
  register_module("ups", ups);
  register_module("resblocks", resblocks);
  register_module("activation_post", activationPost);
  register_module("conv_post", convPost);
  register_module("cond_layer", condLayer);
  register_module("conds", conds);
  register_module("speaker_encoder", speakerEncoder);
}

EcapaTdnnConfig IndexTTSBigVGANConditioning::defaultSpeakerEncoderConfig(
    const IndexTTSBigVGANConditioningConfig& c) {
  return EcapaTdnnConfig(c.numMels, 512, c.speakerEmbeddingDim, {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1},
                         128, 8, 128, true, true);
}

Array IndexTTSBigVGANConditioning::operator()(const Array& latentStates, const Array& embedding) {
  if (latentStates.ndim() != 3 || latentStates.shape(2) != config.gptDim)
    throw IndexTTSError::invalidInput("latentStates must have shape [batch, time, " +
                                      std::to_string(config.gptDim) + "]; got " +
                                      indexTTSShapeText(latentStates.shape()) + ".");
  Array s = embedding.astype(tensor::Dtype::Float32);
  if (s.ndim() == 2) s = tensor::expand_dims(s, 1);
  if (s.ndim() != 3 || s.shape(0) != latentStates.shape(0) || s.shape(1) != 1 ||
      s.shape(2) != config.speakerEmbeddingDim) {
    const std::string D = std::to_string(config.speakerEmbeddingDim);
    throw IndexTTSError::invalidInput("speakerEmbedding must have shape [batch, " + D +
                                      "] or [batch, 1, " + D + "]; got " +
                                      indexTTSShapeText(embedding.shape()) + ".");
  }
  Array x = convPre(latentStates) + condLayer(s);
  for (int i = 0; i < numUpsamples; ++i) {
    x = ups[static_cast<std::size_t>(i)](x);
    if (conditionInEachUpsamplingLayer) x = x + conds[static_cast<std::size_t>(i)](s);
    Array y = resblocks[static_cast<std::size_t>(i * numKernels)](x);
    for (int j = 1; j < numKernels; ++j)
      y = y + resblocks[static_cast<std::size_t>(i * numKernels + j)](x);
    x = y / Array(static_cast<float>(numKernels), tensor::Dtype::Float32);
  }
  x = convPost(activationPost(x));
  x = config.useTanhAtFinal ? tensor::tanh(x) : tensor::clip(x, Array(-1.0f), Array(1.0f));
  return tensor::transpose(x, {0, 2, 1});
}

Array IndexTTSBigVGANConditioning::speakerEmbedding(const Array& features) {
  Array f = features.astype(tensor::Dtype::Float32);
  if (f.ndim() == 2) f = tensor::expand_dims(f, 0);
  const std::string M = std::to_string(config.numMels);
  if (f.ndim() != 3)
    throw IndexTTSError::invalidInput("referenceFeatures must have shape [batch, frames, " + M +
                                      "] or [batch, " + M + ", frames]; got " +
                                      indexTTSShapeText(features.shape()) + ".");
  if (f.shape(2) != config.numMels && f.shape(1) == config.numMels)
    f = tensor::transpose(f, {0, 2, 1});
  if (f.shape(2) == config.numMels) {
    // Reflect padding needs more frames than the encoder's widest padding.
    const auto& c = speakerEncoder->config;
    int widest = 0;
    for (std::size_t i = 0; i < c.kernelSizes.size() && i < c.dilations.size(); ++i)
      widest = std::max(widest, (c.kernelSizes[i] - 1) * c.dilations[i] / 2);
    if (f.shape(1) <= widest)
      throw IndexTTSError::invalidInput("referenceFeatures has " + std::to_string(f.shape(1)) +
                                        " frames; the speaker encoder needs at least " +
                                        std::to_string(widest + 1) + ".");
    return speakerEncoder(f);
  }
  throw IndexTTSError::invalidInput("referenceFeatures must include " + M + " mel bins; got " +
                                    indexTTSShapeText(features.shape()) + ".");
}

Array IndexTTSBigVGANConditioning::decode(const Array& latentStates,
                                          const Array& referenceFeatures) {
  return (*this)(latentStates, speakerEmbedding(referenceFeatures));
}

std::string IndexTTSBigVGANConditioning::sanitizedKey(const std::string& original) {
  std::string key = original.rfind("bigvgan.", 0) == 0 ? original.substr(8) : original;
  // The up-sampling stages keep their convolution under "0", as checkpoints do: nothing to
  // rewrite there.
  for (int n = 0; n < 4; ++n)
    replaceAll(key, "speaker_encoder.blocks." + std::to_string(n) + ".",
               "speaker_encoder.block" + std::to_string(n) + ".");
  static const std::pair<const char*, const char*> rows[] = {
      {"norm.norm", "norm"},   {"conv.conv", "conv"}, {"conv1.conv", "conv1"},
      {"conv2.conv", "conv2"}, {"fc.conv", "fc"},     {"asp_bn.norm", "asp_bn"}};
  for (const auto& [from, to] : rows) replaceAll(key, from, to);
  return key;
}

bool IndexTTSBigVGANConditioning::isDesignedFilter(const std::string& key) {
  return key.size() >= 7 && key.compare(key.size() - 7, 7, ".filter") == 0;
}

std::map<std::string, Array> IndexTTSBigVGANConditioning::sanitize(
    const std::map<std::string, Array>& weights) const {
  std::map<std::string, Array> current;
  for (const auto& [key, value] : parameters()) current.emplace(key, value);
  std::map<std::string, Array> out;
  for (const auto& [original, value] : weights) {
    if (original.find("num_batches_tracked") != std::string::npos) continue;
    const std::string key = sanitizedKey(original);
    const auto it = current.find(key);
    if (it == current.end()) continue;
    Array v = value;
    if (v.shape() != it->second.shape()) {
      if (key.find("ups.") != std::string::npos && v.ndim() == 3) {
        v = tensor::transpose(v, {1, 2, 0});
      } else if (v.ndim() == 3) {
        v = tensor::transpose(v, {0, 2, 1});
      } else if (v.ndim() == 4) {
        v = tensor::transpose(v, {0, 2, 3, 1});
      }
    }
    out.insert_or_assign(key, v);
  }
  return out;
}

}  // namespace corvane
