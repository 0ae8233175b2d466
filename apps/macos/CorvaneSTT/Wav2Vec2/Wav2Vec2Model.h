#pragma once

// The Wav2Vec2/MMS recogniser: normalised raw samples through the network and a linear CTC
// head, collapsed greedily and spelled through the folder's vocabulary (one per language for
// MMS, whose per-language adapter and head are chosen at load).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Config.h"
#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Networks.h"

namespace corvane {

class Wav2Vec2CTCModel : public tensor::nn::Module,
                         public STTGenerationModel,
                         public std::enable_shared_from_this<Wav2Vec2CTCModel> {
 public:
  /// The network and a head of `vocabSize` rows with deferred parameters.
  Wav2Vec2CTCModel(const Wav2Vec2STTConfig& config, Wav2Vec2Vocabulary vocabulary,
                   Wav2Vec2Vocabularies vocabularies);

  /// The map for this class: the "wav2vec2." prefix and the head stay.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  static std::string normalizedLanguageCode(const std::string& lowercased) {
    return wav2vec2NormalizedLanguageCode(lowercased);
  }
  /// "vocab.json" of the folder; none when it is missing; read and JSON errors are thrown.
  static Wav2Vec2Vocabularies loadVocabularies(const std::filesystem::path& folder);
  static Wav2Vec2Vocabulary selectDefaultVocabulary(const Wav2Vec2Vocabularies& set,
                                                    const std::optional<std::string>& language) {
    return selectWav2Vec2DefaultVocabulary(set, language);
  }
  /// The tensors of the folder's ".safetensors" files in name order, "adapter." files only
  /// with `includeAdapters`; STTError::modelNotInitialized "No safetensors files found in
  /// <folder>" when none is left.
  static std::map<std::string, tensor::Array> loadWeights(const std::filesystem::path& folder,
                                                          bool includeAdapters);
  /// "adapter.<code>.safetensors" for the language (as given, then its normalised code), or
  /// "eng", "en" without one, else the first adapter file by name; none without adapter
  /// files or when the folder cannot be listed.
  static std::optional<std::filesystem::path> adapterWeightsURL(
      const std::filesystem::path& folder, const std::optional<std::string>& language);

  /// Configuration, vocabularies, main weights and the language's adapter file, all applied
  /// with the strict update: unknown keys, missing parameters and misshapen tensors fail
  /// naming the key. An adapter's head may bring its own row count.
  static std::shared_ptr<Wav2Vec2CTCModel> fromModelDirectory(
      const std::filesystem::path& folder, const std::optional<std::string>& language);
  /// A local path (leading "~" expanded) loads from disk; otherwise the repository is fetched
  /// with HF_TOKEN, else the bundle's. STTError::invalidInput "Invalid Wav2Vec2/MMS repository
  /// ID: <text>" for anything else.
  static std::shared_ptr<Wav2Vec2CTCModel> fromPretrained(
      const std::string& text, const std::optional<std::string>& language, const HubCache& cache);

  /// Per batch row: the frame-wise best classes, repeats and blanks dropped.
  static std::vector<std::vector<int32_t>> greedyCTCTokens(const tensor::Array& logits,
                                                           int64_t blankTokenId);

  /// Each row of [B, T] to zero mean and unit deviation in float32: (x − m) / (d + 1e-7).
  static tensor::Array normalized(const tensor::Array& rows);

  /// Normalised samples [T] or [B, T] -> logits [B, T', rows of the head].
  tensor::Array operator()(const tensor::Array& samples);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws. Rows shorter than the convolutions' receptive field (400 samples at the
  /// defaults), and audio without samples, give the empty text without running the network.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// `token` with the whole text when there is any, then `result`.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  /// The language's vocabulary (as given, then its normalised code), else the default one.
  const Wav2Vec2Vocabulary& vocabulary(const std::optional<std::string>& language) const;
  /// Tokens concatenated with "|" as a space; ids the vocabulary lacks add nothing. With an
  /// empty vocabulary the ids in decimal, space-separated.
  std::string decode(const std::vector<int32_t>& tokens,
                     const std::optional<std::string>& language) const;

  const Wav2Vec2STTConfig config;
  Wav2Vec2Vocabularies vocabularies;
  Wav2Vec2Vocabulary defaultVocabulary;
  tensor::nn::Child<Wav2Vec2STTModel> wav2vec2;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
};

}  // namespace corvane
