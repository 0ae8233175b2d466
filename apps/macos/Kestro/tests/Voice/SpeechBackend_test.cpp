// Voice input and the model downloads against the fake backend process: its speech routes and
// its download server, with cues for each misbehaviour and a record of every request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "Kestro/Chat/ChatMessage.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/LocalTranscriber.h"
#include "Kestro/Voice/LocalVoice.h"
#include "Kestro/Voice/ModelMirror.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/tests/FakeBackendProcess.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Kind = VoiceCapture::State::Kind;
using testing::TempDir;
using testing::pumpUntil;

// The backend process, its cues and its record of requests.
struct Backend {
  explicit Backend(std::vector<std::string> extra = {}) : process(std::move(extra)) {}
  testing::FakeBackendProcess process;
  std::shared_ptr<HttpClient> http = HttpClient::create();

  json call(const std::string& method, const std::string& path, const std::string& body = {}) {
    HttpRequest r;
    r.method = method;
    r.url = process.url(path);
    r.body = body;
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    std::promise<Result<HttpResponse>> done;
    http->send(r, ConcurrentQueue::global(), [&](Result<HttpResponse> res) { done.set_value(std::move(res)); });
    auto res = done.get_future().get();
    EXPECT_TRUE(res.ok());
    return res.ok() ? json::parse(res->body, nullptr, false) : json();
  }
  void cue(const json& cues) { call("POST", "/fake/cue", cues.dump()); }
  json requests() { return call("GET", "/fake/requests"); }
  void forget() { call("DELETE", "/fake/requests"); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
};

// Forwards every request to `inner`, with a short wait for bytes when `wait` is set so that a
// stalled reply ends quickly; records the waits the callers asked for.
struct ShortDeadlines final : HttpClient {
  explicit ShortDeadlines(std::shared_ptr<HttpClient> client) : inner(std::move(client)) {}
  std::shared_ptr<HttpClient> inner;
  std::optional<std::chrono::milliseconds> wait = std::chrono::milliseconds(400);
  std::mutex mutex;
  std::vector<std::optional<std::chrono::milliseconds>> asked;

  HttpRequest shortened(HttpRequest r) {
    std::lock_guard lock(mutex);
    asked.push_back(r.timeout);
    if (wait) r.timeout = wait;
    return r;
  }
  std::shared_ptr<HttpTask> send(HttpRequest r, Executor& e,
                                 std::function<void(Result<HttpResponse>)> done) override {
    return inner->send(shortened(std::move(r)), e, std::move(done));
  }
  std::shared_ptr<HttpTask> stream(HttpRequest r, Executor& e, HttpStreamHandlers h) override {
    return inner->stream(shortened(std::move(r)), e, std::move(h));
  }
  std::shared_ptr<HttpTask> download(HttpRequest r, std::filesystem::path to, Executor& e,
                                     std::function<void(Result<HttpResponse>)> done) override {
    return inner->download(shortened(std::move(r)), std::move(to), e, std::move(done));
  }
};

std::string hex(const std::string& bytes) {
  return hexString({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

bool hasEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A child of another process, ended but not yet collected by it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

TEST(FakeBackendProcessTest, EndsWhenTheTestProcessDiesWithoutCleaningUp) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t test = ::fork();
  if (test == 0) {
    // A test that crashes: the fixture's destructor never runs.
    auto* backend = new testing::FakeBackendProcess();
    pid_t pid = backend->port > 0 ? backend->pid : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(3);
  }
  ::close(report[1]);
  pid_t backend = -1;
  ASSERT_EQ(::read(report[0], &backend, sizeof backend), ssize_t(sizeof backend));
  ::close(report[0]);
  int status = 0;
  ::waitpid(test, &status, 0);
  ASSERT_GT(backend, 0);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = hasEnded(backend);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  if (!ended) ::kill(backend, SIGKILL);
}

// Push to talk ---------------------------------------------------------------------------

// A capture on fake devices whose on-device recogniser never loads, so every take goes to the
// backend at `apiBase` as "tok".
struct CloudCapture {
  VirtualScheduler main;
  testing::FakeAudioInput input{AudioFormat::standard(48000, 1)};
  testing::FakeCapturePermission permission{CaptureAuthorization::granted};
  TempDir models;

  std::unique_ptr<VoiceCapture> make(HttpClient* http, std::function<std::string()> apiBase,
                                     std::string language = {}) {
    LocalTranscriber::Options o;
    o.source = models.path.string();
    o.familyBuilt = [] { return true; };
    o.loader = [](const fs::path&, const fs::path&) -> std::shared_ptr<SpeechRecognitionModel> {
      throw std::runtime_error("no model here");
    };
    VoiceCapture::Services s;
    s.input = &input;
    s.permission = &permission;
    s.audioQueue = &main;
    s.main = &main;
    s.local = std::make_shared<LocalTranscriber>(std::move(o));
    s.http = http;
    s.apiBase = std::move(apiBase);
    s.playsSound = false;
    auto capture = std::make_unique<VoiceCapture>(std::move(s));
    capture->sessionToken = [] { return std::optional<std::string>("tok"); };
    capture->language = [language] { return language; };
    return capture;
  }
  // Records 20 silent buffers of 1024 frames (silence resamples to exact zeros).
  void record(VoiceCapture& capture) {
    capture.start();
    main.runUntilIdle();
    for (int i = 0; i < 20; ++i) {
      input.deliver(PcmBuffer::mono(std::vector<float>(1024, 0.0f), 48000));
      main.runUntilIdle();
    }
  }
  bool settled(VoiceCapture& capture) {
    return pumpUntil(main, [&] {
      auto k = capture.state->kind;
      return k != Kind::transcribing && k != Kind::listening;
    }, std::chrono::seconds(20));
  }
  // Lets the failed on-device load settle before the capture goes.
  void release(VoiceCapture& capture) {
    pumpUntil(main, [&] { return capture.localModel.get() != VoiceCapture::LocalModelState::downloading; });
  }
};

TEST(SpeechBackendTest, TakesAreTranscribedByTheBackendWithItsAnswers) {
  Backend backend;
  ASSERT_GT(backend.process.port, 0);
  CloudCapture cloud;
  std::shared_ptr<HttpClient> http = HttpClient::create();
  const std::string unreachable = "Couldn't turn your question into text. Check your connection and try again.";
  struct Case {
    std::string cue, language;
    VoiceCapture::State expected;
  } cases[] = {
      {"text:  two plus two\n", "", VoiceCapture::State::captured("two plus two")},
      {"text:deux", "fr", VoiceCapture::State::captured("deux")},
      {"no-text", "", VoiceCapture::State::failed(unreachable)},
      {"204", "", VoiceCapture::State::failed(unreachable)},
      {"401", "", VoiceCapture::State::failed("Sign in to ask by voice.")},
      {"413", "", VoiceCapture::State::failed("That was too long to send. Try a shorter question.")},
      {"500", "", VoiceCapture::State::failed(unreachable)},
      {"drop", "", VoiceCapture::State::failed(unreachable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cue);
    backend.cue({{"transcribe", c.cue}});
    backend.forget();
    auto capture = cloud.make(http.get(), [&] { return backend.process.url("/"); }, c.language);
    cloud.record(*capture);
    capture->stop(false);
    ASSERT_TRUE(cloud.settled(*capture));
    EXPECT_EQ(capture->state.get(), c.expected);

    json posted = backend.requests();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["path"], "/api/transcribe");
    EXPECT_EQ(posted[0]["authorization"], "Bearer tok");
    EXPECT_EQ(posted[0]["contentType"], "audio/wav");
    EXPECT_EQ(posted[0]["query"], (c.language.empty() ? json::object() : json{{"language", c.language}}));
    std::string body = posted[0]["body"];
    ASSERT_GT(body.size(), 88u);
    std::size_t samples = (body.size() / 2 - 44) / 2;
    EXPECT_NEAR(double(samples), 20 * 1024 / 3.0, 2);
    EXPECT_EQ(body, hex(*wavData(std::vector<float>(samples, 0.0f))));
    cloud.release(*capture);
  }
}

// Replies that never come. The take and the reading end with their sentences once the wait for
// bytes runs out (the 60 s the requests ask for, shortened here); a take reset and a reading
// stopped meanwhile stay as the student left them when the late failure lands.
TEST(SpeechBackendTest, StalledRepliesEndWithTheirSentences) {
  Backend backend;
  ASSERT_GT(backend.process.port, 0);
  backend.cue({{"transcribe", "stall"}, {"speech", "stall"}});
  auto http = std::make_shared<ShortDeadlines>(HttpClient::create());
  auto apiBase = [&] { return backend.process.url("/"); };
  auto requestsTo = [&](const std::string& path) {
    std::size_t n = 0;
    for (const std::string& p : backend.paths()) n += p == path;
    return n;
  };

  CloudCapture cloud;
  auto capture = cloud.make(http.get(), apiBase);
  int completions = 0;
  cloud.record(*capture);
  capture->stop(false, [&] { ++completions; });
  ASSERT_TRUE(cloud.settled(*capture));
  EXPECT_EQ(capture->state.get(),
            VoiceCapture::State::failed("Couldn't turn your question into text. Check your connection and try again."));
  EXPECT_EQ(completions, 1);
  ASSERT_EQ(requestsTo("/api/transcribe"), 1u);
  {
    std::lock_guard lock(http->mutex);
    ASSERT_EQ(http->asked.size(), 1u);
    EXPECT_EQ(http->asked[0], std::chrono::milliseconds(60000));
  }

  // Reset while the reply stalls: idle at once, and the late failure changes nothing.
  cloud.record(*capture);
  capture->stop(false, [&] { ++completions; });
  ASSERT_TRUE(pumpUntil(cloud.main, [&] { return requestsTo("/api/transcribe") == 2; }));
  EXPECT_EQ(capture->state->kind, Kind::transcribing);
  capture->reset();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::idle());
  std::this_thread::sleep_for(*http->wait * 3);
  cloud.main.runUntilIdle();
  EXPECT_EQ(capture->state.get(), VoiceCapture::State::idle());
  EXPECT_EQ(completions, 1);
  cloud.release(*capture);
  capture.reset();

  // Reading aloud on the cloud voice.
  VirtualScheduler main;
  auto defaults = UserDefaults::inMemory();
  AppSettings settings(defaults.get());
  testing::FakeAudioOutput device;
  device.setAutoComplete(true);
  TempDir voiceFolder;
  LocalVoice::Options o;
  o.source = voiceFolder.path.string();
  o.familyBuilt = [] { return true; };
  o.loader = [](const fs::path&) -> Future<std::shared_ptr<SpeechSynthesisModel>> {
    throw std::runtime_error("no voice here");
  };
  Narrator::Services ns;
  ns.main = &main;
  ns.output = &device;
  ns.local = std::make_shared<LocalVoice>(std::move(o));
  ns.http = http.get();
  ns.apiBase = apiBase;
  Narrator narrator(settings, std::move(ns));
  narrator.sessionToken = [] { return std::optional<std::string>("tok"); };
  narrator.isEnabled = true;
  auto answer = [](std::string id) {
    ChatMessage m;
    m.id = std::move(id);
    m.role = ChatMessage::Role::assistant;
    m.text = "A derivative measures how fast a function changes at a point.";
    return m;
  };
  ChatMessage question;
  question.id = "u0";
  question.role = ChatMessage::Role::user;
  question.text = "What is a derivative?";
  narrator.feed({question});  // the first observation is never read

  narrator.feed({question, answer("a1")});
  EXPECT_EQ(narrator.speakingID.get(), std::optional<std::string>("a1"));
  ASSERT_TRUE(pumpUntil(main, [&] { return !narrator.speakingID.get(); }, std::chrono::seconds(20)));
  EXPECT_EQ(narrator.problem.get(),
            std::optional<std::string>("Couldn't read this answer aloud. Try again in a moment."));
  EXPECT_EQ(requestsTo("/api/speech"), 1u);

  // Stopped while the reply stalls: quiet at once, and the late failure shows nothing.
  narrator.feed({question, answer("a1"), answer("a2")});
  EXPECT_EQ(narrator.problem.get(), std::nullopt);
  ASSERT_TRUE(pumpUntil(main, [&] { return requestsTo("/api/speech") == 2; }));
  EXPECT_TRUE(narrator.isPreparing.get());
  narrator.stop();
  EXPECT_FALSE(narrator.speakingID.get());
  EXPECT_FALSE(narrator.isPreparing.get());
  std::this_thread::sleep_for(*http->wait * 3);
  main.runUntilIdle();
  EXPECT_EQ(narrator.problem.get(), std::nullopt);
  EXPECT_FALSE(narrator.speakingID.get());
  EXPECT_EQ(device.scheduledCount(), 0);
  {
    std::lock_guard lock(http->mutex);
    EXPECT_EQ(http->asked.size(), 4u);  // two takes, two readings, each asking for 60 s
    for (const auto& asked : http->asked) EXPECT_EQ(asked, std::chrono::milliseconds(60000));
  }
  pumpUntil(main, [&] { return narrator.localVoice.get() != Narrator::LocalVoiceState::downloading; });
}

// Model files ------------------------------------------------------------------------------

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Models {
  TempDir served, local;
  Backend backend{{"--models", served.path.string()}};
  // Only a stalled download needs its wait shortened.
  std::shared_ptr<ShortDeadlines> client = [this] {
    auto c = std::make_shared<ShortDeadlines>(backend.http);
    c->wait = std::nullopt;
    return c;
  }();
  fs::path speech = local.path / "Speech";
  std::vector<fs::path> loadedFrom;  // written on the model thread, read after the load
  bool built = true;

  LocalTranscriber transcriber(std::optional<std::string> origin) {
    LocalTranscriber::Options o;
    o.source = std::nullopt;
    o.origin = std::move(origin);
    o.speechFolder = speech;
    o.http = client.get();
    o.familyBuilt = [this] { return built; };
    o.loader = [this](const fs::path& folder, const fs::path&) -> std::shared_ptr<SpeechRecognitionModel> {
      loadedFrom.push_back(folder);
      struct Silent final : SpeechRecognitionModel {
        std::string generate(const std::vector<float>&) override { return ""; }
      };
      return std::make_shared<Silent>();
    };
    return LocalTranscriber(std::move(o));
  }
  LocalVoice voice(std::optional<std::string> origin) {
    LocalVoice::Options o;
    o.source = std::nullopt;
    o.origin = std::move(origin);
    o.folder = local.path / "Voice";
    o.http = client.get();
    o.familyBuilt = [this] { return built; };
    o.loader = [](const fs::path&) -> Future<std::shared_ptr<SpeechSynthesisModel>> {
      throw std::runtime_error("no voice here");
    };
    return LocalVoice(std::move(o));
  }
};

TEST(SpeechBackendTest, WithoutModelsNothingIsAskedOfTheServer) {
  Models m;
  put(m.served.path / "mac/speech/sonark-2.5/vocab.txt", "abc");
  put(m.served.path / "mac/voice/sonark-40m-multilingual/voice.bin", "v");
  // No source at all: the sentence, and not one request.
  if (!std::getenv("KESTRO_SPEECH_MODELS")) {
    EXPECT_EQ(testing::failureOf(m.transcriber("").load()),
              "No source for the on-device speech models is configured (set KESTRO_SPEECH_MODELS)");
  }
  if (!std::getenv("KESTRO_VOICE_MODELS")) {
    EXPECT_EQ(testing::failureOf(m.voice("").load()),
              "No source for the on-device voice models is configured (set KESTRO_VOICE_MODELS)");
  }
  // A family this build lacks: nothing is fetched although the server has the files.
  m.built = false;
  EXPECT_EQ(testing::failureOf(m.transcriber(m.backend.process.url("")).load()), "Sonark-2 is not part of this build");
  EXPECT_EQ(testing::failureOf(m.voice(m.backend.process.url("")).load()), "PocketTTS is not part of this build");
  EXPECT_EQ(m.backend.requests(), json::array());
}

TEST(SpeechBackendTest, TheMirrorAgainstTheDownloadServer) {
  const std::string big(3000, 'q');
  struct Case {
    const char* name;
    json cues;
    std::string error;  // empty: loaded from the mirror
    std::vector<std::string> mirrored;
  } cases[] = {
      {"served", json::object(), "", {"tokenizer/vocab.txt", "weights/model.bin"}},
      {"manifest 404", {{"manifest", "404"}}, "The Internet connection appears to be offline.", {}},
      {"manifest 500", {{"manifest", "500"}}, "The Internet connection appears to be offline.", {}},
      {"file 404", {{"file", "404"}}, "tokenizer/vocab.txt: HTTP 404", {}},
      {"wrong digest", {{"manifest", "wrong-digest"}}, "tokenizer/vocab.txt", {}},
      {"upper-case digest", {{"manifest", "upper-case-digest"}}, "tokenizer/vocab.txt", {}},
      {"truncated", {{"file", "truncated"}}, "tokenizer/vocab.txt", {}},
      {"longer than listed", {{"file", "longer"}}, "tokenizer/vocab.txt", {}},
      {"unsafe path", {{"manifest", "unsafe-path"}}, "The Internet connection appears to be offline.", {}},
      {"stalled file", {{"file", "stall"}}, "timed out", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Models m;
    put(m.served.path / "mac/speech/sonark-2.5/tokenizer/vocab.txt", "abc");
    put(m.served.path / "mac/speech/sonark-2.5/weights/model.bin", big);
    m.backend.cue({{"manifest", ""}, {"file", ""}});
    if (!c.cues.empty()) m.backend.cue(c.cues);
    if (c.cues.value("file", "") == "stall") m.client->wait = std::chrono::milliseconds(1500);
    std::string error = testing::failureOf(m.transcriber(m.backend.process.url("")).load());
    fs::path mirror = m.speech / "sonark-2.5";
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      ASSERT_EQ(m.loadedFrom.size(), 1u);
      EXPECT_EQ(m.loadedFrom[0], mirror);
      EXPECT_TRUE(fs::exists(mirror / "manifest.json"));
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_TRUE(m.loadedFrom.empty());
      EXPECT_FALSE(fs::exists(mirror / "manifest.json"));  // no record of a complete copy
    }
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(mirror, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().filename() != "manifest.json")
        files.push_back(fs::relative(it->path(), mirror).generic_string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.mirrored);  // nothing half-written stays, nothing lands outside
    EXPECT_FALSE(fs::exists(m.speech / "outside.bin"));
    // Every request the server saw was for that folder.
    for (const std::string& p : m.backend.paths()) EXPECT_EQ(p.rfind("/mac/speech/sonark-2.5/", 0), 0u) << p;
  }
}

TEST(SpeechBackendTest, FolderChoicesOfTheRecogniserAndTheVoice) {
  Models m;
  std::string archive(700, 'z');
  std::string digest = hexString(sha256(archive));
  put(m.served.path / "mac/speech/sonark-2.5/sonark-2.5.bps.tar.zst", archive);
  // A checkpoint converted from the served archive is loaded without downloading anything.
  fs::path converted = m.speech / "corvane/sonark2" / digest;
  for (const char* f : {"config.json", "model.safetensors", ".complete.json"}) put(converted / f, "x");
  EXPECT_EQ(testing::failureOf(m.transcriber(m.backend.process.url("")).load()), "");
  ASSERT_EQ(m.loadedFrom.size(), 1u);
  EXPECT_EQ(m.loadedFrom[0], converted);
  EXPECT_EQ(m.backend.paths(), std::vector<std::string>{"/mac/speech/sonark-2.5/manifest.json"});

  // Offline with two complete checkpoints: the first by name, and the other goes.
  Models offline;
  offline.backend.cue({{"manifest", "500"}});
  fs::path a = offline.speech / "corvane/sonark2" / std::string(64, 'a');
  fs::path b = offline.speech / "corvane/sonark2" / std::string(64, 'b');
  for (const fs::path& cp : {a, b})
    for (const char* f : {"config.json", "model.safetensors", ".complete.json"}) put(cp / f, "x");
  EXPECT_EQ(testing::failureOf(offline.transcriber(offline.backend.process.url("")).load()), "");
  ASSERT_EQ(offline.loadedFrom.size(), 1u);
  EXPECT_EQ(offline.loadedFrom[0], a);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  // The voice mirrors its own folder.
  Models voice;
  put(voice.served.path / "mac/voice/sonark-40m-multilingual/voices/alba.safetensors", "alba");
  EXPECT_EQ(testing::failureOf(voice.voice(voice.backend.process.url("")).load()), "no voice here");
  EXPECT_TRUE(fs::exists(voice.local.path / "Voice/voices/alba.safetensors"));
  for (const std::string& p : voice.backend.paths())
    EXPECT_EQ(p.rfind("/mac/voice/sonark-40m-multilingual/", 0), 0u) << p;
}

}  // namespace
}  // namespace kestro
