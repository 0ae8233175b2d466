#pragma once

// The SenseVoice recogniser: low-frame-rate fbank features behind four learned query frames,
// the SANM encoder and a CTC head. The first three output frames tell the language, emotion and
// sound event; the frames after the fourth are decoded greedily.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceConfig.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceEncoder.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceFeatures.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceTokenizer.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

/// "language", "emotion" and "event".
using SenseVoiceTags = std::map<std::string, std::string>;

class SenseVoiceModel : public tensor::nn::Module,
                        public STTGenerationModel,
                        public std::enable_shared_from_this<SenseVoiceModel> {
 public:
  /// The module tree with deferred parameters; blank 0, no statistics, no tokenizer.
  explicit SenseVoiceModel(const SenseVoiceConfig& config);

  /// Reads "config.json", every weight file (the strict update), then the auxiliary files.
  /// Refuses an `input_size` other than `lfr_m` × `n_mels`, naming the key.
  static std::shared_ptr<SenseVoiceModel> fromDirectory(const std::filesystem::path& folder);
  /// Resolves the repository (no access token) and loads the folder. SenseVoiceModelError
  /// "Invalid repository ID: <text>" for a string that is not one.
  static std::shared_ptr<SenseVoiceModel> fromPretrained(const std::string& repository,
                                                         const HubCache& cache);
  /// "ctc.ctc_lo." renamed to "ctc_lo.", FSMN kernels [d, 1, k] to [d, k, 1]; nothing dropped.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  /// The statistics of "am.mvn", else both vectors of the configuration, each refused unless it
  /// holds `inputSize` values; then the tokenizer, whose failures leave none.
  void loadAuxiliaryFiles(const std::filesystem::path& folder);

  /// Samples (1-D, or [samples, channels] averaged) -> [T', inputSize]; no sample gives
  /// [0, lfrM · nMels].
  tensor::Array extractFeatures(const tensor::Array& audio);
  /// The text-normalisation query [B, 1, inputSize] and the language, emotion and event block
  /// [B, 3, inputSize].
  std::pair<tensor::Array, tensor::Array> buildQueries(int batchSize, const std::string& language,
                                                       bool useITN);
  /// Features [B, T, inputSize] -> log-probabilities [B, T + 4, vocabSize].
  tensor::Array operator()(const tensor::Array& features, const std::string& language, bool useITN);
  /// The tags of the arg-max ids of frames 0, 1 and 2 of log-probabilities [frames, V].
  static SenseVoiceTags parseTags(const tensor::Array& logProbabilities);
  static SenseVoiceTags tagsOfIDs(const std::vector<int32_t>& frameIDs);
  /// Arg-max ids of log-probabilities [frames, V], runs collapsed, blanks dropped, and the text.
  std::pair<std::vector<int32_t>, std::string> greedyCTCDecode(
      const tensor::Array& logProbabilities) const;
  static std::vector<int32_t> collapseCTC(const std::vector<int32_t>& frameIDs);
  /// The four lines verbose recognition prints: "Language: ", "Emotion: ", "Event: " with the
  /// tags ("?" when absent) and "Text: " with the text.
  static std::string verboseReport(const SenseVoiceTags& tags, const std::string& text);
  /// The protocol's language as a code of the query table: "auto" when absent or unknown.
  static std::string normalizeLanguage(const std::optional<std::string>& language);
  /// The query row of a code; 0 for codes not in the table.
  static int languageRow(const std::string& code);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// The language code used unchanged. Never throws; verbose prints the tags and the text.
  STTOutput generate(const tensor::Array& audio, const std::string& language, bool useITN,
                     bool verbose);
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// The result alone.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters,
                                     kestro::Executor& executor);

  SenseVoiceConfig config;
  int blankID = 0;
  tensor::nn::Child<SenseVoiceEncoder> encoder;
  tensor::nn::Child<tensor::nn::Linear> ctcLo;
  tensor::nn::Child<tensor::nn::Embedding> embed;
  std::optional<tensor::Array> cmvnMeans;
  std::optional<tensor::Array> cmvnIstd;
  std::optional<SenseVoiceTokenizer> tokenizer;

 private:
  STTOutput recognise(const tensor::Array& audio, const std::string& language, bool useITN,
                      bool verbose);
  STTWork streamWork(const tensor::Array& audio, const STTGenerateParameters& parameters);
};

}  // namespace corvane
