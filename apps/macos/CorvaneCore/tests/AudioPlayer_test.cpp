#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "CorvaneCore/Audio/AudioPlayer.h"
#include "CorvaneCore/Audio/AudioUtils.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"

using corvane::AudioPlayer;
using kestro::AudioFormat;
using kestro::PcmBuffer;
using kestro::testing::FakeAudioOutput;

namespace {

// Hands the player an engine that the test keeps after the player has let go of it.
class SharedOutput final : public kestro::AudioOutput {
 public:
  explicit SharedOutput(std::shared_ptr<FakeAudioOutput> fake) : fake_(std::move(fake)) {}
  ~SharedOutput() override { fake_->stop(); }
  AudioFormat format() const override { return fake_->format(); }
  kestro::Result<void> start() override { return fake_->start(); }
  kestro::Result<void> schedule(PcmBuffer b, std::function<void()> played) override {
    return fake_->schedule(std::move(b), std::move(played));
  }
  void stop() override { fake_->stop(); }
  bool isPlaying() const override { return fake_->isPlaying(); }
  void pause() override { fake_->pause(); }
  void resume() override { fake_->resume(); }
  bool isRunning() const override { return fake_->isRunning(); }
  std::optional<std::int64_t> playedFrames() const override { return fake_->playedFrames(); }
  kestro::AnyCancellable onConfigurationChange(std::function<void()> changed) override {
    return fake_->onConfigurationChange(std::move(changed));
  }
  void setVolume(float v) override { fake_->setVolume(v); }
  float volume() const override { return fake_->volume(); }
  void setRate(float r) override { fake_->setRate(r); }
  float rate() const override { return fake_->rate(); }

 private:
  std::shared_ptr<FakeAudioOutput> fake_;
};

// The player on a virtual main queue, with fake engines the test can reach.
struct Fixture {
  kestro::VirtualScheduler main;
  std::vector<std::shared_ptr<FakeAudioOutput>> outputs;  // every engine made, newest last
  std::optional<kestro::Error> startFailure;
  std::vector<bool> speaking;
  int finished = 0;
  std::shared_ptr<AudioPlayer> player;

  Fixture() {
    player = AudioPlayer::make(main, [this](std::optional<AudioFormat> format) {
      auto fake = std::make_shared<FakeAudioOutput>(format.value_or(AudioFormat::standard(24000, 1)));
      fake->setStartFailure(startFailure);
      outputs.push_back(fake);
      return std::make_unique<SharedOutput>(fake);
    });
    player->onSpeakingStateChanged = [this](bool s) { speaking.push_back(s); };
    player->onDidFinishStreaming = [this] { ++finished; };
  }
  FakeAudioOutput& engine() { return *outputs.back(); }
  void playAll() {
    engine().completeAll();
    main.runUntilIdle();
  }
};

std::vector<float> ones(std::size_t n) {
  return std::vector<float>(n, 1.0f);
}

std::filesystem::path writeTone(const std::string& name, int frames, int rate) {
  auto path = std::filesystem::path(KESTRO_TEST_BINARY_DIR) / name;
  std::vector<float> samples(frames, 0.25f);
  corvane::AudioUtils::writeWavFile(samples, rate, path);
  return path;
}

TEST(AudioPlayerTest, PushedChunksFadeInOverTheirHeads) {
  // At 24 kHz: the first chunk ramps over 240 samples (10 ms), a later one with crossfade over
  // 480 (20 ms), a later one without is untouched, and a short one ramps over its whole length.
  Fixture f;
  f.player->startStreaming(24000);
  f.player->scheduleAudioChunk(ones(1000), false);
  f.player->scheduleAudioChunk(ones(1000), true);
  f.player->scheduleAudioChunk(ones(600), false);
  f.player->scheduleAudioChunk(ones(100), true);
  f.playAll();
  const auto played = f.engine().playedSamples();
  ASSERT_EQ(played.size(), 2700u);
  auto expectRamp = [&](std::size_t start, std::size_t n, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      const float want = i < n ? static_cast<float>(i) / static_cast<float>(n) : 1.0f;
      ASSERT_FLOAT_EQ(played[start + i], want) << "chunk at " << start << ", sample " << i;
    }
  };
  expectRamp(0, 240, 1000);
  expectRamp(1000, 480, 1000);
  expectRamp(2000, 0, 600);
  expectRamp(2600, 100, 100);
}

TEST(AudioPlayerTest, ChunksOutsidePushStreamingAreIgnored) {
  Fixture f;
  f.player->scheduleAudioChunk(ones(100), false);
  EXPECT_TRUE(f.outputs.empty());
  f.player->startStreaming(24000);
  f.player->stopStreaming();
  f.player->scheduleAudioChunk(ones(100), false);
  EXPECT_EQ(f.outputs.size(), 1u);
  EXPECT_EQ(f.outputs[0]->scheduledCount(), 0);
  EXPECT_FALSE(f.player->isStreamingMode());
}

TEST(AudioPlayerTest, StreamEndsWhenTheLastQueuedBufferIsConsumed) {
  Fixture f;
  f.player->startStreaming(24000);
  EXPECT_TRUE(f.player->isPlaying.get());
  f.player->scheduleAudioChunk(ones(2400), false);
  f.player->scheduleAudioChunk(ones(1200), false);
  EXPECT_DOUBLE_EQ(f.player->duration.get(), 0.15);
  EXPECT_TRUE(f.player->isSpeaking.get());
  f.player->finishStreamingInput();
  EXPECT_EQ(f.finished, 0);
  f.engine().completeNext();
  f.main.runUntilIdle();
  EXPECT_EQ(f.finished, 0);
  EXPECT_TRUE(f.player->isSpeaking.get());
  f.engine().completeNext();
  f.main.runUntilIdle();
  EXPECT_EQ(f.finished, 1);
  EXPECT_FALSE(f.player->isPlaying.get());
  EXPECT_FALSE(f.player->isSpeaking.get());
  // Played out, but streaming mode stays until it is stopped.
  EXPECT_TRUE(f.player->isStreamingMode());
  f.player->stopStreaming();
  EXPECT_DOUBLE_EQ(f.player->duration.get(), 0);
  EXPECT_EQ(f.speaking, (std::vector<bool>{true, false}));
}

TEST(AudioPlayerTest, FinishingWithNothingQueuedEndsAtOnce) {
  Fixture f;
  f.player->startStreaming(16000);
  f.player->finishStreamingInput();
  EXPECT_EQ(f.finished, 1);
  EXPECT_FALSE(f.player->isPlaying.get());
  EXPECT_TRUE(f.speaking.empty());  // never started speaking, so no change to report
}

TEST(AudioPlayerTest, DroppedBuffersOfAStoppedStreamDoNotEndTheNextOne) {
  Fixture f;
  f.player->startStreaming(24000);
  f.player->scheduleAudioChunk(ones(500), false);
  f.player->startStreaming(24000);  // tears the first stream down; its buffer is dropped
  f.player->scheduleAudioChunk(ones(500), false);
  f.player->finishStreamingInput();
  f.main.runUntilIdle();
  EXPECT_EQ(f.finished, 0);
  f.playAll();
  EXPECT_EQ(f.finished, 1);
}

TEST(AudioPlayerTest, StreamClockFollowsTheEngineAcrossPauseAndResume) {
  Fixture f;
  f.player->startStreaming(24000);
  f.player->scheduleAudioChunk(ones(2400), false);
  f.player->scheduleAudioChunk(ones(2400), false);
  f.main.advance(kestro::seconds(0.1));
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 0);  // nothing rendered yet
  f.engine().completeNext();
  f.main.advance(kestro::seconds(0.1));
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 0.1);
  f.player->pause();
  EXPECT_TRUE(f.engine().isPaused());
  EXPECT_FALSE(f.player->isSpeaking.get());
  f.player->togglePlayPause();
  EXPECT_FALSE(f.engine().isPaused());
  EXPECT_TRUE(f.player->isSpeaking.get());  // a buffer is still queued
  f.engine().completeNext();
  f.main.advance(kestro::seconds(0.1));
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 0.2);
  for (std::size_t i = 1; i < f.speaking.size(); ++i) EXPECT_NE(f.speaking[i], f.speaking[i - 1]);
}

TEST(AudioPlayerTest, EngineThatFailsToStartLeavesStreamingOff) {
  Fixture f;
  f.startFailure = kestro::Error("no device");
  testing::internal::CaptureStdout();
  f.player->startStreaming(24000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to start audio engine: no device\n");
  EXPECT_FALSE(f.player->isStreamingMode());
  f.player->scheduleAudioChunk(ones(10), false);
  EXPECT_EQ(f.engine().scheduledCount(), 0);
}

TEST(AudioPlayerTest, EngineStoppedByAConfigurationChangeIsRestarted) {
  Fixture f;
  f.player->startStreaming(24000);
  f.engine().changeConfiguration(false);  // still running: ignored
  f.main.runUntilIdle();
  EXPECT_EQ(f.engine().startCount(), 1);
  f.engine().changeConfiguration(true);
  f.main.runUntilIdle();
  EXPECT_EQ(f.engine().startCount(), 2);
  EXPECT_TRUE(f.engine().isRunning());
}

TEST(AudioPlayerTest, PulledStreamIsConvertedToTheEngineFormatAndPlaysOut) {
  Fixture f;
  auto [stream, continuation] = AudioPlayer::BufferStream::make();
  f.player->play(std::move(stream));
  ASSERT_TRUE(f.player->isStreamingMode());
  auto stereo = *PcmBuffer::create(AudioFormat::standard(48000, 2), 4800);
  for (std::uint32_t c = 0; c < 2; ++c) std::fill_n(stereo.floatChannelData(c), 4800, 0.5f);
  stereo.setFrameLength(4800);
  continuation.yield(stereo);
  continuation.finish();
  f.main.runUntilIdle();
  EXPECT_EQ(f.finished, 0);
  // 0.1 s at 48 kHz stereo becomes about 0.1 s at the engine's 24 kHz mono.
  EXPECT_NEAR(f.player->duration.get(), 0.1, 0.005);
  f.playAll();
  EXPECT_EQ(f.finished, 1);
  const auto played = f.engine().playedSamples();
  ASSERT_GT(played.size(), 1000u);
  EXPECT_NEAR(played[1200], 0.5f, 0.02f);
}

TEST(AudioPlayerTest, PulledStreamErrorsAreReportedButCancellationIsQuiet) {
  {
    Fixture f;
    auto [stream, continuation] = AudioPlayer::BufferStream::make();
    f.player->play(std::move(stream));
    testing::internal::CaptureStdout();
    continuation.finish(std::make_exception_ptr(std::runtime_error("decoder broke")));
    f.main.runUntilIdle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Streaming playback failed: decoder broke\n");
    EXPECT_FALSE(f.player->isStreamingMode());
  }
  {
    Fixture f;
    auto [stream, continuation] = AudioPlayer::BufferStream::make();
    f.player->play(std::move(stream));
    testing::internal::CaptureStdout();
    f.player->stop();
    continuation.yield(PcmBuffer::mono(ones(100), 24000));
    f.main.runUntilIdle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(continuation.yield(PcmBuffer::mono(ones(100), 24000)));  // the task is gone
    std::weak_ptr<AudioPlayer> weak = f.player;
    f.player.reset();
    EXPECT_TRUE(weak.expired());  // the stopped task no longer holds the player
  }
}

TEST(AudioPlayerTest, FilePlaysToItsEndAndSeeksWithinIt) {
  Fixture f;
  f.player->play();  // nothing loaded: nothing happens
  EXPECT_FALSE(f.player->isPlaying.get());
  EXPECT_TRUE(f.outputs.empty());

  const auto path = writeTone("player-tone.wav", 16000, 16000);
  f.player->loadAudio(path);
  EXPECT_EQ(f.player->currentAudioURL.get(), path);
  EXPECT_DOUBLE_EQ(f.player->duration.get(), 1.0);

  f.player->seek(5);
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 1.0);
  f.player->seek(-1);
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 0);
  f.player->seek(0.5);
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 0.5);

  f.player->play();
  EXPECT_TRUE(f.player->isPlaying.get());
  EXPECT_TRUE(f.player->isSpeaking.get());
  f.engine().completeNext();  // 4096 frames past the half
  f.main.advance(kestro::seconds(0.1));
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), (8000.0 + 4096.0) / 16000.0);
  f.playAll();
  EXPECT_FALSE(f.player->isPlaying.get());
  EXPECT_FALSE(f.player->isSpeaking.get());
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 0);
  EXPECT_EQ(f.engine().playedSamples().size(), 8000u);  // the second half only
  EXPECT_EQ(f.speaking, (std::vector<bool>{true, false}));

  f.player->unloadAudio();
  EXPECT_FALSE(f.player->currentAudioURL.get().has_value());
  EXPECT_DOUBLE_EQ(f.player->duration.get(), 0);
}

TEST(AudioPlayerTest, StoppingAFileRewindsWithoutTheEndEvent) {
  Fixture f;
  f.player->loadAudio(writeTone("player-stop.wav", 8000, 8000));
  f.player->play();
  f.player->stop();
  f.main.runUntilIdle();
  EXPECT_FALSE(f.player->isPlaying.get());
  EXPECT_DOUBLE_EQ(f.player->currentTime.get(), 0);
  EXPECT_DOUBLE_EQ(f.player->duration.get(), 1.0);  // still loaded
  f.player->play();
  f.playAll();
  EXPECT_EQ(f.engine().playedSamples().size(), 8000u);
}

TEST(AudioPlayerTest, UnreadableFileIsReportedAndForgotten) {
  Fixture f;
  const auto bad = std::filesystem::path(KESTRO_TEST_BINARY_DIR) / "player-missing.wav";
  testing::internal::CaptureStdout();
  f.player->loadAudio(bad);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Failed to load audio: ", 0), 0u) << out;
  EXPECT_FALSE(f.player->currentAudioURL.get().has_value());
  EXPECT_DOUBLE_EQ(f.player->duration.get(), 0);
}

}  // namespace
