#pragma once

// The Qwen3 forced aligner: a Qwen3-ASR network whose head classifies timestamp slots instead of
// predicting tokens. One forward pass over the audio and the transcript, in which every word is
// followed by a start and an end timestamp token, gives each word its times.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRAudioEncoder.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRModel.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTextModel.h"
#include "CorvaneSTT/Qwen3ForcedAligner/ForceAlignProcessor.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

class Qwen3ForcedAlignerModel : public tensor::nn::Module {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  static constexpr int64_t kDefaultTimestampTokenId = 151705;
  static constexpr float kDefaultSegmentTime = 80.0f;  // milliseconds per class
  static constexpr int64_t kDefaultClassifyNum = 5000;

  /// `config` is expected to have passed validate().
  explicit Qwen3ForcedAlignerModel(const Qwen3ASRConfig& config);

  /// "config.json" (decoded, then validated), the tokenizer (its file written first when
  /// missing), every ".safetensors" file in name order, the clean-up, quantized text layers and
  /// the strict update.
  static std::shared_ptr<Qwen3ForcedAlignerModel> fromDirectory(
      const std::filesystem::path& folder);
  /// Qwen3ASRModelError of domain "Qwen3ForcedAlignerModel", "Invalid repository ID: <text>",
  /// for a text that is not owner/name.
  static std::shared_ptr<Qwen3ForcedAlignerModel> fromPretrained(const std::string& text,
                                                                 const HubCache& cache);
  /// sanitizeQwen3ASRWeights, never dropping the head.
  static Weights sanitize(const Weights& weights);

  /// HTK mel scale and a symmetric window; a 2-D input is taken as ready [T, mel bins] features.
  Qwen3ASRAudioInput preprocessAudio(const tensor::Array& audio) const;
  /// Class scores [1, L, classes] of the prompt ids, the audio rows over its placeholders.
  tensor::Array operator()(const tensor::Array& ids,
                           const std::optional<tensor::Array>& features = std::nullopt,
                           const std::optional<tensor::Array>& featureAttentionMask = std::nullopt);
  /// Word times of `text` in `audio`. Throws STTError::modelNotInitialized "Tokenizer not loaded"
  /// without a tokenizer and STTError::generationFailed when the prompt holds fewer than two
  /// timestamp tokens per word.
  ForcedAlignResult generate(const tensor::Array& audio, const std::string& text,
                             const std::string& language);

  int64_t timestampTokenId() const;
  float segmentTime() const;

  Qwen3ASRConfig config;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  ForceAlignProcessor alignerProcessor;
  tensor::nn::Child<Qwen3ASRAudioEncoder> audioTower;
  tensor::nn::Child<Qwen3ASRTextModel> model;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
};

}  // namespace corvane
