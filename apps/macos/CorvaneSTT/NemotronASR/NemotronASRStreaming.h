#pragma once

// Incremental NemotronASR: the per-stream encoder caches and transducer state, and the session
// that turns audio arriving piece by piece into text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneSTT/NemotronASR/NemotronASRFrontEnd.h"
#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"

namespace corvane {

/// Encoder caches and counters of one stream; a state is never reset or rewound.
class NemotronASRStreamEncoderState {
 public:
  explicit NemotronASRStreamEncoderState(size_t layers) : attnCache(layers), convCache(layers) {}

  struct PromptOneHot {
    tensor::Array oneHot;
    int time = 0;
    tensor::Dtype dtype;
    int64_t promptIndex = 0;
    int batch = 0;
  };

  std::vector<std::optional<tensor::Array>> attnCache;
  std::vector<std::optional<tensor::Array>> convCache;
  std::optional<tensor::Array> melCache;
  int64_t emitted = 0;
  int64_t consumed = 0;
  std::optional<PromptOneHot> promptOneHot;
};

/// The greedy transducer's state across chunks, with every token so far.
class NemotronASRStreamRNNTState {
 public:
  explicit NemotronASRStreamRNNTState(int64_t blankTokenID) : lastToken(blankTokenID) {}

  struct CachedPrediction {
    tensor::Array predProjected;
    NemoLSTMState proposedState;
  };

  std::vector<NemoAlignedToken> results;
  int64_t lastToken;
  std::optional<NemoLSTMState> decoderState;
  int64_t globalTime = 0;
  std::optional<CachedPrediction> cachedPrediction;
};

/// Turns 16 kHz audio fed piece by piece into text. Made by NemotronASRModel::makeStreamSession;
/// driven by one task at a time; no call throws.
class NemotronASRStreamSession {
 public:
  /// What one call added: the new text and the ids of the new tokens (control tokens excluded).
  struct Delta {
    std::string text;
    std::vector<int64_t> tokenIds;
    bool operator==(const Delta&) const = default;
  };

  NemotronASRStreamSession(std::shared_ptr<NemotronASRModel> model,
                           std::optional<std::string> language, std::optional<int64_t> chunkFrames);

  /// Appends the samples and encodes every whole chunk that has become available.
  Delta step(const std::vector<float>& samples);
  /// The same for an array; [samples, channels] is averaged to mono, more dimensions are refused
  /// (empty delta).
  Delta step(const tensor::Array& samples);
  /// Encodes the rest, the last partial chunk included, and ends the session.
  Delta finish();

  const std::string& text() const { return emittedText_; }
  std::vector<int64_t> tokens() const;
  const std::vector<STTSegment>& segments();
  bool isFinished() const { return done_; }
  /// Samples still held; the rest of the stream has been dropped.
  size_t retainedSamples() const { return rawBuffer_.size(); }

  std::optional<int64_t> chunkFrames() const { return chunkFrames_; }
  const NemotronASRStreamEncoderState& encoderState() const { return encState_; }
  NemotronASRStreamRNNTState& rnntState() { return rnntState_; }
  double frameSeconds() const { return frameSeconds_; }

 private:
  Delta process(bool isFinal);

  std::shared_ptr<NemotronASRModel> model_;
  std::optional<std::string> language_;
  std::optional<int64_t> chunkFrames_;
  double frameSeconds_;
  std::vector<float> rawBuffer_;
  int64_t rawOffset_ = 0;
  NemotronASRAudio::MelBasis melBasis_;
  NemotronASRStreamEncoderState encState_;
  NemotronASRStreamRNNTState rnntState_;
  std::string emittedText_;
  NemoAlignedResult aligned_;
  std::optional<std::vector<STTSegment>> cachedSegments_;
  bool done_ = false;
};

}  // namespace corvane
