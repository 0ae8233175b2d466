#pragma once

// Building blocks for live Qwen3-ASR transcription: an encoder that runs the windowed audio
// encoder over an unbounded stream of log-mel frames with a bounded cache of encoded windows,
// and the settings, events and statistics of a streaming transcriber.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRAudioEncoder.h"

namespace corvane {

class StreamingEncoder {
 public:
  /// Windows of the encoder's nWindowInfer frames advancing by that minus `overlapFrames`
  /// (clamped to 0 ... windowSize - 1); at most `maxCachedWindows` encoded windows kept.
  StreamingEncoder(std::shared_ptr<Qwen3ASRAudioEncoder> encoder, int64_t maxCachedWindows,
                   int64_t overlapFrames);
  virtual ~StreamingEncoder() = default;

  /// Appends frames [frames, mel bins] and encodes every full window; returns how many.
  virtual int64_t feed(const tensor::Array& frames);
  /// Encodes the pending frames as one shorter, cached-only window; 1 when there were any.
  virtual int64_t flushPartial();
  /// The cached windows from `fromWindow` (a position in the current cache, negative meaning 0)
  /// joined; none when that is past the cache.
  virtual std::optional<tensor::Array> getCachedEncoderOutput() const;
  virtual std::optional<tensor::Array> getCachedEncoderOutput(int64_t fromWindow) const;
  /// The pending frames encoded, without changing any state.
  virtual std::optional<tensor::Array> encodePending() const;
  /// Cached output followed by the encoded pending frames.
  virtual std::optional<tensor::Array> getFullEncoderOutput(
      std::optional<int64_t> fromWindow = std::nullopt) const;
  virtual int64_t encodedWindowCount() const { return totalEncodedWindows_; }
  virtual bool hasPendingFrames() const { return pendingFrameCount_ > 0; }
  /// The full windows encoded since the last call, oldest first.
  virtual std::vector<tensor::Array> drainNewlyEncodedWindows();
  virtual int64_t totalCachedTokens() const;
  virtual void reset();

  const std::shared_ptr<Qwen3ASRAudioEncoder>& encoder() const { return encoder_; }
  int64_t windowSize() const { return windowSize_; }
  int64_t windowStride() const { return windowStride_; }
  int64_t maxCachedWindows() const { return maxCachedWindows_; }

 private:
  tensor::Array encode(const tensor::Array& frames) const;
  void evict();

  std::shared_ptr<Qwen3ASRAudioEncoder> encoder_;
  int64_t windowSize_;
  int64_t windowStride_;
  int64_t maxCachedWindows_;
  std::vector<tensor::Array> cachedWindows_;
  std::vector<tensor::Array> newlyEncodedWindows_;
  int64_t totalEncodedWindows_ = 0;
  std::optional<tensor::Array> pendingFrames_;
  int64_t pendingFrameCount_ = 0;
};

class DelayPreset {
 public:
  enum class Kind { realtime, agent, subtitle, custom };
  static DelayPreset realtime() { return DelayPreset(Kind::realtime, 200); }
  static DelayPreset agent() { return DelayPreset(Kind::agent, 480); }
  static DelayPreset subtitle() { return DelayPreset(Kind::subtitle, 2400); }
  static DelayPreset custom(int64_t ms) { return DelayPreset(Kind::custom, ms); }
  Kind kind() const { return kind_; }
  int64_t delayMs() const { return delayMs_; }
  bool operator==(const DelayPreset&) const = default;

 private:
  DelayPreset(Kind kind, int64_t ms) : kind_(kind), delayMs_(ms) {}
  Kind kind_;
  int64_t delayMs_;
};

struct StreamingConfig {
  StreamingConfig(double decodeIntervalSeconds, double boundaryDecodeIntervalSeconds,
                  double boundaryBoostSeconds, double encoderWindowOverlapSeconds,
                  int64_t maxCachedWindows, DelayPreset delayPreset,
                  std::optional<std::string> language, float temperature, int64_t maxTokensPerPass,
                  int64_t minAgreementPasses, int64_t boundaryMinAgreementPasses,
                  int64_t maxDecodeWindows, bool finalizeCompletedWindows);
  /// The same without a language.
  StreamingConfig(double decodeIntervalSeconds, double boundaryDecodeIntervalSeconds,
                  double boundaryBoostSeconds, double encoderWindowOverlapSeconds,
                  int64_t maxCachedWindows, DelayPreset delayPreset, float temperature,
                  int64_t maxTokensPerPass, int64_t minAgreementPasses,
                  int64_t boundaryMinAgreementPasses, int64_t maxDecodeWindows,
                  bool finalizeCompletedWindows);

  double decodeIntervalSeconds;
  double boundaryDecodeIntervalSeconds;
  double boundaryBoostSeconds;
  double encoderWindowOverlapSeconds;
  int64_t maxCachedWindows;
  DelayPreset delayPreset;
  std::optional<std::string> language;
  float temperature;
  int64_t maxTokensPerPass;
  int64_t minAgreementPasses;
  int64_t boundaryMinAgreementPasses;
  int64_t maxDecodeWindows;
  bool finalizeCompletedWindows;
};

struct StreamingStats {
  StreamingStats(int64_t encodedWindowCount, double totalAudioSeconds, double tokensPerSecond,
                 double realTimeFactor, double peakMemoryGB)
      : encodedWindowCount(encodedWindowCount),
        totalAudioSeconds(totalAudioSeconds),
        tokensPerSecond(tokensPerSecond),
        realTimeFactor(realTimeFactor),
        peakMemoryGB(peakMemoryGB) {}
  int64_t encodedWindowCount;
  double totalAudioSeconds;
  double tokensPerSecond;
  double realTimeFactor;
  double peakMemoryGB;
  bool operator==(const StreamingStats&) const = default;
};

/// What a streaming transcriber reports.
struct TranscriptionEvent {
  struct Provisional {
    std::string text;
  };
  struct Confirmed {
    std::string text;
  };
  struct DisplayUpdate {
    std::string confirmedText;
    std::string provisionalText;
  };
  struct Ended {
    std::string fullText;
  };
  enum class Kind { provisional, confirmed, displayUpdate, stats, ended };
  std::variant<Provisional, Confirmed, DisplayUpdate, StreamingStats, Ended> value;
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

}  // namespace corvane
