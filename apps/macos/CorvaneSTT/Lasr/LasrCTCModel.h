#pragma once

// The LASR recogniser: NeMo log-mel features, the conformer encoder, a linear CTC head and
// greedy CTC decoding to SentencePiece pieces, the whole input in one pass.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneSTT/Lasr/LasrConfig.h"
#include "CorvaneSTT/Lasr/LasrEncoder.h"
#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

class LasrCTCModel : public tensor::nn::Module,
                     public STTGenerationModel,
                     public std::enable_shared_from_this<LasrCTCModel> {
 public:
  /// The encoder and head with deferred parameters.
  LasrCTCModel(const LasrCTCConfig& config, std::optional<SentencePieceTokenizer> tokenizer);

  /// Drops "rotary_emb.inv_freq" and "…num_batches_tracked" entries, turns three-axis
  /// weights of keys holding "conv" from [out, in, k] to [out, k, in], and squeezes a
  /// [vocab, hidden, 1] "ctc_head.weight". Keys are never renamed.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// "config.json", an optional "tokenizer.json" (any error there: no tokenizer) and every
  /// weight file, applied with the strict update: unknown keys, missing parameters and
  /// misshapen tensors all fail naming the key.
  static std::shared_ptr<LasrCTCModel> fromModelDirectory(const std::filesystem::path& folder);
  /// A local path (leading "~" expanded) loads from disk; otherwise the repository is fetched
  /// with HF_TOKEN, else the bundle's. STTError::invalidInput "Invalid LASR repository ID:
  /// <text>" for anything else.
  static std::shared_ptr<LasrCTCModel> fromPretrained(const std::string& text,
                                                      const HubCache& cache);

  /// The front end's settings for `numMelBins` bins.
  static ParakeetPreprocessConfig preprocessConfig(int64_t numMelBins);
  /// Per row: a frame's best class is emitted when it differs from the previous frame's and is
  /// not the blank.
  static std::vector<int64_t> greedyCTCCollapse(const std::vector<int64_t>& frameIds,
                                                int64_t blankId);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;

  /// Features [B, T, mels] -> scores [B, T₂, vocab], without a mask.
  tensor::Array operator()(const tensor::Array& features);
  /// [B, T, mels] as given, [T, mels] with a batch axis, anything else as audio (channels
  /// averaged over the last axis) through the front end -> [1, T, mels]. Throws
  /// std::invalid_argument for what none of these rules takes: no axes, audio that is not one
  /// channel after averaging, and no samples.
  tensor::Array prepareFeatures(const tensor::Array& input) const;
  /// The best class of every frame of the first row.
  std::vector<int64_t> frameIds(const tensor::Array& scores) const;
  /// The tokenizer's text, or the ids in decimal joined by spaces.
  std::string decode(const std::vector<int64_t>& ids) const;

  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws. Input none of the preparation rules takes, and features too short for the
  /// subsampling or without a row, run no network and give the empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// `token` with the text when there is any, then `result`.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  LasrCTCConfig config;
  std::optional<SentencePieceTokenizer> tokenizer;
  tensor::nn::Child<LasrEncoder> encoder;
  tensor::nn::Child<tensor::nn::Linear> ctcHead;

 private:
  std::optional<tensor::Array> takeFeatures(const tensor::Array& input) const;
};

}  // namespace corvane
