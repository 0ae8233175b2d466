#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"

namespace corvane {

/// Plays what a voice produced: a whole file (play, pause, seek, progress), or a stream as it
/// arrives, pushed chunk by chunk or pulled from an asynchronous stream of buffers. Everything
/// belongs to the main thread (the scheduler given at creation); failures are lines on standard
/// output and the published state, never exceptions.
class AudioPlayer : public kestro::ObservableObject,
                    public std::enable_shared_from_this<AudioPlayer> {
 public:
  /// Makes an output engine. With a format the engine plays that format; without one it picks
  /// the device's own.
  using OutputFactory = std::function<std::unique_ptr<kestro::AudioOutput>(
      std::optional<kestro::AudioFormat> format)>;
  using BufferStream = kestro::AsyncStream<kestro::PcmBuffer>;

  /// Callbacks and timers hold the player weakly, so it lives in a shared pointer.
  static std::shared_ptr<AudioPlayer> make(kestro::Scheduler& mainQueue, OutputFactory makeOutput);
  ~AudioPlayer() override;

  kestro::Published<bool> isPlaying{this, false};
  kestro::Published<bool> isSpeaking{this, false};
  kestro::Published<double> currentTime{this, 0};
  kestro::Published<double> duration{this, 0};
  kestro::Published<std::optional<std::filesystem::path>> currentAudioURL{this, std::nullopt};

  /// Called right after each actual change of isSpeaking, with the new value.
  std::function<void(bool)> onSpeakingStateChanged;
  /// Called when a finished stream has played out.
  std::function<void()> onDidFinishStreaming;

  // File mode.
  void loadAudio(const std::filesystem::path& url);
  void play();
  void pause();
  void togglePlayPause();
  void stop();
  void unloadAudio();
  void seek(double time);

  // Streaming mode.
  void startStreaming(double sampleRate);
  void play(BufferStream stream);
  void finishStreamingInput();
  void scheduleAudioChunk(std::span<const float> samples, bool withCrossfade);
  void stopStreaming();
  bool isStreamingMode() const { return isStreaming_; }

 private:
  class FilePlayer;
  AudioPlayer(kestro::Scheduler& mainQueue, OutputFactory makeOutput);

  void updateSpeakingState(bool speaking);
  void stopTimer();
  void startPlaybackTimer();
  void startStreamingTimer();
  bool setupStreamingEngine(std::optional<kestro::AudioFormat> format, std::string& error);
  void observeConfigurationChanges();
  // A stream starting (playing, nothing queued yet) or torn down.
  void resetStreamState(bool streaming);
  void scheduleStreamingBuffer(kestro::PcmBuffer buffer);
  void checkStreamingCompletion();
  void fileDidFinishPlaying();
  // Not playing, not speaking, no progress timer.
  void endPlayback();
  void onMain(std::function<void(AudioPlayer&)> work);

  kestro::Scheduler& main_;
  OutputFactory makeOutput_;

  std::unique_ptr<FilePlayer> player_;
  kestro::Timer timer_;
  std::unique_ptr<kestro::AudioOutput> engine_;  // the streaming engine and its player node
  std::optional<kestro::AudioFormat> streamingFormat_;
  bool isStreaming_ = false;
  std::int64_t scheduledFrames_ = 0;
  int queuedBuffers_ = 0;
  bool streamFinished_ = false;
  kestro::AnyCancellable streamingTask_;
  kestro::AnyCancellable configurationChangeObserver_;
  std::uint64_t streamGeneration_ = 0;  // completions of an older stream are not counted
};

}  // namespace corvane
