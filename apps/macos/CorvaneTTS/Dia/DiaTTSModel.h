#pragma once

// The Dia voice: a dialogue marked "[S1]" and "[S2]" read as bytes, nine (by default) codebook
// channels written on a delay pattern under classifier-free guidance, and the Descript codec at
// 44.1 kHz. Voice, reference audio and text and language are accepted and ignored.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Dia/DiaModel.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"

namespace corvane {

/// The voice's own failures; they carry no message text beyond their case.
class DiaError : public std::exception {
 public:
  enum class Kind { invalidRepo, noAudio };
  static DiaError invalidRepo(std::string repository) {
    return DiaError(Kind::invalidRepo, std::move(repository));
  }
  static DiaError noAudio() { return DiaError(Kind::noAudio, {}); }
  Kind kind() const { return kind_; }
  /// The repository string of invalidRepo.
  const std::string& repository() const { return repository_; }
  const char* what() const noexcept override {
    return kind_ == Kind::noAudio ? "DiaError.noAudio" : "DiaError.invalidRepo";
  }

 private:
  DiaError(Kind kind, std::string repository) : kind_(kind), repository_(std::move(repository)) {}
  Kind kind_;
  std::string repository_;
};

/// The encoded text: tokens, positions, padding mask [1, L] and encoder mask [1, 1, L, L].
struct DiaEncodedText {
  tensor::Array tokens, positions, paddingMask, encoderMask;
};

/// Bytes of the text with "[S1]" and "[S2]" as bytes 1 and 2, padded with `textPadValue` or cut
/// to `textLength`.
DiaEncodedText encodeDiaText(const std::string& text, const DiaConfig& config);
/// [B, 1, Tq, Tk]: a query and a key may meet when both are real or both padding; with `causal`
/// also only j <= i.
tensor::Array makeDiaAttentionMask(const tensor::Array& queryPadding,
                                   const tensor::Array& keyPadding, bool causal);
/// Log-probabilities, then the nucleus (0 < topP < 1, measured from the least likely upward),
/// then the top-k cut (0 < topK < V, ties with the k-th largest kept); dropped entries are -inf.
tensor::Array filterDiaLogits(const tensor::Array& logits, int topK, float topP);
/// One code per row of logits [C, V]: the arg-max at temperature 0, else a draw from the filtered
/// log-probabilities divided by the temperature (the global random state).
std::vector<int> sampleDiaToken(const tensor::Array& logits, int topK, float temperature,
                                float topP);
/// Aligned codec codes [1, C, N] of a code grid [C, F] whose frame 0 is the begin-of-stream
/// frame; DiaError.noAudio when no frame is left.
tensor::Array revertDiaDelays(const tensor::Array& codes,
                              const std::vector<std::int64_t>& delayPattern, int frameLimit,
                              int channels, int eosValue);

/// The delay and countdown rules of the loop around a step that samples C codes per frame;
/// `step(frame, stepIndex)` returns the next frame's samples. Returns the frames, the first being
/// all begin-of-stream.
std::vector<std::vector<int>> runDiaDelayLoop(
    const DiaConfig& config, int maxSteps,
    const std::function<std::vector<int>(const std::vector<int>& frame, int step)>& sample);

class DiaTTSModel : public SpeechGenerationModel {
 public:
  DiaTTSModel(std::shared_ptr<DiaModel> model, std::shared_ptr<DescriptDAC> dac, DiaConfig config);

  int sampleRate() const override { return sampleRate_; }
  GenerateParameters defaultGenerationParameters() const override;

  /// The code grid [C, F] int32 under guidance.
  tensor::Array generateDiaCodes(const std::string& text, int topK, int maxSteps, float temperature,
                                 float topP);
  /// The guided logits [C, V] of each step of a run, recorded alongside (for tests).
  std::function<void(int step, const tensor::Array& logits)> onStepLogits;

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;
  /// The synchronous synthesis behind both entry points.
  tensor::Array synthesize(const std::string& text, const GenerateParameters& parameters);

  static kestro::Async<std::shared_ptr<DiaTTSModel>> fromPretrained(const std::string& repositoryID,
                                                                    const HubCache& cache);
  /// The network of a checkpoint folder: configuration (validated), every parameter present with
  /// its shape (unknown keys ignored), evaluated.
  static std::shared_ptr<DiaModel> loadNetwork(const std::filesystem::path& folder);

  std::shared_ptr<DiaModel> model;
  std::shared_ptr<DescriptDAC> dac;
  DiaConfig config;

 private:
  int sampleRate_;
  float cfgScale_ = 3.0f;
  int cfgFilterTopK_ = 35;
};

/// Refuses a codec with fewer codebooks than channels or codebooks below 1024 entries
/// (AudioGenerationError.invalidInput naming both).
void checkDiaCodec(const DescriptDAC& dac, const DiaConfig& config);

}  // namespace corvane
