#pragma once

// The Cohere Transcribe recogniser: its audio front end (pre-emphasis, a centred Hann window, a
// zero-padded short-time transform, per-band normalised log-mel features), the model with its
// prefill and token loops, the checks of a checkpoint against the module tree, and its loaders.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeConfig.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeDecoder.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeEncoder.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeTokenizer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneVAD/Silero/SpeechSegmentation.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// y[0] = x[0], y[i] = x[i] − coefficient·x[i−1]; fewer than two samples come back unchanged.
tensor::Array preEmphasize(const tensor::Array& audio, float coefficient);

/// The symmetric Hann window of winLength points centred between zeros in nFft points; the
/// symmetric window of nFft points when nFft < winLength.
tensor::Array centeredHannWindow(int nFft, int winLength);

/// Samples (any shape, flattened) -> float32 features (1, nMels, frames), each band normalised
/// over time; nMels is the filterbank's second dimension. Audio without samples, or without a
/// frame, gives (1, nMels, 0) without a transform. Throws std::invalid_argument for a
/// zero-dimensional input.
tensor::Array cohereLogMelFeatures(const tensor::Array& audio, const tensor::Array& melFilters,
                                   int nFft, int winLength, int hopLength);

/// A checkpoint that does not fit the module tree; what() is the message.
class CohereCheckpointLoadError : public std::runtime_error {
 public:
  explicit CohereCheckpointLoadError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

/// A repository id that is not "namespace/name": domain "CohereTranscribeModel", code 1.
class CohereTranscribeModelError : public std::runtime_error {
 public:
  explicit CohereTranscribeModelError(const std::string& description)
      : std::runtime_error(description) {}
  std::string domain() const { return "CohereTranscribeModel"; }
  int code() const { return 1; }
};

using CohereWeights = std::map<std::string, tensor::Array>;

/// A checkpoint key in the module's form: the first matching prefix alias, then the four infix
/// renames of the attention output and position projections.
std::string canonicalCohereKey(const std::string& key);
/// The checkpoint forms accepted for a module key, sorted; empty for a key no alias covers.
std::vector<std::string> cohereKeyAliases(const std::string& key);
/// "model_type=…, bits=…, group_size=…, per_layer_quantization=present|absent".
std::string cohereQuantizationSummary(const CohereTranscribeConfig& config);
/// "accepted_aliases=…; optional_by_config=…; " and the quantization summary.
std::string cohereKeyContext(const std::string& key, const CohereTranscribeConfig& config);
/// The ".weight" key a ".scales" or ".biases" key belongs to; nullopt for a plain key.
std::optional<std::string> quantizedCompanionBase(const std::string& key);
/// The expected keys absent from present, less the bridge's when the model has none.
std::set<std::string> missingRequiredCohereKeys(const std::set<std::string>& expected,
                                                const std::set<std::string>& present,
                                                const CohereTranscribeConfig& config);
/// Checks a rewritten checkpoint against the model's parameters without changing either: every
/// companion and tensor has a home, every required parameter a tensor, plain tensors the
/// parameter's shape, quantized ones consistent companions. Keys are visited in sorted order, so
/// the first failure reported is fixed. Throws CohereCheckpointLoadError.
void validateCohereCheckpoint(const tensor::nn::Module& model, const CohereWeights& weights,
                              const CohereTranscribeConfig& config);
/// The quantization of a layer path: only layers whose ".scales" the checkpoint holds, with the
/// per-layer setting, else the global one.
std::optional<tensor::nn::QuantizationSpec> cohereQuantization(
    const std::string& layer, const CohereWeights& weights, const CohereTranscribeConfig& config);
/// The load failure built from an update's description: the key it names between "Key " and
/// " not found", else the first missing required key, else the first expected key not present.
std::string cohereUpdateErrorMessage(const std::filesystem::path& folder,
                                     const std::string& description,
                                     const std::set<std::string>& expected,
                                     const std::set<std::string>& present,
                                     const CohereTranscribeConfig& config);

/// Logits [vocab] (axes of size 1 are squeezed) -> the arg max at a temperature of exactly 0,
/// else one categorical sample of logits / temperature from the global random state.
int64_t sampleToken(const tensor::Array& logits, float temperature);

struct CoherePrefillContext {
  /// Encoder output after the bridge, (1, frames, hiddenSize).
  tensor::Array adapterOut;
  int64_t promptLength = 0;
  /// Next-token logits [vocab].
  tensor::Array logits;
  std::optional<CohereTranscribeDecoderKVCache> cache;
  std::chrono::steady_clock::time_point startTime;
};

struct CohereStreamingDecodeResult {
  std::vector<int64_t> tokenIds;
  int64_t promptLength = 0;
  double decodeTime = 0;
  double totalTime = 0;
  double peakMemoryUsage = 0;
};

/// The voice-activity detector that cuts long audio at speech, with its settings.
struct CohereVoiceActivity {
  SileroVAD& model;
  SpeechSegmentConfig config;
};

class CohereTranscribeModel : public tensor::nn::Module,
                              public STTGenerationModel,
                              public std::enable_shared_from_this<CohereTranscribeModel> {
 public:
  /// Fresh (deferred) parameters and no tokenizer until the loader sets them; a bridge only when
  /// the encoder and decoder widths differ.
  explicit CohereTranscribeModel(CohereTranscribeConfig config);

  // Loading.
  /// "config.json", the tokenizer and every ".safetensors" file of the folder (sorted by name,
  /// the later file winning), rewritten, quantized as the checkpoint says, validated and applied
  /// strictly. Throws CohereCheckpointLoadError for a checkpoint that does not fit.
  static std::shared_ptr<CohereTranscribeModel> fromDirectory(const std::filesystem::path& folder);
  /// A repository id only (never a local path); CohereTranscribeModelError "Invalid repository
  /// ID: " before any download.
  static std::shared_ptr<CohereTranscribeModel> fromPretrained(const std::string& repoID,
                                                               const HubCache& cache);
  /// Published or converted checkpoint keys and layouts in the module's: split q/k/v fused in that
  /// order, subsampling and conformer convolutions channels-last, the featurizer, batch counters
  /// and the computed position table dropped.
  static CohereWeights sanitize(const CohereWeights& weights);

  // Generation.
  /// 16000 whatever the configuration says; the front end uses the configuration's rate.
  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: a refused input (an empty signal, chunker settings out of range, no
  /// tokenizer) gives the empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// With a detector, long audio is cut at speech; a failing segmentation falls back to chunks.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters,
                     const std::optional<CohereVoiceActivity>& vad);
  /// Text deltas of a single piece, or each piece's trimmed text; then the result. Ends with the
  /// refusal's STTError, or kestro::CancellationError once the consumer has gone.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  /// Features, encoder, bridge and one causal pass over the prompt.
  CoherePrefillContext prefill(const tensor::Array& audio, const STTGenerateParameters& parameters);
  /// One piece, not streamed. Throws STTError::modelNotInitialized without a tokenizer.
  STTOutput transcribeSegment(const tensor::Array& audio, const STTGenerateParameters& parameters);
  /// One piece, yielding text deltas; throws kestro::CancellationError at the check before a
  /// position once the task is cancelled.
  CohereStreamingDecodeResult streamingDecode(const tensor::Array& audio,
                                              const STTGenerateParameters& parameters,
                                              const STTGenerationContinuation& continuation);

  CohereTranscribeConfig config;
  tensor::nn::Child<cohere::ConformerEncoder> encoder;
  tensor::nn::Child<cohere::TransformerDecoderWrapper> decoder;
  tensor::nn::Child<tensor::nn::UnaryLayer> bridgeProj, lmHead;
  std::shared_ptr<CohereTranscribeTokenizer> tokenizer;

 private:
  STTOutput generateChecked(const tensor::Array& audio, const STTGenerateParameters& parameters,
                            const std::optional<CohereVoiceActivity>& vad);
  /// The loop shared by both forms; continuation only for the streamed one.
  CohereStreamingDecodeResult decodeTokens(const tensor::Array& audio,
                                           const STTGenerateParameters& parameters,
                                           const STTGenerationContinuation* continuation);
};

}  // namespace corvane
