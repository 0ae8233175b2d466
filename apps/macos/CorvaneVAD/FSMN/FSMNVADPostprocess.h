#pragma once

// Frame decisions and segment state machine of the FSMN detector (internal to the module):
// frames are speech or silence from their silence probability and energy, a sliding window
// smooths them, and a three-state machine opens, closes and restarts segments.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "CorvaneVAD/FSMN/FSMNVADConfig.h"

namespace corvane {

enum class FSMNVADFrameState { speech, silence };
enum class FSMNVADState { startPointNotDetected, inSpeechSegment, endPointDetected };
enum class FSMNVADWindowChange { speechToSpeech, speechToSilence, silenceToSilence, silenceToSpeech };

struct FSMNVADSpeechBuffer {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  bool containSegEndPoint = false;
};

class FSMNVADWindowDetector {
 public:
  FSMNVADWindowDetector(std::int64_t winSizeFrame, std::int64_t silToSpeechFrameCountThreshold,
                        std::int64_t speechToSilFrameCountThreshold);
  FSMNVADWindowChange observe(FSMNVADFrameState state);
  void reset();

 private:
  std::int64_t silToSpeechFrameCountThreshold_;
  std::int64_t speechToSilFrameCountThreshold_;
  std::int64_t curWinPos_ = 0;
  std::int64_t winSum_ = 0;
  std::vector<std::int64_t> winState_;
  FSMNVADFrameState previousFrameState_ = FSMNVADFrameState::silence;
};

/// The running state. Sample buffers are kept as counts: they only decide how far
/// dataBufStartFrame may advance.
struct FSMNVADPostprocessStats {
  std::int64_t dataBufStartFrame = 0;
  std::int64_t frameCount = 0;
  std::int64_t latestConfirmedSpeechFrame = 0;
  std::int64_t latestConfirmedSilenceFrame = -1;
  std::int64_t continuousSilenceFrameCount = 0;
  FSMNVADState vadStateMachine = FSMNVADState::startPointNotDetected;
  std::int64_t confirmedStartFrame = -1;
  std::int64_t confirmedEndFrame = -1;
  std::int64_t numberEndTimeDetected = 0;
  float noiseAverageDecibel = -100.0f;
  std::vector<FSMNVADSpeechBuffer> outputDataBuf;
  std::int64_t outputDataBufOffset = 0;
  /// Silence probability of each frame still held (from its probability row).
  std::vector<float> silence;
  std::vector<float> decibel;
  std::int64_t dataBufSamples = 0;
  std::int64_t dataBufAllSamples = 0;
  std::int64_t lastDropFrames = 0;
};

class FSMNVADPostprocess {
 public:
  explicit FSMNVADPostprocess(const FSMNVADConfig& config);

  /// Segments [startMs, endMs] of one whole recording: one probability row per network frame
  /// and the recording's samples (before the front end's 16-bit scaling).
  std::vector<std::vector<std::int64_t>> process(const std::vector<std::vector<float>>& scores,
                                                 std::span<const float> waveform);

  const FSMNVADPostprocessStats& stats() const { return stats_; }

 private:
  void appendDecibels(std::span<const float> waveform);
  float silenceProbability(const std::vector<float>& row) const;
  FSMNVADFrameState classifyFrame(std::int64_t t);
  void advance(FSMNVADFrameState state, std::int64_t frame, bool isFinal);
  void dropDataBuffer(std::int64_t frame);
  void emitFrames(std::int64_t start, std::int64_t count, bool opensSegment, bool closesSegment);
  void confirmSpeech(std::int64_t t);
  void confirmStart(std::int64_t frame);
  void confirmEnd(std::int64_t frame, bool synthetic);
  void confirmSilence(std::int64_t t);
  void closeAt(std::int64_t frame);
  void continueAt(std::int64_t frame, bool isFinal);
  void restart();

  FSMNVADConfig config_;
  std::int64_t maxEndSilFrameCountThreshold_;
  std::int64_t startLatency_;
  std::int64_t endLookAhead_;
  std::int64_t endLookBack_;
  std::int64_t longestSegment_;
  std::int64_t samplesPerFrame_;
  std::int64_t samplesPerEnergyWindow_;
  FSMNVADWindowDetector windowDetector_;
  FSMNVADPostprocessStats stats_;
};

}  // namespace corvane
