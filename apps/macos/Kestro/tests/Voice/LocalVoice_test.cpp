#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneTTS/tests/PocketTestSupport.h"
#include "Kestro/Voice/LocalTranscriber.h"
#include "Kestro/Voice/LocalVoice.h"
#include "Kestro/Voice/MLXThread.h"
#include "Kestro/Voice/ModelMirror.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::Reply;
using testing::TempDir;

// Work that takes a while and notes whether anything else ran at the same time.
struct Overlap {
  std::atomic<int> running{0}, overlaps{0};
  void work() {
    if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running.fetch_sub(1);
  }
};

struct ScriptedVoice final : SpeechSynthesisModel {
  Overlap* overlap = nullptr;
  std::vector<float> samples = std::vector<float>(480, 0.25f);
  std::atomic<bool> sawOnlyModelThread{true};
  Future<std::vector<float>> generate(const std::string&, const std::string& voice) override {
    if (currentQueueLabel() != "com.kestro.mac.mlx") sawOnlyModelThread = false;
    if (overlap) overlap->work();
    if (voice == "Nobody") throw std::runtime_error("no such voice: Nobody");
    return makeReadyFuture(samples);
  }
  int sampleRate() const override { return 24000; }
};

struct CountingRecogniser final : SpeechRecognitionModel {
  Overlap* overlap = nullptr;
  std::string generate(const std::vector<float>&) override {
    if (overlap) overlap->work();
    return "ok";
  }
};

struct VoiceFixture {
  TempDir dir;
  std::shared_ptr<ScriptedVoice> voice = std::make_shared<ScriptedVoice>();
  std::atomic<int> loads{0};
  LocalVoice make(std::optional<std::string> source, std::string origin = "",
                  HttpClient* http = nullptr) {
    LocalVoice::Options o;
    o.source = std::move(source);
    o.origin = std::move(origin);
    o.folder = dir.path / "Voice";
    o.http = http;
    o.familyBuilt = [] { return true; };
    o.loader = [this](const fs::path&) -> Future<std::shared_ptr<SpeechSynthesisModel>> {
      ++loads;
      return makeReadyFuture(std::shared_ptr<SpeechSynthesisModel>(voice));
    };
    return LocalVoice(std::move(o));
  }
};

TEST(LocalVoiceTest, SpeaksChunksOnceLoaded) {
  VoiceFixture f;
  auto local = f.make(f.dir.path.string());
  EXPECT_ANY_THROW(local.speak("Hello.", "Harper").get());  // before load: nothing starts
  ASSERT_EQ(testing::failureOf(local.load()), "");
  ASSERT_EQ(testing::failureOf(local.load()), "");  // the second load returns at once
  EXPECT_EQ(f.loads.load(), 1);

  PcmBuffer audio = local.speak("Hello.", "Harper").get();
  EXPECT_EQ(audio.format(), AudioFormat::standard(24000, 1));
  EXPECT_EQ(audio.frameLength(), 480u);
  EXPECT_EQ(audio.frameCapacity(), 480u);
  EXPECT_EQ(audio.channelSamples(0), std::vector<float>(480, 0.25f));
  EXPECT_TRUE(f.voice->sawOnlyModelThread);

  try {
    local.speak("Hello.", "Nobody").get();
    ADD_FAILURE() << "an unknown voice spoke";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "no such voice: Nobody");
  }
  f.voice->samples.clear();
  EXPECT_THROW(local.speak("Hello.", "Harper").get(), std::invalid_argument);
}

TEST(LocalVoiceTest, TheProductLoaderSpeaksWithAGeneratedVoiceFolder) {
  // Its end of speech never comes, so the frame limit fixes the length whatever the noise.
  const fs::path folder = corvane::testing::voiceFolder("noeos");
  const auto predicted = static_cast<std::uint32_t>(
      corvane::testing::want("waveform", "noeos_expected").shape(0));
  TempDir dir;
  LocalVoice::Options o;
  o.source = folder.string();
  o.origin = "";
  o.folder = dir.path / "Voice";
  LocalVoice local(std::move(o));
  ASSERT_EQ(testing::failureOf(local.load()), "");
  PcmBuffer audio = local.speak("hi", "alba").get();
  EXPECT_EQ(audio.format(), AudioFormat::standard(24000, 1));
  ASSERT_EQ(audio.frameLength(), predicted);
  const std::vector<float> samples = audio.channelSamples(0);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }));
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](float x) { return x != 0.0f; }));
}

TEST(LocalVoiceTest, ACancelledReadingGetsNoAudio) {
  VoiceFixture f;
  auto local = f.make(f.dir.path.string());
  ASSERT_EQ(testing::failureOf(local.load()), "");
  // The caller's task is cancelled while the chunk is being made.
  std::promise<void> started;
  auto gate = std::make_shared<std::promise<void>>();
  auto blocked = gate->get_future().share();
  MLXThread::shared().enqueue([&started, blocked] {
    started.set_value();
    blocked.wait();
  });
  started.get_future().wait();
  ThreadExecutor caller(ThreadOptions{"com.kestro.test.caller"});
  auto handle = runTask(caller, [&]() -> Async<PcmBuffer> {
    Future<PcmBuffer> speaking = local.speak("Hello.", "Harper");
    PcmBuffer audio = co_await speaking;
    co_return audio;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  handle.cancel();
  gate->set_value();
  EXPECT_THROW(handle.value(), CancellationError);
}

TEST(LocalVoiceTest, MirrorsTheServedFolderOrNeedsASource) {
  LoopbackServer server;
  auto http = HttpClient::create();
  ModelMirror::Manifest m;
  m.files.push_back({"voices/harper.bin", 3, hexString(sha256("abc"))});
  server.on("GET", "/mac/voice/sonark-40m-multilingual/manifest.json", Reply(200, {}, m.encode()));
  server.on("GET", "/mac/voice/sonark-40m-multilingual/voices/harper.bin", Reply(200, {}, "abc"));
  VoiceFixture f;
  auto local = f.make(std::nullopt, server.url(), http.get());
  ASSERT_EQ(testing::failureOf(local.load()), "");
  EXPECT_TRUE(fs::exists(f.dir.path / "Voice" / "voices" / "harper.bin"));
  EXPECT_TRUE(fs::exists(f.dir.path / "Voice" / "manifest.json"));

  VoiceFixture g;
  auto none = g.make(std::string("relative/path"));
  EXPECT_EQ(testing::failureOf(none.load()),
            "No source for the on-device voice models is configured (set KESTRO_VOICE_MODELS)");
  LocalVoice::Options o;
  o.source = g.dir.path.string();
  o.familyBuilt = [] { return false; };
  EXPECT_EQ(testing::failureOf(LocalVoice(std::move(o)).load()), "PocketTTS is not part of this build");
}

TEST(LocalVoiceTest, RecognitionAndSynthesisNeverOverlap) {
  Overlap overlap;
  VoiceFixture f;
  f.voice->overlap = &overlap;
  auto voice = f.make(f.dir.path.string());
  auto recogniser = std::make_shared<CountingRecogniser>();
  recogniser->overlap = &overlap;
  LocalTranscriber::Options o;
  o.source = f.dir.path.string();
  o.familyBuilt = [] { return true; };
  o.loader = [&](const fs::path&, const fs::path&) -> std::shared_ptr<SpeechRecognitionModel> {
    return recogniser;
  };
  LocalTranscriber transcriber(std::move(o));
  ASSERT_EQ(testing::failureOf(voice.load()), "");
  ASSERT_EQ(testing::failureOf(transcriber.load()), "");
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(transcriber.transcribe({0.1f, 0.2f}).get(), "ok");
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(voice.speak("Hi.", "Harper").get().frameLength(), 480u);
  });
  a.join();
  b.join();
  EXPECT_EQ(overlap.overlaps.load(), 0);
}

}  // namespace
}  // namespace kestro
