#include "CorvaneCore/Audio/AudioPlayer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>

#include "CorvaneCore/Audio/PCMStreamConverter.h"
#include "Platform/Foundation/Audio/WavFile.h"

namespace corvane {

using kestro::AudioFormat;
using kestro::PcmBuffer;

namespace {

constexpr std::uint32_t kFileChunkFrames = 4096;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kestro::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The file player: one decoded file played through an output engine of the file's own format,
// with its position kept as the frame playback started from plus the engine's playback clock.
class AudioPlayer::FilePlayer {
 public:
  using Event = std::function<void(bool decodeError, std::string message)>;

  static kestro::Result<std::unique_ptr<FilePlayer>> open(const std::filesystem::path& url,
                                                           const OutputFactory& makeOutput,
                                                           Event event) {
    auto reader = kestro::AudioFileReader::open(url);
    if (!reader) return reader.error();
    if (reader->length() <= 0) return kestro::Error("The file contains no audio.");
    auto fp = std::unique_ptr<FilePlayer>(new FilePlayer(std::move(*reader), std::move(event)));
    fp->output_ = makeOutput(fp->format_);
    if (!fp->output_) return kestro::Error("There is no audio output.");
    if (fp->output_->format() != fp->format_)
      return kestro::Error("The audio output cannot play the file's format.");
    return fp;
  }

  ~FilePlayer() { halt(); }

  double duration() const { return static_cast<double>(length_) / format_.sampleRate; }

  double currentTime() const {
    std::int64_t frame = startFrame_;
    if (scheduled_) frame += output_->playedFrames().value_or(0);
    return static_cast<double>(std::min(frame, length_)) / format_.sampleRate;
  }

  bool play() {
    if (scheduled_) {
      output_->resume();
      return true;
    }
    if (startFrame_ >= length_) startFrame_ = 0;
    if (auto started = output_->start(); !started) {
      event_(true, started.error().message());
      return false;
    }
    ++generation_;
    scheduled_ = true;
    if (auto r = reader_.seek(startFrame_); !r) {
      event_(true, r.error().message());
      return false;
    }
    // Everything from the position on is queued at once; the last buffer's completion is the end.
    std::vector<PcmBuffer> chunks;
    std::optional<std::string> decodeError;
    while (true) {
      auto buffer = PcmBuffer::create(format_, kFileChunkFrames);
      if (!buffer) break;
      if (auto r = reader_.read(*buffer); !r) {
        decodeError = r.error().message();
        break;
      }
      if (buffer->frameLength() == 0) break;
      chunks.push_back(std::move(*buffer));
    }
    const std::uint64_t generation = generation_;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const bool last = i + 1 == chunks.size();
      std::function<void()> played;
      if (last) {
        played = [this, generation, decodeError] {
          if (generation != generation_.load()) return;  // stopped or sought meanwhile
          event_(decodeError.has_value(), decodeError.value_or(""));
        };
      }
      (void)output_->schedule(std::move(chunks[i]), std::move(played));
    }
    if (chunks.empty()) event_(decodeError.has_value(), decodeError.value_or(""));
    return true;
  }

  void pause() {
    if (scheduled_) output_->pause();
  }

  // Back to the start; the file stays loaded.
  void stop() {
    halt();
    startFrame_ = 0;
  }

  // Moves the position; a playing file goes on from there.
  double seek(double time) {
    const bool wasPlaying = scheduled_;
    halt();
    startFrame_ = std::clamp<std::int64_t>(std::llround(time * format_.sampleRate), 0, length_);
    if (wasPlaying) play();
    return currentTime();
  }

  void finished() {
    scheduled_ = false;
    startFrame_ = 0;
  }

 private:
  FilePlayer(kestro::AudioFileReader reader, Event event)
      : reader_(std::move(reader)),
        format_(reader_.processingFormat()),
        length_(reader_.length()),
        event_(std::move(event)) {}

  void halt() {
    ++generation_;  // the dropped buffers' completions are not the end of the file
    if (scheduled_) startFrame_ = std::min(startFrame_ + output_->playedFrames().value_or(0), length_);
    if (output_) output_->stop();
    scheduled_ = false;
  }

  kestro::AudioFileReader reader_;
  AudioFormat format_;
  std::int64_t length_;
  Event event_;
  std::atomic<std::uint64_t> generation_{0};  // before output_: its completions read it
  std::unique_ptr<kestro::AudioOutput> output_;
  std::int64_t startFrame_ = 0;
  bool scheduled_ = false;
};

std::shared_ptr<AudioPlayer> AudioPlayer::make(kestro::Scheduler& mainQueue,
                                               OutputFactory makeOutput) {
  return std::shared_ptr<AudioPlayer>(new AudioPlayer(mainQueue, std::move(makeOutput)));
}

AudioPlayer::AudioPlayer(kestro::Scheduler& mainQueue, OutputFactory makeOutput)
    : main_(mainQueue), makeOutput_(std::move(makeOutput)) {}

AudioPlayer::~AudioPlayer() {
  stop();
}

void AudioPlayer::onMain(std::function<void(AudioPlayer&)> work) {
  main_.async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void AudioPlayer::updateSpeakingState(bool speaking) {
  if (speaking == isSpeaking.get()) return;
  isSpeaking = speaking;
  if (onSpeakingStateChanged) onSpeakingStateChanged(speaking);
}

void AudioPlayer::stopTimer() {
  timer_.invalidate();
}

// MARK: File mode

void AudioPlayer::loadAudio(const std::filesystem::path& url) {
  stop();
  // The engine's completion arrives on its own thread; the event is handled on the main thread.
  auto event = [weak = weak_from_this(), main = &main_](bool decodeError, std::string message) {
    main->async([weak, decodeError, message] {
      auto self = weak.lock();
      if (!self) return;
      if (decodeError) {
        say("Audio decode error: " + (message.empty() ? std::string("unknown") : message));
        if (self->player_) self->player_->finished();
        self->endPlayback();
      } else {
        self->fileDidFinishPlaying();
      }
    });
  };
  auto opened = FilePlayer::open(url, makeOutput_, std::move(event));
  if (!opened) {
    say("Failed to load audio: " + opened.error().message());
    currentAudioURL = std::nullopt;
    duration = 0;
    currentTime = 0;
    return;
  }
  player_ = std::move(*opened);
  currentAudioURL = url;
  duration = player_->duration();
  currentTime = 0;
}

void AudioPlayer::play() {
  if (!player_) return;
  if (!player_->play()) return;
  isPlaying = true;
  updateSpeakingState(true);
  startPlaybackTimer();
}

void AudioPlayer::pause() {
  if (isStreaming_) {
    if (engine_) engine_->pause();
  } else if (player_) {
    player_->pause();
  }
  isPlaying = false;
  updateSpeakingState(false);
  stopTimer();
}

void AudioPlayer::togglePlayPause() {
  if (isPlaying.get()) {
    pause();
    return;
  }
  if (!isStreaming_) {
    play();
    return;
  }
  if (engine_) engine_->resume();
  isPlaying = true;
  updateSpeakingState(queuedBuffers_ > 0);
  startStreamingTimer();
}

void AudioPlayer::stop() {
  if (isStreaming_) {
    stopStreaming();
    return;
  }
  if (player_) player_->stop();
  endPlayback();
  currentTime = 0;
}

void AudioPlayer::unloadAudio() {
  stop();
  player_.reset();
  currentAudioURL = std::nullopt;
  duration = 0;
  currentTime = 0;
}

void AudioPlayer::seek(double time) {
  if (!player_) return;
  currentTime = player_->seek(std::max(0.0, std::min(time, duration.get())));
}

void AudioPlayer::fileDidFinishPlaying() {
  if (player_) player_->finished();
  endPlayback();
  currentTime = 0;
}

void AudioPlayer::endPlayback() {
  isPlaying = false;
  updateSpeakingState(false);
  stopTimer();
}

void AudioPlayer::startPlaybackTimer() {
  stopTimer();
  timer_ = main_.scheduleTimer(kestro::seconds(0.1), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->player_) return;
    self->currentTime = self->player_->currentTime();
  });
}

// MARK: Streaming mode

void AudioPlayer::startStreamingTimer() {
  stopTimer();
  timer_ = main_.scheduleTimer(kestro::seconds(0.1), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->engine_) return;
    auto frames = self->engine_->playedFrames();
    if (!frames) return;  // nothing rendered yet
    self->currentTime = static_cast<double>(*frames) / self->engine_->format().sampleRate;
  });
}

bool AudioPlayer::setupStreamingEngine(std::optional<AudioFormat> format, std::string& error) {
  auto engine = makeOutput_(format);
  if (!engine) {
    error = "there is no audio output";
    return false;
  }
  if (auto started = engine->start(); !started) {
    error = started.error().message();
    return false;
  }
  engine_ = std::move(engine);
  ++streamGeneration_;
  resetStreamState(true);
  startStreamingTimer();
  observeConfigurationChanges();
  return true;
}

void AudioPlayer::observeConfigurationChanges() {
  if (configurationChangeObserver_.isActive() || !engine_) return;
  configurationChangeObserver_ = engine_->onConfigurationChange([main = &main_, weak = weak_from_this()] {
    main->async([weak] {
      auto self = weak.lock();
      if (!self || !self->isStreaming_ || !self->engine_ || self->engine_->isRunning()) return;
      if (auto started = self->engine_->start(); !started) {
        say("Failed to restart audio engine after configuration change: " +
            started.error().message());
        return;
      }
      if (self->isPlaying.get()) self->engine_->resume();
    });
  });
}

void AudioPlayer::startStreaming(double sampleRate) {
  stop();
  streamingFormat_ = AudioFormat::standard(sampleRate, 1);
  scheduledFrames_ = 0;
  queuedBuffers_ = 0;
  streamFinished_ = false;
  duration = 0;
  std::string error;
  if (!setupStreamingEngine(streamingFormat_, error)) {
    say("Failed to start audio engine: " + error);
    streamingFormat_.reset();
  }
}

void AudioPlayer::scheduleAudioChunk(std::span<const float> samples, bool withCrossfade) {
  if (!isStreaming_ || !streamingFormat_) return;
  const double rate = streamingFormat_->sampleRate;
  std::size_t ramp = 0;
  if (scheduledFrames_ == 0) {
    ramp = std::min(samples.size(), static_cast<std::size_t>(std::floor(rate * 0.01)));
  } else if (withCrossfade) {
    ramp = std::min(samples.size(), static_cast<std::size_t>(std::floor(rate * 0.02)));
  }
  auto buffer = PcmBuffer::create(*streamingFormat_, static_cast<std::uint32_t>(samples.size()));
  if (!buffer || samples.empty()) return;
  float* out = buffer->floatChannelData(0);
  std::copy(samples.begin(), samples.end(), out);
  for (std::size_t i = 0; i < ramp; ++i) {
    out[i] *= static_cast<float>(i) / static_cast<float>(ramp);
  }
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  scheduleStreamingBuffer(std::move(*buffer));
}

void AudioPlayer::finishStreamingInput() {
  streamFinished_ = true;
  checkStreamingCompletion();
}

void AudioPlayer::play(BufferStream stream) {
  stop();
  std::string error;
  if (!setupStreamingEngine(std::nullopt, error)) {
    say("Failed to start audio engine: " + error);
    return;
  }
  auto converter = std::make_shared<PCMStreamConverter>(engine_->format());
  auto self = shared_from_this();  // the consuming task keeps the player while it runs
  const std::uint64_t generation = streamGeneration_;
  auto fail = [](AudioPlayer& player, const std::string& message) {
    say("Streaming playback failed: " + message);
    player.stopStreaming();
  };
  streamingTask_ = stream.forEach(
      main_,
      [self, converter, fail, generation](const PcmBuffer& buffer) {
        if (self->streamGeneration_ != generation) return;
        try {
          for (auto& converted : converter->push(buffer)) {
            self->scheduleStreamingBuffer(std::move(converted));
          }
        } catch (const std::exception& e) {
          fail(*self, e.what());
        }
      },
      [self, converter, fail, generation](std::exception_ptr error) {
        if (self->streamGeneration_ != generation) return;
        // The stream has ended: the task lets go of the player.
        auto ended = std::move(self->streamingTask_);
        if (error) {
          if (!isCancellation(error)) fail(*self, describe(error));
          return;
        }
        try {
          for (auto& converted : converter->finish()) {
            self->scheduleStreamingBuffer(std::move(converted));
          }
        } catch (const std::exception& e) {
          fail(*self, e.what());
          return;
        }
        self->streamFinished_ = true;
        self->checkStreamingCompletion();
      });
}

void AudioPlayer::scheduleStreamingBuffer(PcmBuffer buffer) {
  if (!engine_) return;
  ++queuedBuffers_;
  scheduledFrames_ += buffer.frameLength();
  duration = static_cast<double>(scheduledFrames_) / buffer.format().sampleRate;
  const std::uint64_t generation = streamGeneration_;
  // The consumed callback comes on the engine's thread, or inside stop() for dropped buffers.
  auto consumed = [main = &main_, weak = weak_from_this(), generation] {
    main->async([weak, generation] {
      auto self = weak.lock();
      if (!self || generation != self->streamGeneration_) return;
      self->queuedBuffers_ = std::max(self->queuedBuffers_ - 1, 0);
      self->checkStreamingCompletion();
    });
  };
  if (auto r = engine_->schedule(std::move(buffer), consumed); !r) {
    --queuedBuffers_;
    return;
  }
  updateSpeakingState(true);
}

void AudioPlayer::checkStreamingCompletion() {
  if (!streamFinished_ || queuedBuffers_ != 0) return;
  endPlayback();
  if (onDidFinishStreaming) onDidFinishStreaming();
}

void AudioPlayer::stopStreaming() {
  ++streamGeneration_;
  auto task = std::move(streamingTask_);
  task.cancel();
  configurationChangeObserver_.cancel();
  if (engine_) engine_->stop();
  engine_.reset();
  streamingFormat_.reset();
  resetStreamState(false);
  stopTimer();
}

void AudioPlayer::resetStreamState(bool streaming) {
  isStreaming_ = streaming;
  isPlaying = streaming;
  updateSpeakingState(false);
  scheduledFrames_ = 0;
  queuedBuffers_ = 0;
  streamFinished_ = false;
  currentTime = 0;
  duration = 0;
}

}  // namespace corvane
