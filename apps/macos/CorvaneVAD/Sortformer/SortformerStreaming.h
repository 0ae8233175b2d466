#pragma once

// State of the streaming diarizer and the speaker cache it keeps: a FIFO of the latest frame
// embeddings and a cache of frames that represent every speaker heard so far.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "CorvaneVAD/Sortformer/SortformerConfig.h"
#include "Tensor/Array.h"

namespace corvane {

/// Batch 1; D the encoder width, S the speakers.
struct SortformerStreamingState {
  tensor::Array spkcache;       // [1, Nc, D]
  tensor::Array spkcachePreds;  // [1, Nc, S]
  tensor::Array fifo;           // [1, Nf, D], oldest first
  tensor::Array fifoPreds;      // [1, Nf, S]
  std::int64_t framesProcessed = 0;
  tensor::Array meanSilEmb;     // [1, D]
  tensor::Array nSilFrames;     // [1]
};

/// A use-once handle on a streaming state; copies share it, and only one call can take it.
class StreamingState {
 public:
  class ConsumptionError : public std::runtime_error {
   public:
    enum class Case { alreadyConsumed };
    ConsumptionError() : std::runtime_error("alreadyConsumed") {}
    Case kind() const { return Case::alreadyConsumed; }
  };

  std::int64_t framesProcessed = 0;
  std::int64_t spkcacheLen = 0;
  std::int64_t fifoLen = 0;

  /// Evaluates the state and holds it in a new storage.
  static StreamingState make(SortformerStreamingState state);
  /// The held state, once; ConsumptionError afterwards.
  SortformerStreamingState takeState() const;
  /// Puts a taken state back, so that a step that failed leaves the stream usable.
  void restore(SortformerStreamingState state) const;

 private:
  struct Storage {
    std::mutex lock;
    std::optional<SortformerStreamingState> state;  // guarded by lock
  };
  std::shared_ptr<Storage> storage_;
};

/// After a step: FIFO frames beyond fifoMax (with useAosc at most spkcacheUpdatePeriod of
/// them) move into the cache, the silence profile learns from them (useAosc), and a cache
/// beyond spkcacheMax is reduced. Refuses negative limits with std::invalid_argument.
SortformerStreamingState updateSpeakerCache(const SortformerStreamingState& state, std::int64_t spkcacheMax,
                                            std::int64_t fifoMax, const ModulesConfig& configuration);

/// The count frames of largest summed log probability (batch item 0), in time order.
std::pair<tensor::Array, tensor::Array> keepMostConfidentFrames(const tensor::Array& embeddings,
                                                                const tensor::Array& probabilities,
                                                                std::int64_t count);

/// Frames per speaker of the arrival-order selection and its boost and minimum counts.
struct SpeakerCacheBudget {
  std::int64_t perSpeaker, nStrong, nWeak, minPos;
};
/// Throws std::invalid_argument when numSpeakers is below 1.
SpeakerCacheBudget speakerCacheBudget(const ModulesConfig& configuration);

/// Score steps of the arrival-order selection.
tensor::Array logPredScores(const tensor::Array& probabilities, float threshold);
tensor::Array disableLowScores(const tensor::Array& probabilities, const tensor::Array& scores,
                               std::int64_t minPosScores);
tensor::Array boostTopKScores(const tensor::Array& scores, std::int64_t count, float scaleFactor);
/// (frame [B, k], disabled [B, k]) of the k best flat (speaker, frame) scores, sorted.
std::pair<tensor::Array, tensor::Array> topKIndices(const tensor::Array& scores, std::int64_t spkcacheLen,
                                                    std::int64_t silenceFrames, std::int64_t maxIndex);

/// The arrival-order selection: a cache of spkcacheLen frames (fewer when there are fewer
/// candidates) chosen per speaker, with silence slots holding the silence embedding. Refuses
/// numSpeakers below 1 with std::invalid_argument.
std::pair<tensor::Array, tensor::Array> compressSpeakerCacheFrames(const tensor::Array& embeddings,
                                                                   const tensor::Array& probabilities,
                                                                   const tensor::Array& silenceEmbedding,
                                                                   const ModulesConfig& configuration);

}  // namespace corvane
