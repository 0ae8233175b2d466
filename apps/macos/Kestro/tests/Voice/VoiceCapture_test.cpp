#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kestro/Voice/LocalTranscriber.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

using Kind = VoiceCapture::State::Kind;
using testing::LoopbackServer;
using testing::TempDir;
using testing::pumpUntil;
using testing::RecordedRequest;
using testing::Reply;

// A recogniser that answers with scripted text, fails on cue, and records what it heard and the
// thread it ran on.
struct FakeRecogniser final : SpeechRecognitionModel {
  std::mutex mutex;
  std::vector<std::vector<float>> heard;  // the warm-up first
  std::vector<std::string> threads;
  std::string text = "  what is a prime\n";
  bool fails = false;
  std::string generate(const std::vector<float>& samples) override {
    std::lock_guard lock(mutex);
    heard.push_back(samples);
    threads.push_back(currentQueueLabel());
    if (fails) throw std::runtime_error("the recogniser broke");
    return text;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return heard.size();
  }
};

class VoiceCaptureTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  // For tests that run the audio queue apart from the main queue, one task at a time.
  struct StepQueue final : Executor {
    std::deque<Task> tasks;
    void async(Task task) override { tasks.push_back(std::move(task)); }
    bool runOne() {
      if (tasks.empty()) return false;
      Task t = std::move(tasks.front());
      tasks.pop_front();
      t();
      return true;
    }
    void runAll() {
      while (runOne()) {
      }
    }
  } audio;
  testing::FakeAudioInput input{AudioFormat::standard(48000, 1)};
  testing::FakeCapturePermission permission{CaptureAuthorization::granted};
  std::shared_ptr<HttpClient> http = HttpClient::create();
  LoopbackServer cloud;
  TempDir models;
  std::shared_ptr<FakeRecogniser> model = std::make_shared<FakeRecogniser>();
  std::atomic<bool> modelLoads{false};  // the fake loader fails until a test lets it load
  std::atomic<int> loadAttempts{0};
  std::optional<std::string> token = "tok";
  std::optional<VoiceCapture> capture;

  void SetUp() override {
    cloud.on("POST", "/api/transcribe", Reply(200, {}, R"({"text": " from the cloud\n"})"));
    make();
  }
  void TearDown() override {
    // A load the test started runs on the model thread and the shared pool: let it end before
    // the fixture and, for the last test, the process go.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture && capture->localModel.get() == VoiceCapture::LocalModelState::downloading &&
           std::chrono::steady_clock::now() < until) {
      main.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::shared_ptr<LocalTranscriber> transcriber() {
    LocalTranscriber::Options o;
    o.source = models.path.string();
    o.familyBuilt = [] { return true; };
    o.loader = [this](const std::filesystem::path&, const std::filesystem::path&)
        -> std::shared_ptr<SpeechRecognitionModel> {
      ++loadAttempts;
      if (!modelLoads) throw std::runtime_error("no model files");
      return model;
    };
    return std::make_shared<LocalTranscriber>(std::move(o));
  }
  void make(AudioInput* in = nullptr, Executor* audioQueue = nullptr) {
    capture.reset();
    VoiceCapture::Services s;
    s.input = in ? in : &input;
    s.permission = &permission;
    s.audioQueue = audioQueue ? audioQueue : &main;
    s.main = &main;
    s.local = transcriber();
    s.http = http.get();
    s.apiBase = [this] { return cloud.url("/"); };
    s.playsSound = false;
    capture.emplace(std::move(s));
    capture->sessionToken = [this] { return token; };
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
  bool settled() {
    auto k = capture->state->kind;
    return k != Kind::transcribing && k != Kind::listening;
  }
  // Loads the fake model and waits until the capture sees it ready.
  void loadModel() {
    modelLoads = true;
    capture->retryDelay = VoiceCapture::firstRetry;
    if (capture->localModel.get() == VoiceCapture::LocalModelState::notDownloaded)
      capture->loadLocal();
    ASSERT_TRUE(pumpUntil(main, [&] {
      return capture->localModel.get() == VoiceCapture::LocalModelState::ready;
    }));
  }
  std::vector<RecordedRequest> transcribeRequests() {
    std::vector<RecordedRequest> out;
    for (auto& r : cloud.requests())
      if (r.path == "/api/transcribe") out.push_back(r);
    return out;
  }
};

std::vector<std::int16_t> wavSamples(const std::string& wav) {
  std::vector<std::int16_t> out((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

TEST(WavDataTest, ImageOfThreeSamples) {
  const float samples[] = {0.0f, 1.0f, -1.0f};
  auto wav = wavData(samples);
  ASSERT_TRUE(wav);
  // Written out by hand from the RIFF layout: sizes 42 and 6, 16 kHz, 32000 bytes/s.
  const unsigned char expected[] = {
      'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
      1,   0,   1,   0,   0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
      6,   0,   0,   0,   0, 0, 0xFF, 0x7F, 0x01, 0x80};
  ASSERT_EQ(wav->size(), 50u);
  EXPECT_EQ(*wav, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(WavDataTest, SampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in = {0.5f, -0.5f, 2.0f, -2.0f, nan, inf, -inf, 0.25f, -1.0f,
                                 0.99999f};
  // x * 32767 rounded half away from zero, NaN and 1.0 or more as 32767, clamped at -1.
  const std::vector<std::int16_t> out = {16384, -16384, 32767,  -32767, 32767,
                                         32767, -32767, 8192,   -32767, 32767};
  auto wav = wavData(in);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wavSamples(*wav), out);
  EXPECT_EQ(wavData({})->size(), 44u);
}

TEST(TranscriptionErrorTest, Sentences) {
  using K = TranscriptionError::Kind;
  EXPECT_EQ(TranscriptionError::message(K::signedOut), "Sign in to ask by voice.");
  EXPECT_EQ(TranscriptionError::message(K::tooLong),
            "That was too long to send. Try a shorter question.");
  EXPECT_EQ(TranscriptionError::message(K::unreachable),
            "Couldn't turn your question into text. Check your connection and try again.");
  EXPECT_EQ(std::string(TranscriptionError(K::tooLong).what()),
            TranscriptionError::message(K::tooLong));
}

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

TEST_F(VoiceCaptureTest, TakeIsRecordedAt16kHzAndPostedToTheCloud) {
  startListening();
  EXPECT_EQ(input.lastBufferFrames(), 1024u);
  for (int i = 0; i < 30; ++i) deliverConstant(0.25f);  // 30 x 1024 frames at 48 kHz: 0.64 s
  int completions = 0;
  capture->stop(false, [&] { ++completions; });
  main.runUntilIdle();
  EXPECT_FALSE(input.isRunning());
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::transcribing());

  // Levels stop moving once the take is released.
  auto levels = capture->levels.get();
  deliverConstant(1.0f);
  EXPECT_EQ(capture->levels.get(), levels);

  ASSERT_TRUE(pumpUntil(main, [&] { return settled(); }));
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::captured("from the cloud"));
  EXPECT_EQ(capture->transcript.get(), "from the cloud");
  EXPECT_EQ(completions, 1);

  auto posted = transcribeRequests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(posted[0].header("Content-Type"), "audio/wav");
  EXPECT_EQ(posted[0].query, "");
  auto samples = wavSamples(posted[0].body);
  EXPECT_NEAR(double(samples.size()), 30 * 1024 / 3.0, 2);
  EXPECT_NEAR(samples[5000], 8192, 40);  // 0.25 x 32767
}

TEST_F(VoiceCaptureTest, StereoInputIsMixedAndResampled) {
  testing::FakeAudioInput stereo{AudioFormat::standard(44100, 2)};
  make(&stereo);
  startListening();
  EXPECT_EQ(stereo.deliverSine(43, 200, 0.5f), 43);  // 43 x 1024 frames: 0.998 s
  main.runUntilIdle();
  capture->stop(false);
  ASSERT_TRUE(pumpUntil(main, [&] { return settled(); }));
  auto posted = transcribeRequests();
  ASSERT_EQ(posted.size(), 1u);
  auto take = wavSamples(posted[0].body);
  EXPECT_NEAR(double(take.size()), 43 * 1024 * 16000 / 44100.0, 2);
  // Both channels carry the same sine, so the mix keeps its amplitude.
  int peak = 0;
  for (auto v : take) peak = std::max(peak, std::abs(int(v)));
  EXPECT_NEAR(peak, 16384, 330);
  capture.reset();  // before the stereo input goes
}

TEST_F(VoiceCaptureTest, CloudRepliesAndTheirOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    std::string language;
    bool signedIn;
    VoiceCapture::State expected;
  };
  const std::string unreachable =
      "Couldn't turn your question into text. Check your connection and try again.";
  const std::vector<Case> cases = {
      {"text", Reply(200, {}, R"({"text":"  two plus two\n"})"), "", true,
       VoiceCapture::State::captured("two plus two")},
      {"french", Reply(200, {}, R"({"text":"deux"})"), "fr", true,
       VoiceCapture::State::captured("deux")},
      {"blank", Reply(200, {}, R"({"text":" \n "})"), "", true, VoiceCapture::State::idle()},
      {"no text key", Reply(200, {}, R"({"words":"x"})"), "", true,
       VoiceCapture::State::failed(unreachable)},
      {"204", Reply(204), "", true, VoiceCapture::State::failed(unreachable)},
      {"401", Reply(401), "", true, VoiceCapture::State::failed("Sign in to ask by voice.")},
      {"413", Reply(413), "", true,
       VoiceCapture::State::failed("That was too long to send. Try a shorter question.")},
      {"500", Reply(500), "", true, VoiceCapture::State::failed(unreachable)},
      {"dropped", Reply(200, {}, R"({"text":"cut off here"})", {}, 5), "", true,
       VoiceCapture::State::failed(unreachable)},
      {"signed out", Reply(200, {}, R"({"text":"never"})"), "", false,
       VoiceCapture::State::failed("Sign in to ask by voice.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.on("POST", "/api/transcribe", c.reply);
    capture.reset();
    VoiceCapture::Services s;
    s.input = &input;
    s.permission = &permission;
    s.audioQueue = &main;
    s.main = &main;
    s.local = transcriber();
    s.http = http.get();
    s.apiBase = [&] { return server.url("/"); };
    s.playsSound = false;
    capture.emplace(std::move(s));
    capture->sessionToken = [&]() -> std::optional<std::string> {
      return c.signedIn ? std::optional<std::string>("tok") : std::nullopt;
    };
    capture->language = [&] { return c.language; };
    startListening();
    for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
    capture->stop(false);
    ASSERT_TRUE(pumpUntil(main, [&] { return settled(); }));
    EXPECT_EQ(capture->state.get(), c.expected);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.signedIn ? 1u : 0u);
    if (c.signedIn) {
      EXPECT_EQ(requests[0].query, c.language.empty() ? "" : "language=" + c.language);
    }
  }
}

TEST_F(VoiceCaptureTest, ShortTakesAreNotRecognised) {
  for (bool keepEmpty : {false, true}) {
    make();
    startListening();
    for (int i = 0; i < 2; ++i) deliverConstant(0.2f);  // 2 x 1024 at 48 kHz: 682 samples
    int completions = 0;
    capture->stop(keepEmpty, [&] { ++completions; });
    ASSERT_TRUE(pumpUntil(main, [&] { return settled(); }));
    EXPECT_EQ(capture->state.get(),
              keepEmpty ? VoiceCapture::State::captured("") : VoiceCapture::State::idle());
    EXPECT_EQ(capture->transcript.get(), "");
    EXPECT_EQ(completions, 1);
  }
  EXPECT_TRUE(transcribeRequests().empty());
}

TEST_F(VoiceCaptureTest, OnDeviceRecognitionWithPartialsAndFallback) {
  loadModel();
  ASSERT_EQ(model->count(), 1u);  // the warm-up: one second of silence
  EXPECT_EQ(model->heard[0], std::vector<float>(16000, 0.0f));

  startListening();
  // No samples yet: a pass asks nothing.
  main.advance(VoiceCapture::livePeriod);
  pumpUntil(main, [] { return true; });
  EXPECT_EQ(model->count(), 1u);
  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);  // 6826 samples
  main.advance(VoiceCapture::livePeriod);
  ASSERT_TRUE(pumpUntil(main, [&] { return capture->transcript.get() == "what is a prime"; }));
  EXPECT_EQ(model->count(), 2u);
  // Nothing new recorded: the next pass asks again for nothing.
  main.advance(VoiceCapture::livePeriod);
  pumpUntil(main, [] { return true; }, std::chrono::milliseconds(50));
  EXPECT_EQ(model->count(), 2u);
  deliverConstant(0.2f);
  main.advance(VoiceCapture::livePeriod);
  ASSERT_TRUE(pumpUntil(main, [&] { return model->count() == 3u; }));

  capture->stop(false);
  ASSERT_TRUE(pumpUntil(main, [&] { return settled(); }));
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::captured("what is a prime"));
  EXPECT_TRUE(transcribeRequests().empty());
  for (const auto& t : model->threads) EXPECT_EQ(t, "com.kestro.mac.mlx");

  // An unserved language goes to the cloud, without partials.
  capture->language = [] { return std::string("ja"); };
  startListening();
  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
  main.advance(VoiceCapture::livePeriod * 2);
  pumpUntil(main, [] { return true; }, std::chrono::milliseconds(50));
  EXPECT_EQ(model->count(), 4u);
  capture->stop(false);
  ASSERT_TRUE(pumpUntil(main, [&] { return settled(); }));
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::captured("from the cloud"));
  EXPECT_EQ(model->count(), 4u);
  ASSERT_EQ(transcribeRequests().size(), 1u);
  EXPECT_EQ(transcribeRequests()[0].query, "language=ja");

  // A served language, but the model fails: the cloud answers instead.
  capture->language = [] { return std::string("de"); };
  model->fails = true;
  startListening();
  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
  capture->stop(false);
  ASSERT_TRUE(pumpUntil(main, [&] { return settled(); }));
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::captured("from the cloud"));
  EXPECT_EQ(transcribeRequests().size(), 2u);
}

TEST_F(VoiceCaptureTest, TakeCounterDropsLateResults) {
  cloud.on("POST", "/api/transcribe",
           Reply(200, {}, R"({"text":"stale"})", std::chrono::milliseconds(150)));
  startListening();
  EXPECT_EQ(capture->take, 1);
  capture->start();  // a repeated press changes nothing
  main.runUntilIdle();
  EXPECT_EQ(capture->take, 1);
  EXPECT_EQ(input.startCount(), 1);

  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
  int oldCompletions = 0;
  capture->stop(false, [&] { ++oldCompletions; });
  main.runUntilIdle();

  // A new take while the old one is being recognised: the old result is dropped.
  startListening();
  EXPECT_EQ(capture->take, 2);
  ASSERT_TRUE(cloud.waitForRequests(1, std::chrono::seconds(10)));
  pumpUntil(main, [] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::listening());
  EXPECT_EQ(capture->transcript.get(), "");
  EXPECT_EQ(oldCompletions, 0);

  // reset() during recognition: the late result changes nothing.
  for (int i = 0; i < 20; ++i) deliverConstant(0.2f);
  int completions = 0;
  capture->stop(false, [&] { ++completions; });
  main.runUntilIdle();
  capture->reset();
  ASSERT_TRUE(cloud.waitForRequests(2, std::chrono::seconds(10)));
  pumpUntil(main, [] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::idle());
  EXPECT_EQ(capture->transcript.get(), "");
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(capture->take, 3);
}

TEST_F(VoiceCaptureTest, StopWhenNotListeningAnswersAtOnce) {
  permission = testing::FakeCapturePermission(CaptureAuthorization::denied);
  startListening();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::denied());
  EXPECT_EQ(input.startCount(), 0);
  EXPECT_EQ(capture->levels.get(), std::vector<double>(28, 0.0));
  int seen = 0;
  capture->stop(true, [&] { ++seen; });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::denied());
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

// Without a sound server the input can take longer to fail than the student holds the chord:
// the take still ends in the microphone's sentence, not in an empty transcript. A failure that
// belongs to an earlier take touches nothing.
TEST_F(VoiceCaptureTest, AMicrophoneFailingAfterTheReleaseStillEndsInItsSentence) {
  make(nullptr, &audio);
  input.setStartFailure(Error("no sound server"));
  capture->start();
  main.runUntilIdle();  // access granted; the input starts on the audio queue
  int finished = 0;
  capture->stop(false, [&] { ++finished; });
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::transcribing());
  for (int i = 0; i < 20 && !settled(); ++i) {
    audio.runAll();
    main.runUntilIdle();
  }
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::failed("Couldn't start the microphone."));
  EXPECT_EQ(finished, 1);

  // A take dropped before its input failed: the failure arrives while the next take listens,
  // whose input started, and leaves it listening.
  capture->start();
  main.runUntilIdle();
  capture->reset();
  capture->start();
  main.runUntilIdle();
  ASSERT_TRUE(audio.runOne());  // the dropped take's start fails
  input.setStartFailure(std::nullopt);
  audio.runAll();
  main.runUntilIdle();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::listening());
  EXPECT_TRUE(input.isRunning());
}

TEST_F(VoiceCaptureTest, FailedLoadsRetryWithADoublingDelay) {
  capture->loadLocal();
  capture->loadLocal();  // one load at a time
  EXPECT_EQ(capture->localModel.get(), VoiceCapture::LocalModelState::downloading);
  ASSERT_TRUE(pumpUntil(main, [&] {
    return capture->localModel.get() == VoiceCapture::LocalModelState::notDownloaded;
  }));
  // Each failure waits twice as long as the last, up to half an hour.
  const double waits[] = {30, 60, 120, 240, 480, 960, 1800, 1800};
  int attempts = loadAttempts.load();
  EXPECT_EQ(attempts, 1);
  for (double wait : waits) {
    SCOPED_TRACE(wait);
    main.advance(seconds(wait) - milliseconds(1));
    EXPECT_EQ(capture->localModel.get(), VoiceCapture::LocalModelState::notDownloaded);
    EXPECT_EQ(loadAttempts.load(), attempts);
    main.advance(milliseconds(1));
    ASSERT_TRUE(pumpUntil(main, [&] {
      return loadAttempts.load() == attempts + 1 &&
             capture->localModel.get() == VoiceCapture::LocalModelState::notDownloaded;
    }));
    attempts = loadAttempts.load();
  }
  // A press during the wait loads at once, and a success resets the delay.
  modelLoads = true;
  capture->start();
  EXPECT_EQ(capture->localModel.get(), VoiceCapture::LocalModelState::downloading);
  ASSERT_TRUE(pumpUntil(main, [&] {
    return capture->localModel.get() == VoiceCapture::LocalModelState::ready;
  }));
  EXPECT_EQ(capture->retryDelay, VoiceCapture::firstRetry);
  main.advance(seconds(3600));
  EXPECT_EQ(capture->localModel.get(), VoiceCapture::LocalModelState::ready);
}

TEST_F(VoiceCaptureTest, WithoutAModelSourceTheLoadFailsWithoutTraffic) {
  VoiceCapture::Services s;
  s.input = &input;
  s.permission = &permission;
  s.audioQueue = &main;
  s.main = &main;
  LocalTranscriber::Options o;
  o.source = std::nullopt;
  o.origin = "";
  o.speechFolder = models.path;
  o.familyBuilt = [] { return true; };
  s.local = std::make_shared<LocalTranscriber>(std::move(o));
  s.http = http.get();
  s.apiBase = [this] { return cloud.url("/"); };
  s.playsSound = false;
  VoiceCapture plain(std::move(s));
  std::string error;
  try {
    LocalTranscriber::Options o2;
    o2.origin = "";
    o2.source = std::nullopt;
    o2.speechFolder = models.path;
    o2.familyBuilt = [] { return true; };
    LocalTranscriber(std::move(o2)).load().get();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (std::getenv("KESTRO_SPEECH_MODELS") == nullptr) {
    EXPECT_EQ(error, "No source for the on-device speech models is configured (set "
                     "KESTRO_SPEECH_MODELS)");
  }
  plain.loadLocal();
  ASSERT_TRUE(pumpUntil(main, [&] {
    return plain.localModel.get() == VoiceCapture::LocalModelState::notDownloaded;
  }));
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace kestro
