#pragma once

// The FireRedASR2 recogniser: fbank features with the folder's normalisation, a conformer
// encoder and a transformer decoder searched with a beam of 3, long audio cut into chunks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Config.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Decoder.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Encoder.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Features.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Tokenizer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

/// Failures of FireRedASR2's Hub loader: domain "FireRedASR2Model", code 1.
class FireRedASR2ModelError : public std::runtime_error {
 public:
  explicit FireRedASR2ModelError(const std::string& description)
      : std::runtime_error(description) {}
  std::string domain() const { return "FireRedASR2Model"; }
  int code() const { return 1; }
};

class FireRedASR2Model : public tensor::nn::Module,
                         public STTGenerationModel,
                         public std::enable_shared_from_this<FireRedASR2Model> {
 public:
  /// Both networks with deferred parameters; no tokenizer, no statistics.
  explicit FireRedASR2Model(const FireRedASR2Config& config);

  /// Reads "config.json", the optional "cmvn.json" and "dict.txt" and every weight file, and
  /// applies the weights with the strict update. Statistics whose lengths differ from each other
  /// or from `idim` are refused, naming "cmvn.json".
  static std::shared_ptr<FireRedASR2Model> fromDirectory(const std::filesystem::path& folder);
  /// Resolves the repository (no access token) and loads the folder. FireRedASR2ModelError
  /// "Invalid repository ID: <text>" for a string that is not one.
  static std::shared_ptr<FireRedASR2Model> fromPretrained(const std::string& repository,
                                                          const HubCache& cache);
  /// Source checkpoint keys and PyTorch convolution layouts into the model's; the output
  /// projection copied from the embedding when the checkpoint ties them.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  /// Features [B, T, idim] -> encoder states [B, T', d].
  tensor::Array encode(const tensor::Array& features);
  /// Logits [B, L, V] of every position of tokens [B, L] over the features.
  tensor::Array operator()(const tensor::Array& features, const tensor::Array& tokens);
  /// One step; a cache of another layer count is replaced by an empty one.
  std::pair<tensor::Array, FireRedASR2DecoderCache> decodeOneStep(
      const tensor::Array& tokens, const tensor::Array& encoderOutput,
      const FireRedASR2DecoderCache& cache);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: chunk durations the chunker refuses give the empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// One piece of audio. Fewer than 400 samples (no frame) give the empty output without
  /// running a network.
  STTOutput generate(const tensor::Array& audio, int beamSize, float softmaxSmoothing,
                     float lengthPenalty, float eosPenalty, int maxLen,
                     const std::optional<std::string>& language);
  /// The result alone; refusals of the chunker end the stream with their STTError.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  /// generate, throwing what the chunker refuses.
  STTOutput transcribe(const tensor::Array& audio, const STTGenerateParameters& parameters);

  std::vector<std::string> vocabulary() const;

  FireRedASR2Config config;
  tensor::nn::Child<FireRedASR2Encoder> encoder;
  tensor::nn::Child<FireRedASR2TransformerDecoder> decoder;
  std::shared_ptr<FireRedASR2Tokenizer> tokenizer;
  FireRedASR2CMVNStats cmvnStats;
};

}  // namespace corvane
