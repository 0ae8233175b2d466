#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kestro/Chat/ChatMessage.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/LocalVoice.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/SpeechOutput.h"
#include "Kestro/Voice/SpeechVoice.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Audio/WavFile.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

using testing::LoopbackServer;
using testing::pumpUntil;
using testing::Reply;
using testing::TempDir;
namespace fs = std::filesystem;

// An MP3 of a sine tone, encoded by Debian's lame from a WAV we write.
std::string mp3Tone(const fs::path& folder, double rate, std::uint32_t channels, double secondsLong) {
  fs::path wav = folder / "tone.wav", mp3 = folder / "tone.mp3";
  auto writer = AudioFileWriter::create(wav, {rate, channels, WavEncoding::int16});
  EXPECT_TRUE(writer);
  auto frames = static_cast<std::uint32_t>(rate * secondsLong);
  auto buffer = PcmBuffer::create(AudioFormat::standard(rate, channels), frames);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::uint32_t f = 0; f < frames; ++f)
      buffer->setSample(c, f, 0.5f * std::sin(2 * M_PI * 440 * f / rate));
  buffer->setFrameLength(frames);
  EXPECT_TRUE(writer->write(*buffer));
  EXPECT_TRUE(writer->close());
  std::string command = "lame --quiet --cbr -b 128 '" + wav.string() + "' '" + mp3.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(mp3, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SpeechOutputTest, DecodesMp3RepliesAtTheirOwnRate) {
  TempDir dir;
  struct Case {
    double rate;
    std::uint32_t channels;
    double length;
  };
  for (auto c : {Case{24000, 1, 0.5}, Case{44100, 2, 0.25}}) {
    SCOPED_TRACE(c.rate);
    PcmBuffer decoded = decodeSpeech(mp3Tone(dir.path, c.rate, c.channels, c.length));
    EXPECT_EQ(decoded.format(), AudioFormat::standard(c.rate, c.channels));
    // lame records its delay and padding, and the decoder removes them.
    EXPECT_EQ(decoded.frameLength(), std::uint32_t(c.rate * c.length));
    float peak = 0;
    for (float v : decoded.channelSamples(0)) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
  }
  EXPECT_ANY_THROW(decodeSpeech("this is not an mp3 file at all, just words"));
  EXPECT_ANY_THROW(decodeSpeech(""));
}

TEST(SpeechOutputTest, ConvertsSchedulesAndDrains) {
  VirtualScheduler main;
  testing::FakeAudioOutput device;
  SpeechOutput output(&device, &main);
  std::vector<float> tone(2400, 0.25f);
  PcmBuffer mono = PcmBuffer::mono(tone, 24000);
  auto same = output.convert(mono);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->channelSamples(0), tone);  // unchanged
  auto stereo = PcmBuffer::create(AudioFormat::standard(48000, 2), 4800);
  stereo->setFrameLength(4800);
  auto converted = output.convert(*stereo);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->frameCapacity(), 3424u);  // 4800 / 2 + 1024
  EXPECT_EQ(converted->format(), output.format());

  EXPECT_TRUE(output.drain().isReady());  // nothing scheduled
  output.start();
  output.schedule(*same);
  output.schedule(*same);
  auto drained = output.drain();
  device.completeNext();
  main.runUntilIdle();
  EXPECT_FALSE(drained.isReady());
  EXPECT_EQ(output.played(), 1);
  device.completeNext();
  main.runUntilIdle();
  EXPECT_TRUE(drained.isReady());

  // A stop releases a waiting drain; completions of stopped buffers change no counter.
  output.schedule(*same);
  auto waiting = output.drain();
  output.stop();
  EXPECT_TRUE(waiting.isReady());
  main.runUntilIdle();
  EXPECT_EQ(output.scheduled(), 0);
  EXPECT_EQ(output.played(), 0);

  for (auto [speed, rate] : {std::pair{0.3f, 0.5f}, {2.5f, 2.0f}, {1.25f, 1.25f}}) {
    output.setRate(speed);
    EXPECT_FLOAT_EQ(device.rate(), rate);
  }
}

ChatMessage message(std::string id, ChatMessage::Role role, std::string text,
                    bool streaming = false) {
  ChatMessage m;
  m.id = std::move(id);
  m.role = role;
  m.text = std::move(text);
  m.isStreaming = streaming;
  return m;
}

constexpr auto user = ChatMessage::Role::user;
constexpr auto assistant = ChatMessage::Role::assistant;

// A voice that says every chunk as a short tone, records what it said and where, and fails on cue.
struct FakeVoiceModel final : SpeechSynthesisModel {
  std::mutex mutex;
  std::vector<std::string> said, voices, threads;
  std::atomic<bool> fails{false};
  Future<std::vector<float>> generate(const std::string& text, const std::string& voice) override {
    std::lock_guard lock(mutex);
    said.push_back(text);
    voices.push_back(voice);
    threads.push_back(currentQueueLabel());
    if (fails) throw std::runtime_error("the voice broke");
    return makeReadyFuture(std::vector<float>(240, 0.1f));
  }
  int sampleRate() const override { return 24000; }
};

const std::string kFirst = "The first sentence of this answer is long enough to fill most of a chunk.";
const std::string kSecond = "The second sentence is just as long, so that it starts the next one.";
const std::string kThird = "A third sentence follows it.";

class NarratorTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  std::optional<AppSettings> settings;
  testing::FakeAudioOutput device;
  std::shared_ptr<HttpClient> http = HttpClient::create();
  LoopbackServer cloud;
  TempDir dir;
  std::string tone;
  std::shared_ptr<FakeVoiceModel> model = std::make_shared<FakeVoiceModel>();
  std::atomic<bool> voiceLoads{false};
  std::optional<std::string> token = "tok";
  std::optional<Narrator> narrator;

  void SetUp() override {
    tone = mp3Tone(dir.path, 24000, 1, 0.1);
    cloud.on("POST", "/api/speech", Reply(200, {{"Content-Type", "audio/mpeg"}}, tone));
    device.setAutoComplete(true);
    make();
  }
  void make() {
    narrator.reset();
    settings.emplace(defaults.get());
    LocalVoice::Options o;
    o.source = dir.path.string();
    o.familyBuilt = [] { return true; };
    o.loader = [this](const fs::path&) -> Future<std::shared_ptr<SpeechSynthesisModel>> {
      if (!voiceLoads) throw std::runtime_error("no voice files");
      return makeReadyFuture(std::shared_ptr<SpeechSynthesisModel>(model));
    };
    Narrator::Services s;
    s.main = &main;
    s.output = &device;
    s.local = std::make_shared<LocalVoice>(std::move(o));
    s.http = http.get();
    s.apiBase = [this] { return cloud.url("/"); };
    narrator.emplace(*settings, std::move(s));
    narrator->sessionToken = [this] { return token; };
  }
  std::vector<std::string> cloudTexts() {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests())
      out.push_back(nlohmann::json::parse(r.body).value("text", "?"));
    return out;
  }
  bool idle() { return !narrator->speakingID.get(); }
  void readyVoice() {
    voiceLoads = true;
    narrator->retryDelay = seconds(30);
    narrator->loadLocal();
    ASSERT_TRUE(pumpUntil(main, [&] {
      return narrator->localVoice.get() == Narrator::LocalVoiceState::ready;
    }));
  }
};

TEST_F(NarratorTest, EnabledIsReadFromAndSavedToTheDefaults) {
  EXPECT_FALSE(narrator->isEnabled.get());
  EXPECT_FALSE(defaults->contains("readAloudEnabled"));
  narrator->isEnabled = true;
  EXPECT_EQ(defaults->boolValue("readAloudEnabled"), true);
  // Turning it on gets the on-device voice ready.
  EXPECT_EQ(narrator->localVoice.get(), Narrator::LocalVoiceState::downloading);
  pumpUntil(main, [&] { return narrator->localVoice.get() != Narrator::LocalVoiceState::downloading; });
  make();
  EXPECT_TRUE(narrator->isEnabled.get());
  defaults->remove("readAloudEnabled");
  narrator->isEnabled = true;  // the value it has: nothing happens
  EXPECT_FALSE(defaults->contains("readAloudEnabled"));
  narrator->isEnabled = false;
  EXPECT_EQ(defaults->boolValue("readAloudEnabled"), false);
}

TEST_F(NarratorTest, StreamingAnswerIsReadChunkByChunkOnce) {
  narrator->isEnabled = true;
  narrator->feed({});  // an empty list is not the first observation
  narrator->feed({message("a0", assistant, "Already on screen.")});
  narrator->feed({message("a0", assistant, "Already on screen."), message("u1", user, "Why?")});
  EXPECT_FALSE(narrator->speakingID.get());

  auto at = [&](std::string text, bool streaming) {
    return std::vector<ChatMessage>{message("a0", assistant, "Already on screen."),
                                    message("u1", user, "Why?"),
                                    message("a1", assistant, std::move(text), streaming)};
  };
  narrator->feed(at(kFirst, true));  // one chunk while streaming: not yet
  EXPECT_FALSE(narrator->speakingID.get());
  narrator->feed(at(kFirst + " " + kSecond, true));
  EXPECT_EQ(narrator->speakingID.get(), "a1");
  EXPECT_TRUE(narrator->isPreparing.get());
  for (int i = 0; i < 3; ++i) narrator->feed(at(kFirst + " " + kSecond + " " + kThird, true));
  ASSERT_TRUE(pumpUntil(main, [&] { return cloudTexts().size() == 1; }));
  pumpUntil(main, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(cloudTexts(), std::vector<std::string>{kFirst});  // the growing last chunk waits
  EXPECT_FALSE(narrator->isPreparing.get());

  narrator->feed(at(kFirst + " " + kSecond + " " + kThird, false));
  ASSERT_TRUE(pumpUntil(main, [&] { return idle(); }));
  EXPECT_EQ(cloudTexts(), (std::vector<std::string>{kFirst, kSecond + " " + kThird}));
  EXPECT_EQ(device.scheduledCount(), 2);
  EXPECT_EQ(narrator->problem.get(), std::nullopt);
  auto body = nlohmann::json::parse(cloud.requests()[0].body);
  EXPECT_EQ(body["voice"], "coral");  // Harper's cloud voice
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(cloud.requests()[0].header("Content-Type"), "application/json");

  // Read once: later snapshots do not start it again.
  narrator->feed(at(kFirst + " " + kSecond + " " + kThird, false));
  EXPECT_FALSE(narrator->speakingID.get());
}

TEST_F(NarratorTest, ANewAnswerStopsTheReadingAndTurningOnSkipsWhatIsSeen) {
  device.setAutoComplete(false);
  narrator->isEnabled = true;
  narrator->feed({message("u0", user, "Hi")});
  std::vector<ChatMessage> list = {message("u0", user, "Hi"),
                                   message("a1", assistant, kFirst + " " + kSecond)};
  narrator->feed(list);
  EXPECT_EQ(narrator->speakingID.get(), "a1");
  list.push_back(message("u2", user, "And then?"));
  narrator->feed(list);  // the student's question does not stop the reading
  EXPECT_EQ(narrator->speakingID.get(), "a1");
  list.push_back(message("a3", assistant, "Short", true));
  narrator->feed(list);  // a new answer does, even before it can be read
  EXPECT_FALSE(narrator->speakingID.get());
  EXPECT_EQ(device.stopCount() > 0, true);

  // Read-aloud turned on while an answer streams: that answer is not read.
  narrator->isEnabled = false;
  list.back() = message("a3", assistant, kFirst + " " + kSecond, true);
  narrator->feed(list);
  narrator->isEnabled = true;
  narrator->feed(list);
  EXPECT_FALSE(narrator->speakingID.get());
}

TEST_F(NarratorTest, VoicesByLanguageAndTheOnDeviceFallback) {
  readyVoice();
  narrator->isEnabled = true;
  narrator->feed({message("u0", user, "Hi")});
  const std::string french =
      "Nous allons résoudre cette équation ensemble, il faut d'abord isoler la variable. "
      "Ensuite on vérifie que la solution trouvée est correcte dans l'équation de départ.";
  narrator->feed({message("u0", user, "Hi"), message("f1", assistant, french)});
  ASSERT_TRUE(pumpUntil(main, [&] { return idle(); }));
  {
    std::lock_guard lock(model->mutex);
    ASSERT_EQ(model->said.size(), 2u);
    EXPECT_EQ(model->voices[0], "Noémie");
    for (const auto& t : model->threads) EXPECT_EQ(t, "com.kestro.mac.mlx");
  }
  EXPECT_TRUE(cloud.requests().empty());

  // Italian is always the cloud's, with the English list's voice.
  const std::string italian =
      "Prima scriviamo l'equazione, poi spostiamo ogni termine a sinistra e semplifichiamo. "
      "Alla fine controlliamo che la soluzione trovata sia corretta.";
  narrator->feed({message("u0", user, "Hi"), message("i1", assistant, italian)});
  ASSERT_TRUE(pumpUntil(main, [&] { return idle(); }));
  EXPECT_EQ(cloudTexts().size(), 2u);  // both of its chunks
  EXPECT_EQ(model->said.size(), 2u);

  // So is Arabic, which no on-device voice speaks: every word reaches the cloud, in order.
  const std::string arabic =
      "أولاً نكتب المعادلة ثم ننقل كل الحدود إلى اليسار ونبسطها. "
      "في النهاية نتحقق من أن الحل الذي وجدناه صحيح في المعادلة الأصلية.";
  narrator->feed({message("u0", user, "Hi"), message("a1", assistant, arabic)});
  ASSERT_TRUE(pumpUntil(main, [&] { return idle(); }));
  auto texts = cloudTexts();
  ASSERT_GT(texts.size(), 2u);
  std::string spoken;
  for (std::size_t i = 2; i < texts.size(); ++i) spoken += (spoken.empty() ? "" : " ") + texts[i];
  EXPECT_EQ(spoken, arabic);
  EXPECT_EQ(model->said.size(), 2u);

  // The device fails on the first chunk: it and the rest go to the cloud.
  model->fails = true;
  narrator->feed({message("u0", user, "Hi"), message("e1", assistant, kFirst + " " + kSecond)});
  ASSERT_TRUE(pumpUntil(main, [&] { return idle(); }));
  EXPECT_EQ(model->said.size(), 3u);
  EXPECT_EQ(cloudTexts().size(), texts.size() + 2);
  EXPECT_EQ(narrator->problem.get(), std::nullopt);
}

TEST_F(NarratorTest, CloudFailuresAndNoToken) {
  struct Case {
    const char* name;
    Reply reply;
    bool signedIn;
    const char* problem;
  };
  const char* general = "Couldn't read this answer aloud. Try again in a moment.";
  const std::vector<Case> cases = {
      {"401", Reply(401), true, "Sign in to have answers read aloud."},
      {"402", Reply(402), true, general},
      {"429", Reply(429), true, general},
      {"500", Reply(500), true, general},
      {"not mp3", Reply(200, {}, "<html>oops</html>"), true, general},
      {"no token", Reply(200, {}, tone), false, "Sign in to have answers read aloud."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.on("POST", "/api/speech", c.reply);
    cloud.on("POST", "/api/speech", c.reply);
    token = c.signedIn ? std::optional<std::string>("tok") : std::nullopt;
    std::size_t before = cloud.requests().size();
    narrator->isEnabled = true;
    if (n == 0) narrator->feed({message("u0", user, "Hi")});
    std::string id = "m" + std::to_string(n++);
    narrator->feed({message("u0", user, "Hi"), message(id, assistant, kFirst)});
    ASSERT_TRUE(pumpUntil(main, [&] { return idle(); }));
    EXPECT_EQ(narrator->problem.get(), std::string(c.problem));
    EXPECT_EQ(cloud.requests().size() - before, c.signedIn ? 1u : 0u);
  }
}

TEST_F(NarratorTest, PreviewSpeaksTheGreetingAndStopsAReading) {
  device.setAutoComplete(false);
  narrator->isEnabled = true;
  narrator->feed({message("u0", user, "Hi")});
  narrator->feed({message("u0", user, "Hi"), message("a1", assistant, kFirst + " " + kSecond)});
  EXPECT_EQ(narrator->speakingID.get(), "a1");
  const SpeechVoice& maeve = SpeechVoice::english()[4];
  narrator->preview(maeve);
  ASSERT_TRUE(narrator->speakingID.get());
  EXPECT_EQ(narrator->speakingID.get()->rfind("preview-", 0), 0u);
  EXPECT_EQ(settings->voice(SpeechScript::Language::english).id, "Maeve");
  device.setAutoComplete(true);
  ASSERT_TRUE(pumpUntil(main, [&] {
    device.completeAll();
    return idle();
  }));
  auto texts = cloudTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Hi, I'm Maeve. Let's work through this one together.");
  // The interrupted answer is not resumed.
  narrator->feed({message("u0", user, "Hi"), message("a1", assistant, kFirst + " " + kSecond)});
  EXPECT_FALSE(narrator->speakingID.get());
}

TEST_F(NarratorTest, SpeedFollowsTheSettingWithinItsRange) {
  EXPECT_FLOAT_EQ(device.rate(), std::clamp(float(settings->speechSpeed.get()), 0.5f, 2.0f));
  settings->speechSpeed = 0.3;
  EXPECT_FLOAT_EQ(device.rate(), 0.5f);
  settings->speechSpeed = 2.5;
  EXPECT_FLOAT_EQ(device.rate(), 2.0f);
}

}  // namespace
}  // namespace kestro
