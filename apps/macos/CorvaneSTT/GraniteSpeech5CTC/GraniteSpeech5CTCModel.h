#pragma once

// The Granite Speech 5 CTC recogniser: the whole utterance through the front end and the encoder
// once, the best class of every frame collapsed greedily, and the survivors decoded to text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCConfig.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCEncoder.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCTokenizer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

class GraniteSpeech5CTCModel : public tensor::nn::Module,
                               public STTGenerationModel,
                               public std::enable_shared_from_this<GraniteSpeech5CTCModel> {
 public:
  /// The encoder with deferred parameters and no tokenizer; `config` must have passed
  /// validate().
  explicit GraniteSpeech5CTCModel(const GraniteSpeech5CTCConfig& config);

  /// Keys keep their names: "num_batches_tracked" entries are dropped and a depthwise kernel
  /// stored [channels, 1, kernel] becomes [channels, kernel, 1].
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// "config.json" (decoded and validated), every ".safetensors" file of the folder in name
  /// order, quantized Linear layers where the configuration's per-layer table and a ".scales"
  /// key name them, the strict update, then "tokenizer.json". Throws
  /// STTError::modelNotInitialized "No Granite TurboCTC safetensors found" without weight files.
  static std::shared_ptr<GraniteSpeech5CTCModel> fromModelDirectory(
      const std::filesystem::path& folder);
  /// An existing path (leading "~" expanded) loads from disk; otherwise the Hub repository is
  /// resolved or downloaded with the Hub token. STTModelError::invalidRepositoryID for a text
  /// that is neither.
  static std::shared_ptr<GraniteSpeech5CTCModel> fromPretrained(const std::string& text,
                                                                const HubCache& cache);

  /// Per-frame ids -> the ids of greedy CTC: repeats of the previous frame and blanks dropped.
  static std::vector<int64_t> collapse(const std::vector<int64_t>& frameIds, int64_t blankId);

  /// features [B, rows, 4M] and an optional mask [B, rows] -> scores [B, frames, vocabSize].
  tensor::Array operator()(const tensor::Array& features,
                           const std::optional<tensor::Array>& attentionMask = std::nullopt);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws; the parameters are not read. Audio of two or more axes is averaged over its
  /// last axis; empty audio, a model without a tokenizer or a failure give an empty text.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// `token` with the text when there is any, then `result`; cancellation before or after the
  /// recognition ends the stream with kestro::CancellationError.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  /// The best class of every frame of one utterance, as recognition computes it.
  std::vector<int64_t> frameIds(const tensor::Array& audio);

  GraniteSpeech5CTCConfig config;
  tensor::nn::Child<GraniteSpeech5CTCEncoder> encoder;
  std::shared_ptr<GraniteSpeech5CTCTokenizer> tokenizer;
};

}  // namespace corvane
