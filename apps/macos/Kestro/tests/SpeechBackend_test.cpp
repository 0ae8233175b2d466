// Voice input and the model downloads against the fake backend process: its speech routes and
// its download server, with cues for each misbehaviour and a record of every request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "FakeBackendProcess.h"
#include "HarnessTestSupport.h"
#include "Kestro/LocalTranscriber.h"
#include "Kestro/LocalVoice.h"
#include "Kestro/ModelMirror.h"
#include "Kestro/VoiceCapture.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Thread.h"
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

TEST(SpeechBackendTest, TakesAreTranscribedByTheBackendWithItsAnswers) {
  Backend backend;
  ASSERT_GT(backend.process.port, 0);
  VirtualScheduler main;
  testing::FakeAudioInput input{AudioFormat::standard(48000, 1)};
  testing::FakeCapturePermission permission{CaptureAuthorization::granted};
  TempDir models;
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
    s.http = http.get();
    s.apiBase = [&] { return backend.process.url("/"); };
    s.playsSound = false;
    VoiceCapture capture(std::move(s));
    capture.sessionToken = [] { return std::optional<std::string>("tok"); };
    capture.language = [&] { return c.language; };
    capture.start();
    main.runUntilIdle();
    // Silence resamples to exact zeros, so the posted take is known to the byte.
    for (int i = 0; i < 20; ++i) {
      input.deliver(PcmBuffer::mono(std::vector<float>(1024, 0.0f), 48000));
      main.runUntilIdle();
    }
    capture.stop(false);
    ASSERT_TRUE(pumpUntil(main, [&] {
      auto k = capture.state->kind;
      return k != Kind::transcribing && k != Kind::listening;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(capture.state.get(), c.expected);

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
    // Let the failed on-device load settle before the capture goes.
    pumpUntil(main, [&] { return capture.localModel.get() != VoiceCapture::LocalModelState::downloading; });
  }
}

// Model files ------------------------------------------------------------------------------

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string failure(Future<void> f) {
  try {
    f.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct Models {
  TempDir served, local;
  Backend backend{{"--models", served.path.string()}};
  fs::path speech = local.path / "Speech";
  std::vector<fs::path> loadedFrom;  // written on the model thread, read after the load
  bool built = true;

  LocalTranscriber transcriber(std::optional<std::string> origin) {
    LocalTranscriber::Options o;
    o.source = std::nullopt;
    o.origin = std::move(origin);
    o.speechFolder = speech;
    o.http = backend.http.get();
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
    o.http = backend.http.get();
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
  if (!std::getenv("KESTRO_SPEECH_MODELS"))
    EXPECT_EQ(failure(m.transcriber("").load()),
              "No source for the on-device speech models is configured (set KESTRO_SPEECH_MODELS)");
  if (!std::getenv("KESTRO_VOICE_MODELS"))
    EXPECT_EQ(failure(m.voice("").load()),
              "No source for the on-device voice models is configured (set KESTRO_VOICE_MODELS)");
  // A family this build lacks: nothing is fetched although the server has the files.
  m.built = false;
  EXPECT_EQ(failure(m.transcriber(m.backend.process.url("")).load()), "Sonark-2 is not part of this build");
  EXPECT_EQ(failure(m.voice(m.backend.process.url("")).load()), "PocketTTS is not part of this build");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Models m;
    put(m.served.path / "mac/speech/sonark-2.5/tokenizer/vocab.txt", "abc");
    put(m.served.path / "mac/speech/sonark-2.5/weights/model.bin", big);
    m.backend.cue({{"manifest", ""}, {"file", ""}});
    if (!c.cues.empty()) m.backend.cue(c.cues);
    std::string error = failure(m.transcriber(m.backend.process.url("")).load());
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
  EXPECT_EQ(failure(m.transcriber(m.backend.process.url("")).load()), "");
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
  EXPECT_EQ(failure(offline.transcriber(offline.backend.process.url("")).load()), "");
  ASSERT_EQ(offline.loadedFrom.size(), 1u);
  EXPECT_EQ(offline.loadedFrom[0], a);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  // The voice mirrors its own folder.
  Models voice;
  put(voice.served.path / "mac/voice/sonark-40m-multilingual/voices/alba.safetensors", "alba");
  EXPECT_EQ(failure(voice.voice(voice.backend.process.url("")).load()), "no voice here");
  EXPECT_TRUE(fs::exists(voice.local.path / "Voice/voices/alba.safetensors"));
  for (const std::string& p : voice.backend.paths())
    EXPECT_EQ(p.rfind("/mac/voice/sonark-40m-multilingual/", 0), 0u) << p;
}

}  // namespace
}  // namespace kestro
