#pragma once

// Smart Turn: whether a speaker has finished a turn, from the last seconds of audio. A
// Whisper-style encoder reads a log-mel window, attention pooling collapses its frames and a
// small classifier gives one logit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneVAD/Loading/CheckpointLoading.h"
#include "CorvaneVAD/SmartTurn/SmartTurnConfig.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Array.h"
#include "Tensor/Dtype.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

struct SmartTurnEndpointOutput {
  /// 1 when the turn is predicted to have ended.
  std::int64_t prediction = 0;
  float probability = 0;
};

class SmartTurnWhisperEncoder;

class SmartTurnModel : public tensor::nn::Module {
 public:
  explicit SmartTurnModel(const SmartTurnConfig& config = {});
  ~SmartTurnModel() override;

  const SmartTurnConfig& config() const { return config_; }
  /// Float16 when the configuration says "float16", float32 otherwise.
  tensor::Dtype modelDType() const;

  /// Features [M, F] or [B, M, F] to [B, 1] logits, or probabilities unless `returnLogits`.
  tensor::Array operator()(const tensor::Array& features, bool returnLogits = false);

  /// The model input [nMels, F] of one-axis audio at `sampleRate` (absent: already at the
  /// processor's rate): resampled, cut or front-padded to the window, optionally normalised.
  tensor::Array prepareInputFeatures(const tensor::Array& audio,
                                     std::optional<std::int64_t> sampleRate = std::nullopt) const;
  tensor::Array prepareInputFeatures(const std::filesystem::path& audioURL) const;

  /// Prediction 1 when the probability exceeds the threshold (the processor's when absent).
  SmartTurnEndpointOutput predictEndpoint(const tensor::Array& audio,
                                          std::optional<std::int64_t> sampleRate = std::nullopt,
                                          std::optional<float> threshold = std::nullopt);
  SmartTurnEndpointOutput predictEndpoint(const std::filesystem::path& audioURL,
                                          std::optional<float> threshold = std::nullopt);

  /// Rewrites the training checkpoint's keys and kernel layouts to the model's.
  static vad::Weights sanitize(const vad::Weights& weights);
  /// "config.json" and every ".safetensors" file of the folder; every parameter is verified.
  static std::shared_ptr<SmartTurnModel> fromModelDirectory(const std::filesystem::path& folder);
  /// Resolves "owner/name" on the shared concurrent queue and loads it.
  static kestro::Future<std::shared_ptr<SmartTurnModel>> fromPretrained(const std::string& repoID,
                                                                        const HubCache& cache = {});

 private:
  SmartTurnEndpointOutput decide(const tensor::Array& features, std::optional<float> threshold);
  tensor::Array featuresOfWindow(std::vector<float> samples) const;

  SmartTurnConfig config_;
  tensor::nn::Child<SmartTurnWhisperEncoder> encoder_;
  tensor::nn::Child<tensor::nn::Linear> poolAttention0_, poolAttention2_;
  tensor::nn::Child<tensor::nn::Linear> classifier0_;
  tensor::nn::Child<tensor::nn::LayerNorm> classifier1_;
  tensor::nn::Child<tensor::nn::Linear> classifier4_, classifier6_;
};

}  // namespace corvane
