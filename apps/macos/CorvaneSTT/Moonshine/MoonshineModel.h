#pragma once

// The Moonshine recogniser: a whole clip encoded at once and decoded greedily (or sampled),
// the decoder re-run over every token so far at each step.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Moonshine/MoonshineConfig.h"
#include "CorvaneSTT/Moonshine/MoonshineNetworks.h"
#include "CorvaneSTT/Moonshine/MoonshineTokenizer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

class MoonshineModel : public tensor::nn::Module,
                       public STTGenerationModel,
                       public std::enable_shared_from_this<MoonshineModel> {
 public:
  /// Both networks, and "proj_out" unless the embeddings are tied, with deferred parameters.
  MoonshineModel(const MoonshineConfig& config, std::shared_ptr<MoonshineTokenizer> tokenizer);

  /// "model.encoder." and "model.decoder." keys lose "model.", tied "proj_out." entries are
  /// dropped, three-axis convolution weights go from [out, in, k] to [out, k, in].
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights, bool tieWordEmbeddings);
  /// "config.json", an optional "tokenizer.json" (any error there: no tokenizer) and every
  /// weight file, applied with the strict update: unknown keys, missing parameters and
  /// misshapen tensors all fail naming the key.
  static std::shared_ptr<MoonshineModel> fromDirectory(const std::filesystem::path& folder);
  /// A local path (leading "~" expanded) loads from disk; otherwise the repository is fetched
  /// with HF_TOKEN, else the bundle's. STTError::invalidInput "Invalid Moonshine repository
  /// ID: <text>" for anything else.
  static std::shared_ptr<MoonshineModel> fromPretrained(const std::string& text,
                                                        const HubCache& cache);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws. Fewer than 895 samples (no encoder frame) and a maxTokens of 0 or below run
  /// no decoder step: empty text, no generated ids, one token in all.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// `token` with the whole text when there is any, then `result`.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  /// Hidden states [.., d] -> logits [.., vocabSize] through the tied embedding or "proj_out".
  tensor::Array logitsForHidden(const tensor::Array& hidden);
  /// The tokenizer's text, or without one bytes for ids below 128 and "<id>" for the others.
  std::string decode(const std::vector<int64_t>& tokens) const;

  MoonshineConfig config;
  std::shared_ptr<MoonshineTokenizer> tokenizer;
  tensor::nn::Child<MoonshineEncoder> encoder;
  tensor::nn::Child<MoonshineDecoder> decoder;
  tensor::nn::Child<tensor::nn::Linear> projOut;
};

}  // namespace corvane
