#pragma once

// The Bark voice: text tokens to semantic tokens, semantic tokens to the first two Encodec
// codebooks in sliding windows, those to all eight codebooks in overlapping 1024-frame windows,
// and Encodec to 24 kHz mono audio. A voice is a token history of earlier speech, given directly
// or read from a speaker preset of the model folder (fetched from the preset map's repository
// when the folder lacks it).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCodecs/Encodec/Encodec.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Bark/BarkConfig.h"
#include "CorvaneTTS/Bark/BarkGPT.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// The token layout the three stages share.
namespace bark {
inline constexpr int kTextOffset = 10048;
inline constexpr int kTextPart = 256;
inline constexpr int kTextPad = 129595;
inline constexpr int kSemanticVocabulary = 10000;
inline constexpr int kSemanticPad = 10000;
inline constexpr int kSemanticInfer = 129599;
inline constexpr int kCodebookSize = 1024;
inline constexpr int kCoarseOffset0 = 10000;
inline constexpr int kCoarseOffset1 = 11024;
inline constexpr int kCoarseSemanticPad = 12048;
inline constexpr int kCoarseInfer = 12050;
inline constexpr double kCoarsePerSemantic = 3.006012024048096;
inline constexpr int kFineWindow = 1024;
inline constexpr int kFineHop = 512;
inline constexpr int kFinePad = 1024;
inline constexpr int kFineHistory = 512;

/// Nearest integer, halves to the even neighbour.
long long nearest(double x);
/// 2 * floor(count * 75 / 49.9): coarse tokens for `count` semantic tokens.
int coarseSteps(int semanticCount);
/// The window starts of the coarse stage for `steps` tokens: one entry per window, its size.
std::vector<int> coarseWindows(int steps, int window);
/// Fine loops for T new and h history frames: max(0, ceil((T + h - 1024) / 512)) + 1.
int fineLoops(int frames, int history);
/// Loop n of a buffer of `rows` rows with h history rows: the window's first row and the first
/// row it fills.
std::pair<int, int> fineWindow(int n, int rows, int history);
/// The semantic context (last n history tokens) and the interleaved coarse context a history
/// carries into the coarse stage: n = min(floor(maxCoarseHistory / r), even count,
/// floor(2 T / r)), and the last nearest(n r) interleaved tokens less the final 2.
std::pair<std::vector<int>, std::vector<int>> coarseContext(const std::vector<int>& semantic,
                                                            const std::vector<int>& coarse,
                                                            int frames, int maxCoarseHistory);
}  // namespace bark

/// Token histories of earlier speech: semantic tokens, two coarse and eight fine codebooks.
struct BarkHistory {
  /// Checks shapes ([n >= 1], [2, T >= 1], [8, T' >= 1]) and ranges (0 ... 9999, 0 ... 1023);
  /// AudioGenerationError.invalidInput "Invalid Bark history token shapes or ranges" otherwise.
  /// Stores int32 copies.
  BarkHistory(const tensor::Array& semantic, const tensor::Array& coarse,
              const tensor::Array& fine);

  tensor::Array semantic;
  tensor::Array coarse;
  tensor::Array fine;
};

class BarkModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Builds the three networks with untrained weights; no tokenizer, codec or folder. Does not
  /// validate the configuration.
  explicit BarkModel(const BarkConfig& config);

  int sampleRate() const override { return config.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;

  /// The whole synthesis on the calling thread: 1-D float32 samples at sampleRate().
  tensor::Array generate(const std::string& text, const std::optional<BarkHistory>& history,
                         const std::optional<GenerateParameters>& parameters);

  /// The 513 semantic input ids [1, 513]: 256 text ids (+10048, padded with 129595), the last
  /// 256 history semantic tokens (padded with 10000) and 129599.
  static tensor::Array semanticPrompt(const std::vector<int>& textIds,
                                      const std::optional<BarkHistory>& history);
  std::vector<int> generateSemantic(const std::vector<int>& textIds,
                                    const std::optional<BarkHistory>& history,
                                    const GenerateParameters& parameters);
  /// Codebooks 0 and 1 as [2, F] int32.
  tensor::Array generateCoarse(const std::vector<int>& semanticTokens,
                               const std::optional<BarkHistory>& history,
                               const GenerateParameters& parameters);
  /// All eight codebooks as [8, T] int32.
  tensor::Array generateFine(const tensor::Array& coarseCodes,
                             const std::optional<BarkHistory>& history,
                             const GenerateParameters& parameters);

  /// Drops "codec." keys and attention mask buffers, removes "_orig_mod.transformer." and
  /// "_orig_mod.", and renames ".h." to ".layers.".
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  /// A speaker preset's history, read from the folder or fetched from the map's repository.
  BarkHistory history(const std::string& voice) const;

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  /// One `.audio` event, then the end; a model released before the task runs ends it quietly.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  static kestro::Async<std::shared_ptr<BarkModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  static kestro::Async<std::shared_ptr<BarkModel>> fromPretrained(const std::string& repositoryID,
                                                                  const HubCache& cache);
  /// The synchronous body of fromModelDirectory.
  static std::shared_ptr<BarkModel> load(const std::filesystem::path& folder,
                                         const HubCache& cache);

  const BarkConfig config;
  tensor::nn::Child<BarkGPT> semantic;
  tensor::nn::Child<BarkGPT> coarse;
  tensor::nn::Child<BarkFineGPT> fine;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<Encodec> codec;
  std::optional<std::filesystem::path> folder;
  BarkGenerationOptions options;

 private:
  HubCache hubCache_;
};

/// Refuses a tokenizer whose ids, offset into the semantic input, would reach the text pad
/// (AudioGenerationError.invalidInput naming both).
void checkBarkTokenizer(const kestro::PretrainedTokenizer& tokenizer);

/// Refuses a codec other than 24 kHz mono (AudioGenerationError.invalidInput "Bark's codec must
/// run at 24 kHz") and one with fewer than 8 codebooks of 1024 entries, naming both.
void checkBarkCodec(const Encodec& codec);

}  // namespace corvane
