#pragma once

// The Sortformer speaker diarizer: per encoder frame, the probability that each of up to
// numSpeakers speakers is talking, and the speaker-labelled segments they give.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneVAD/Loading/CheckpointLoading.h"
#include "CorvaneVAD/Sortformer/DiarizationOutput.h"
#include "CorvaneVAD/Sortformer/SortformerConfig.h"
#include "CorvaneVAD/Sortformer/SortformerStreaming.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Array.h"
#include "Tensor/Dtype.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class FastConformerEncoder;
class TransformerEncoder;
class SortformerModules;

/// Domain "SortformerModel"; code 1 is a refused repository identifier.
class SortformerModelError : public std::runtime_error {
 public:
  SortformerModelError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain() { return "SortformerModel"; }
  int code() const { return code_; }

 private:
  int code_;
};

class SortformerModel : public tensor::nn::Module, public std::enable_shared_from_this<SortformerModel> {
 public:
  explicit SortformerModel(const SortformerConfig& config = {});
  ~SortformerModel() override;

  SortformerConfig config() const { return config_; }
  /// The element type of the projection weight, to which inputs are cast.
  tensor::Dtype modelDtype() const;

  /// Features [B, featureSize, T] and lengths [B] in mel frames to probabilities
  /// [B, T', numSpeakers], zero at and beyond each item's encoded length.
  tensor::Array operator()(const tensor::Array& features, const tensor::Array& audioSignalLength);

  /// Diarizes a whole recording ([samples] or [samples, channels]) on the shared concurrent
  /// queue; a model not owned by a shared pointer must outlive the future. Audio at another rate is resampled to the configured one first; no samples give no
  /// segments.
  kestro::Future<DiarizationOutput> generate(const tensor::Array& audio, std::int64_t sampleRate,
                                             float threshold = 0.5f, float minDuration = 0.0f,
                                             float mergeGap = 0.0f, bool verbose = false);
  /// The work of `generate` on the calling thread.
  DiarizationOutput diarize(const tensor::Array& audio, std::int64_t sampleRate, float threshold,
                            float minDuration, float mergeGap, bool verbose);

  /// Runs of probabilities above the threshold per speaker, kept when at least minDuration
  /// long, joined across gaps up to mergeGap when it is positive, sorted by start.
  static std::vector<DiarizationSegment> predsToSegments(const tensor::Array& preds, float frameDuration,
                                                         float threshold, float minDuration, float mergeGap);

  /// An empty cache and FIFO.
  StreamingState initStreamingState() const;
  /// Probabilities [L, S] of one chunk's encoder frames, encoded after the cache and FIFO; the
  /// chunk joins the FIFO. Takes `state` (ConsumptionError when already used) and puts it back
  /// when the step fails.
  std::pair<tensor::Array, StreamingState> streamingStep(const tensor::Array& chunkFeatures,
                                                         const tensor::Array& chunkLength, const StreamingState& state,
                                                         const std::optional<tensor::Array>& rightContextEmbs = std::nullopt);
  /// One chunk of audio ([samples] or [samples, channels], resampled when at another rate):
  /// its segments on the stream's time line and the next state, on the shared concurrent queue.
  kestro::Future<std::pair<DiarizationOutput, StreamingState>> feed(
      const tensor::Array& chunk, const StreamingState& state, std::int64_t sampleRate, float threshold = 0.5f,
      float minDuration = 0.0f, float mergeGap = 0.0f, std::int64_t spkcacheMax = 188, std::int64_t fifoMax = 188);
  /// A recording diarized chunk by chunk: one element per chunk. Ending the stream cancels the
  /// worker, which checks before every chunk, and waits for it; so does the model going away,
  /// after which the stream fails with CancellationError.
  kestro::AsyncStream<DiarizationOutput> generateStream(const tensor::Array& audio, std::int64_t sampleRate,
                                                        float chunkDuration = 2.0f, float threshold = 0.5f,
                                                        float minDuration = 0.0f, float mergeGap = 0.0f,
                                                        std::int64_t spkcacheMax = 188, std::int64_t fifoMax = 188,
                                                        bool verbose = false);
  /// The arrival-order speaker-cache selection, shared with other families' speaker encoders.
  static std::pair<tensor::Array, tensor::Array> compressSpeakerCache(const tensor::Array& embeddings,
                                                                      const tensor::Array& probabilities,
                                                                      const tensor::Array& silenceEmbedding,
                                                                      const ModulesConfig& configuration) {
    return compressSpeakerCacheFrames(embeddings, probabilities, silenceEmbedding, configuration);
  }

  /// Brings a training checkpoint onto the model's keys and channels-last kernels; a checkpoint
  /// already converted passes unchanged. Batch-norm step counters are dropped.
  static vad::Weights sanitize(const vad::Weights& weights);
  /// "config.json" and every ".safetensors" file of the folder. Every parameter is verified,
  /// except the unused hidden_to_spks head, which may be absent.
  static std::shared_ptr<SortformerModel> fromDirectory(const std::filesystem::path& folder);
  static kestro::Future<std::shared_ptr<SortformerModel>> fromPretrained(const std::string& repoID,
                                                                         const HubCache& cache = {});

  FastConformerEncoder& fcEncoder() const { return *fcEncoder_; }
  TransformerEncoder& tfEncoder() const { return *tfEncoder_; }
  SortformerModules& sortformerModules() const { return *sortformerModules_; }

 private:
  SortformerStreamingState makeInitialState() const;
  std::pair<tensor::Array, SortformerStreamingState> streamingStepCore(
      const tensor::Array& chunkFeatures, const tensor::Array& chunkLength, const SortformerStreamingState& state,
      const std::optional<tensor::Array>& rightContextEmbs);
  /// Mono float32 samples at the configured rate.
  tensor::Array monoAtModelRate(const tensor::Array& audio, std::int64_t sampleRate) const;
  /// Probabilities [T', S] of a sequence of subsampled frames [1, T', D].
  tensor::Array encodeFrames(const tensor::Array& frames);

  struct StreamWorkers;
  static std::shared_ptr<StreamWorkers> makeStreamWorkers();
  static void cancelAndAwaitStreamWorkers(StreamWorkers& workers);

  SortformerConfig config_;
  std::shared_ptr<StreamWorkers> streamWorkers_;
  tensor::nn::Child<FastConformerEncoder> fcEncoder_;
  tensor::nn::Child<TransformerEncoder> tfEncoder_;
  tensor::nn::Child<SortformerModules> sortformerModules_;
};

}  // namespace corvane
