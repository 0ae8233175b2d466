#pragma once

// The IndexTTS vocoder: a BigVGAN generator over the GPT's latent states, with an ECAPA-TDNN
// embedding of the reference speaker projected and added before the first stage and, when
// configured, after every upsampling stage. Signals are [batch, time, channels].

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/BigVGAN/BigVGAN.h"
#include "CorvaneCodecs/SpeakerEncoders/EcapaTdnn.h"
#include "CorvaneTTS/IndexTTS/IndexTTSConfig.h"
#include "Tensor/NN/NN.h"

namespace corvane {

class IndexTTSBigVGANConditioning : public tensor::nn::Module {
 public:
  /// Refuses (DecodingError naming the key) a configuration whose lists do not pair up or
  /// whose sizes the layers cannot take. Nil speaker configuration: the default one.
  explicit IndexTTSBigVGANConditioning(
      const IndexTTSBigVGANConditioningConfig& config,
      const std::optional<EcapaTdnnConfig>& speakerEncoderConfig = std::nullopt);

  /// 512 channels, kernels [5, 3, 3, 3, 1], dilations [1, 2, 3, 4, 1], 128 attention and
  /// squeeze channels, scale 8, global context and reflect padding.
  static EcapaTdnnConfig defaultSpeakerEncoderConfig(
      const IndexTTSBigVGANConditioningConfig& config);

  /// Latent states [B, T, gptDim] and an embedding [B, D] or [B, 1, D] -> waveform [B, 1, samples].
  tensor::Array operator()(const tensor::Array& latentStates,
                           const tensor::Array& speakerEmbedding);
  /// Reference features [B, frames, mels], [B, mels, frames] or without the batch axis.
  tensor::Array speakerEmbedding(const tensor::Array& referenceFeatures);
  tensor::Array decode(const tensor::Array& latentStates, const tensor::Array& referenceFeatures);

  /// The checkpoint's tensors this tree holds, under its keys and in its layouts.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) const;
  /// The key rewriting of sanitize, before the tree is consulted.
  static std::string sanitizedKey(const std::string& key);
  /// The resampling filters: designed at construction, so a checkpoint may lack them.
  static bool isDesignedFilter(const std::string& key);

  IndexTTSBigVGANConditioningConfig config;
  int numKernels, numUpsamples;
  bool conditionInEachUpsamplingLayer;
  tensor::nn::Child<BigVGANWNConv1d> convPre;
  tensor::nn::List<BigVGANUpsampleStage> ups;
  tensor::nn::List<tensor::nn::UnaryLayer> resblocks;
  tensor::nn::Child<BigVGANActivation1d> activationPost;
  tensor::nn::Child<BigVGANWNConv1d> convPost;
  tensor::nn::Child<tensor::nn::Conv1d> condLayer;
  tensor::nn::List<tensor::nn::Conv1d> conds;
  tensor::nn::Child<EcapaTdnnBackbone> speakerEncoder;
};

}  // namespace corvane
