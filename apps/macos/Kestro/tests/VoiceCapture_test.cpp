#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/VoiceCapture.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"

namespace kestro {
namespace {

using Kind = VoiceCapture::State::Kind;

// A recogniser whose answers the test gives, one per request, in any order.
struct ScriptedRecognizer {
  std::vector<std::vector<float>> requests;
  std::vector<std::function<void(Result<std::string>)>> pending;
  VoiceCapture::Recognizer function() {
    return [this](std::vector<float> samples, std::function<void(Result<std::string>)> done) {
      requests.push_back(std::move(samples));
      pending.push_back(std::move(done));
    };
  }
};

class VoiceCaptureTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  testing::FakeAudioInput input{AudioFormat::standard(48000, 1)};
  testing::FakeCapturePermission permission{CaptureAuthorization::granted};
  ScriptedRecognizer recognizer;
  std::optional<VoiceCapture> capture;

  void SetUp() override { make(); }
  void make() {
    capture.reset();
    VoiceCapture::Services s;
    s.input = &input;
    s.permission = &permission;
    s.audioQueue = &main;
    s.main = &main;
    s.recognizer = recognizer.function();
    s.playsSound = false;
    capture.emplace(std::move(s));
  }
  void startListening() {
    capture->start();
    main.runUntilIdle();
  }
  // One buffer of a constant sample value.
  void deliverConstant(float value, std::uint32_t frames = 1024) {
    std::vector<float> samples(frames, value);
    input.deliver(PcmBuffer::mono(samples, 48000));
    main.runUntilIdle();
  }
};

TEST_F(VoiceCaptureTest, LevelsFollowTheDecibelScale) {
  // RMS -> (20 log10 rms + 50) / 50, clamped: worked out by hand.
  struct Case {
    double rms, level;
  };
  const Case cases[] = {{0, 0},
                        {0.001, 0},
                        {0.00316227766, 0},   // -50 dBFS
                        {0.0562341325, 0.5},  // -25 dBFS
                        {0.1, 0.6},
                        {0.5, 0.8795880017},
                        {1, 1},
                        {2, 1}};
  for (const auto& c : cases) EXPECT_NEAR(VoiceCapture::level(c.rms), c.level, 1e-6) << c.rms;

  startListening();
  ASSERT_TRUE(input.isRunning());
  EXPECT_EQ(capture->levels.get(), std::vector<double>(28, 0.0));
  deliverConstant(0.0562341325f);
  deliverConstant(1.0f);
  input.deliverSine(1, 440, 0.5f);  // RMS 0.5 / sqrt 2: -9.0309 dBFS
  main.runUntilIdle();
  const auto& levels = capture->levels.get();
  ASSERT_EQ(levels.size(), 28u);
  EXPECT_NEAR(levels[25], 0.5, 1e-5);
  EXPECT_NEAR(levels[26], 1.0, 1e-6);
  EXPECT_NEAR(levels[27], 0.8193820, 1e-3);
  EXPECT_EQ(levels[24], 0.0);

  // Thirty more buffers push the first ones out; the list stays 28 long.
  for (int i = 0; i < 30; ++i) deliverConstant(0.1f);
  EXPECT_EQ(capture->levels->size(), 28u);
  EXPECT_NEAR(capture->levels->front(), 0.6, 1e-5);
}

TEST_F(VoiceCaptureTest, TakeIsRecordedAt16kHzAndCaptured) {
  startListening();
  EXPECT_EQ(input.lastBufferFrames(), 1024u);
  for (int i = 0; i < 30; ++i) deliverConstant(0.25f);  // 30 x 1024 frames at 48 kHz: 0.64 s
  std::optional<VoiceCapture::State> completed;
  capture->stop(false, [&](const VoiceCapture::State& s) { completed = s; });
  main.runUntilIdle();
  EXPECT_FALSE(input.isRunning());
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::transcribing());
  ASSERT_EQ(recognizer.requests.size(), 1u);
  EXPECT_NEAR(double(recognizer.requests[0].size()), 30 * 1024 / 3.0, 2);
  EXPECT_NEAR(recognizer.requests[0][5000], 0.25f, 1e-3);

  // Levels stop moving once the take is released.
  auto levels = capture->levels.get();
  deliverConstant(1.0f);
  EXPECT_EQ(capture->levels.get(), levels);

  recognizer.pending[0](std::string("what is a prime"));
  main.runUntilIdle();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::captured("what is a prime"));
  EXPECT_EQ(capture->transcript.get(), "what is a prime");
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, capture->state.get());
}

TEST_F(VoiceCaptureTest, StereoInputIsMixedAndResampled) {
  testing::FakeAudioInput stereo{AudioFormat::standard(44100, 2)};
  VoiceCapture::Services s;
  s.input = &stereo;
  s.permission = &permission;
  s.audioQueue = &main;
  s.main = &main;
  s.recognizer = recognizer.function();
  s.playsSound = false;
  VoiceCapture c(std::move(s));
  c.start();
  main.runUntilIdle();
  EXPECT_EQ(stereo.deliverSine(43, 200, 0.5f), 43);  // 43 x 1024 frames: 0.998 s
  main.runUntilIdle();
  c.stop(false);
  main.runUntilIdle();
  ASSERT_EQ(recognizer.requests.size(), 1u);
  const auto& take = recognizer.requests[0];
  EXPECT_NEAR(double(take.size()), 43 * 1024 * 16000 / 44100.0, 2);
  // Both channels carry the same sine, so the mix keeps its amplitude.
  float peak = 0;
  for (float v : take) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(VoiceCaptureTest, OutcomesOfARelease) {
  struct Case {
    int buffers;
    bool keepEmpty;
    std::optional<Result<std::string>> answer;  // none: too short to be recognised
    VoiceCapture::State expected;
  };
  const std::vector<Case> cases = {
      {2, false, std::nullopt, VoiceCapture::State::idle()},
      {2, true, std::nullopt, VoiceCapture::State::captured("")},
      {20, false, Result<std::string>(std::string()), VoiceCapture::State::idle()},
      {20, true, Result<std::string>(std::string()), VoiceCapture::State::captured("")},
      {20, false, Result<std::string>(Error("The connection dropped.")),
       VoiceCapture::State::failed("The connection dropped.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.text + " buffers " + std::to_string(c.buffers));
    recognizer = {};
    make();
    startListening();
    for (int i = 0; i < c.buffers; ++i) deliverConstant(0.2f);
    int completions = 0;
    capture->stop(c.keepEmpty, [&](const VoiceCapture::State&) { ++completions; });
    main.runUntilIdle();
    EXPECT_EQ(recognizer.requests.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      recognizer.pending[0](*c.answer);
      main.runUntilIdle();
    }
    EXPECT_EQ(capture->state.get(), c.expected);
    EXPECT_EQ(completions, 1);
  }
}

TEST_F(VoiceCaptureTest, TakeCounterDropsLateResults) {
  startListening();
  EXPECT_EQ(capture->take, 1);
  capture->start();  // a repeated press changes nothing
  main.runUntilIdle();
  EXPECT_EQ(capture->take, 1);
  EXPECT_EQ(input.startCount(), 1);

  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
  int oldCompletions = 0;
  capture->stop(false, [&](const VoiceCapture::State&) { ++oldCompletions; });
  main.runUntilIdle();
  ASSERT_EQ(recognizer.pending.size(), 1u);

  // A new take while the old one is being recognised: the old result is dropped.
  startListening();
  EXPECT_EQ(capture->take, 2);
  EXPECT_EQ(capture->transcript.get(), "");
  recognizer.pending[0](std::string("stale"));
  main.runUntilIdle();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::listening());
  EXPECT_EQ(capture->transcript.get(), "");
  EXPECT_EQ(oldCompletions, 0);

  // The composer takes a captured text by bumping the counter; the late result is dropped too.
  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
  capture->stop(false);
  main.runUntilIdle();
  capture->take += 1;
  recognizer.pending[1](std::string("late"));
  main.runUntilIdle();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::transcribing());

  capture->reset();
  main.runUntilIdle();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::idle());
  EXPECT_EQ(capture->take, 4);
}

TEST_F(VoiceCaptureTest, StopWhenNotListeningAnswersAtOnce) {
  permission = testing::FakeCapturePermission(CaptureAuthorization::denied);
  startListening();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::denied());
  EXPECT_EQ(input.startCount(), 0);
  EXPECT_EQ(capture->levels.get(), std::vector<double>(28, 0.0));
  std::optional<VoiceCapture::State> seen;
  capture->stop(true, [&](const VoiceCapture::State& s) { seen = s; });
  EXPECT_EQ(seen, VoiceCapture::State::denied());
}

TEST_F(VoiceCaptureTest, PermissionAnsweredAfterTheTakeEndedStartsNothing) {
  permission = testing::FakeCapturePermission(CaptureAuthorization::undetermined);
  permission.setDeferredAnswers(true);
  capture->start();
  main.runUntilIdle();
  capture->reset();
  permission.answerPending();
  main.runUntilIdle();
  EXPECT_EQ(input.startCount(), 0);
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::idle());
}

TEST_F(VoiceCaptureTest, MicrophoneChoiceAndFailure) {
  input.setKnownDevices({"usb-mic"});
  capture->inputDevice = [] { return std::string("usb-mic"); };
  startListening();
  EXPECT_EQ(input.lastDevice(), "usb-mic");
  capture->reset();

  // A microphone that has gone away records from the default input.
  capture->inputDevice = [] { return std::string("unplugged"); };
  startListening();
  EXPECT_TRUE(input.isRunning());
  EXPECT_EQ(input.lastDevice(), "");
  capture->reset();
  main.runUntilIdle();

  input.setStartFailure(Error("device busy"));
  startListening();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::failed("Couldn't start the microphone."));
}

TEST_F(VoiceCaptureTest, WithoutARecogniserATakeFailsWithASentence) {
  VoiceCapture::Services s;
  s.input = &input;
  s.permission = &permission;
  s.audioQueue = &main;
  s.main = &main;
  s.playsSound = false;
  VoiceCapture plain(std::move(s));
  plain.start();
  main.runUntilIdle();
  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
  plain.stop(false);
  main.runUntilIdle();
  EXPECT_EQ(plain.state->kind, Kind::failed);
  EXPECT_FALSE(plain.state->text.empty());
}

TEST_F(VoiceCaptureTest, LocalModelLoadsOnceAtATime) {
  std::vector<std::function<void(Result<void>)>> loads;
  VoiceCapture::Services s;
  s.input = &input;
  s.permission = &permission;
  s.audioQueue = &main;
  s.main = &main;
  s.playsSound = false;
  s.modelLoader = [&](std::function<void(Result<void>)> done) { loads.push_back(done); };
  VoiceCapture c(std::move(s));
  c.loadLocal();
  c.loadLocal();
  EXPECT_EQ(loads.size(), 1u);
  EXPECT_EQ(c.localModel.get(), VoiceCapture::LocalModelState::downloading);
  loads[0](Error("no network"));
  main.runUntilIdle();
  EXPECT_EQ(c.localModel.get(), VoiceCapture::LocalModelState::notDownloaded);
  c.start();  // a press tries again
  EXPECT_EQ(loads.size(), 2u);
  loads[1](Result<void>());
  main.runUntilIdle();
  EXPECT_EQ(c.localModel.get(), VoiceCapture::LocalModelState::ready);
  c.loadLocal();
  EXPECT_EQ(loads.size(), 2u);
}

}  // namespace
}  // namespace kestro
