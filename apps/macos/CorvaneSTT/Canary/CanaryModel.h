#pragma once

// The Canary recogniser: a FastConformer encoder over NeMo log-mel features and a transformer
// decoder prompted with language tokens, long audio cut into chunks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Canary/CanaryConfig.h"
#include "CorvaneSTT/Canary/CanaryDecoder.h"
#include "CorvaneSTT/Canary/CanaryEncoder.h"
#include "CorvaneSTT/Canary/CanaryTokenizer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {

class CanaryModel : public tensor::nn::Module,
                    public STTGenerationModel,
                    public std::enable_shared_from_this<CanaryModel> {
 public:
  /// Fresh (deferred) parameters until the loader replaces them.
  CanaryModel(CanaryConfig config, std::shared_ptr<CanaryTokenizer> tokenizer);

  // Loading.
  /// A local path (leading "~" expanded) loads from disk; otherwise a repository id is fetched
  /// (token from HF_TOKEN, else the bundle). STTError::invalidInput "Invalid Canary repository
  /// ID: " for anything else.
  static std::shared_ptr<CanaryModel> fromPretrained(const std::string& text,
                                                     const HubCache& cache);
  /// Loads "config.json", the tokenizer and every weight file, in any of the three layouts,
  /// with the strict update: unknown keys, missing parameters and misshapen tensors all fail.
  static std::shared_ptr<CanaryModel> fromDirectory(const std::filesystem::path& folder);
  /// Rewrites NeMo or flattened checkpoint keys into the model's own; the model's own layout
  /// comes back unchanged. With a projection of projectionShape ([out, in]) the NeMo layout's
  /// "encoder_decoder_proj." weights of that shape load as the encoder's projection.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights,
      const std::optional<std::pair<int, int>>& projectionShape = std::nullopt);
  static std::map<std::string, tensor::Array> remapNemoCheckpointKeys(
      const std::map<std::string, tensor::Array>& weights,
      const std::optional<std::pair<int, int>>& projectionShape = std::nullopt);
  static std::map<std::string, tensor::Array> remapFlattenedCheckpointKeys(
      const std::map<std::string, tensor::Array>& weights);
  static std::optional<std::string> remapNemoDecoderLayerKey(const std::string& rest);
  static std::optional<std::string> remapFlattenedDecoderLayerKey(const std::string& rest);
  static std::string remapFlattenedSubLayerKey(const std::string& subKey);
  static std::string remapFlattenedAttentionKey(const std::string& key);

  // Generation.
  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: a refused input gives the empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// `token` with the whole text when there is any, then `result`; a refused input ends the
  /// stream with its STTError.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  /// The same as generate, throwing STTError for what it refuses.
  STTOutput transcribe(const tensor::Array& audio, const STTGenerateParameters& parameters);

  /// Features [1, T, F] of a waveform (channels on the last axis are averaged); [T, F] and
  /// [B, T, F] features pass through.
  tensor::Array preprocessAudio(const tensor::Array& audio) const;
  /// (encoder output, output lengths, float mask [B, frames] of valid frames).
  std::tuple<tensor::Array, tensor::Array, tensor::Array> encode(const tensor::Array& mel);
  std::string decode(const std::vector<int64_t>& tokens) const;
  /// The emitted ids of one chunk (end token excluded) and the prompt length.
  std::pair<std::vector<int64_t>, int64_t> transcribeChunk(const tensor::Array& chunk,
                                                           const std::string& language,
                                                           const STTGenerateParameters& parameters);
  /// The prompt for a language code and the end id, from the tokenizer or the configuration.
  std::pair<std::vector<int64_t>, int64_t> promptAndEnd(const std::string& language) const;

  CanaryConfig config;
  std::shared_ptr<CanaryTokenizer> tokenizer;
  tensor::nn::Child<CanaryEncoder> encoder;
  tensor::nn::Child<CanaryDecoder> decoder;

 private:
  static std::optional<std::string> remapPreEncodeConvKey(const std::string& key);
  static bool isDroppedPreEncodeConvKey(const std::string& key);
};

/// The layer filter of a Canary folder: layers whose ".scales" the checkpoint holds, with the
/// per-layer setting, else the configuration's.
tensor::nn::QuantizationFilter canaryQuantizationFilter(
    const std::map<std::string, tensor::Array>& weights, const CanaryConfig& config);

}  // namespace corvane
