#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "Kestro/Voice/LocalTranscriber.h"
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
using testing::TempDir;
using testing::pumpUntil;
using testing::Reply;

struct EchoModel final : SpeechRecognitionModel {
  std::string generate(const std::vector<float>& samples) override {
    return " heard " + std::to_string(samples.size()) + "\n";
  }
};

void touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void makeCheckpoint(const fs::path& folder, bool complete = true) {
  touch(folder / "config.json");
  touch(folder / "model.safetensors");
  if (complete) touch(folder / ".complete.json");
}

struct Fixture {
  LoopbackServer server;
  std::shared_ptr<HttpClient> http = HttpClient::create();
  TempDir scratch;
  fs::path speech = scratch.path / "Speech";
  std::string archive = std::string(500, 'z');
  std::string archiveDigest = hexString(sha256(archive));
  std::mutex mutex;
  std::vector<fs::path> loadedFrom;
  std::vector<std::string> loaderThreads;
  bool built = true;

  void serve(const std::string& digest) {
    ModelMirror::Manifest m;
    m.files.push_back({"vocab.txt", 3, hexString(sha256("abc"))});
    m.files.push_back({"sonark-2.5.bps.tar.zst", 500, digest});
    server.on("GET", "/mac/speech/sonark-2.5/manifest.json", Reply(200, {}, m.encode()));
    server.on("GET", "/mac/speech/sonark-2.5/vocab.txt", Reply(200, {}, "abc"));
    server.on("GET", "/mac/speech/sonark-2.5/sonark-2.5.bps.tar.zst", Reply(200, {}, archive));
  }
  LocalTranscriber make(std::optional<std::string> source = std::nullopt) {
    LocalTranscriber::Options o;
    o.source = source;
    o.origin = server.url();
    o.speechFolder = speech;
    o.http = http.get();
    o.familyBuilt = [this] { return built; };
    o.loader = [this](const fs::path& folder, const fs::path& speechFolder)
        -> std::shared_ptr<SpeechRecognitionModel> {
      EXPECT_EQ(speechFolder, speech);
      std::lock_guard lock(mutex);
      loadedFrom.push_back(folder);
      loaderThreads.push_back(currentQueueLabel());
      return std::make_shared<EchoModel>();
    };
    if (!source) {
      // An unset source must not fall back to the environment in tests.
      o.source = std::nullopt;
    }
    return LocalTranscriber(std::move(o));
  }
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.find("manifest.json") == std::string::npos) out.push_back(r.path);
    return out;
  }
  fs::path checkpoints() { return speech / "corvane" / "sonark2"; }
};

TEST(LocalTranscriberTest, FolderChoicesAgainstTheDownloadServer) {
  struct Case {
    const char* name;
    bool served;                  // else the server answers 500
    bool digestUpper;             // the manifest's archive digest in upper case
    std::vector<std::string> complete, incomplete;  // checkpoint folders present
    std::string loaded;           // "mirror" or a checkpoint name
    std::vector<std::string> downloaded;
    std::vector<std::string> kept;  // checkpoint folders afterwards
  };
  Fixture probe;
  const std::string d = probe.archiveDigest;
  const std::string other(64, 'b'), first(64, 'a');
  const std::vector<Case> cases = {
      {"converted before", true, false, {d}, {}, d, {}, {d}},
      {"conversion unfinished", true, false, {}, {d}, "mirror",
       {"/mac/speech/sonark-2.5/vocab.txt", "/mac/speech/sonark-2.5/sonark-2.5.bps.tar.zst"},
       {}},
      {"mirror spares the listed checkpoint", true, false, {other}, {d}, "mirror",
       {"/mac/speech/sonark-2.5/vocab.txt", "/mac/speech/sonark-2.5/sonark-2.5.bps.tar.zst"},
       {}},
      {"offline: first by name", false, false, {other, first}, {}, first, {}, {first}},
      {"odd digest names no checkpoint", true, true, {other}, {}, "", {}, {other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.served)
      f.serve(c.digestUpper ? std::string(64, 'A') : f.archiveDigest);
    else
      f.server.on("GET", "/mac/speech/sonark-2.5/manifest.json", Reply(500));
    for (const auto& n : c.complete) makeCheckpoint(f.checkpoints() / n);
    for (const auto& n : c.incomplete) makeCheckpoint(f.checkpoints() / n, false);
    auto t = f.make();
    std::string error = testing::failureOf(t.load());
    if (c.loaded.empty()) {
      EXPECT_FALSE(error.empty());  // the upper-case digest never verifies
    } else {
      EXPECT_EQ(error, "");
      ASSERT_EQ(f.loadedFrom.size(), 1u);
      fs::path expected = c.loaded == "mirror" ? f.speech / "sonark-2.5" : f.checkpoints() / c.loaded;
      EXPECT_EQ(f.loadedFrom[0], expected);
      EXPECT_EQ(f.loaderThreads[0], "com.kestro.mac.mlx");
      EXPECT_EQ(f.downloads(), c.downloaded);
      // Downloaded archives go once converted.
      EXPECT_FALSE(fs::exists(f.speech / "sonark-2.5" / "sonark-2.5.bps.tar.zst"));
    }
    std::vector<std::string> kept;
    for (const auto& p : t.completeCheckpoints()) kept.push_back(p.filename().string());
    EXPECT_EQ(kept, c.kept);
    for (const auto& n : c.incomplete) EXPECT_TRUE(fs::exists(f.checkpoints() / n));
  }
}

TEST(LocalTranscriberTest, ConfiguredFolderIsLoadedDirectly) {
  Fixture f;
  makeCheckpoint(f.checkpoints() / std::string(64, 'c'));
  fs::path folder = f.scratch.path / "my-model";
  fs::create_directories(folder);
  auto t = f.make(folder.string());
  EXPECT_EQ(testing::failureOf(t.load()), "");
  EXPECT_EQ(f.loadedFrom, std::vector<fs::path>{folder});
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_EQ(t.completeCheckpoints().size(), 1u);  // nothing is deleted
  EXPECT_EQ(testing::failureOf(t.load()), "");               // a second load does nothing
  EXPECT_EQ(f.loadedFrom.size(), 1u);
}

TEST(LocalTranscriberTest, TheProductLoaderTranscribesAGeneratedRelease) {
  const fs::path fixture = fs::path(KESTRO_SONARK2_DATA_DIR) / "model";
  std::ifstream expectedFile(fixture / "expected.json");
  const auto expected = nlohmann::json::parse(expectedFile);
  const auto [rate, audio] = corvane::loadAudioArray(fixture / "speech.wav");
  ASSERT_EQ(rate, 16000);
  TempDir scratch;
  LocalTranscriber::Options o;
  o.source = (fixture / "release").string();
  o.origin = "";
  o.speechFolder = scratch.path / "Speech";
  LocalTranscriber t(std::move(o));
  ASSERT_EQ(testing::failureOf(t.load()), "");
  EXPECT_EQ(t.transcribe(audio.to_vector<float>()).get(), expected.at("text").get<std::string>());
  // The release is converted into the speech folder's cache, never beside the configured files.
  EXPECT_EQ(t.completeCheckpoints(),
            std::vector<fs::path>{t.checkpointCache() / expected.at("sha256").get<std::string>()});
}

TEST(LocalTranscriberTest, TranscribeBeforeAndAfterLoading) {
  Fixture f;
  fs::create_directories(f.scratch.path / "m");
  auto t = f.make((f.scratch.path / "m").string());
  EXPECT_ANY_THROW(t.transcribe({}).get());
  ASSERT_EQ(testing::failureOf(t.load()), "");
  EXPECT_EQ(t.transcribe({}).get(), "");
  EXPECT_EQ(t.transcribe(std::vector<float>(4800, 0.1f)).get(), "heard 4800");
}

TEST(LocalTranscriberTest, NothingIsFetchedForAFamilyNotInTheBuildOrWithoutASource) {
  Fixture f;
  f.serve(f.archiveDigest);
  f.built = false;
  EXPECT_EQ(testing::failureOf(f.make().load()), "Sonark-2 is not part of this build");
  EXPECT_TRUE(f.server.requests().empty());

  f.built = true;
  LocalTranscriber::Options o;
  o.source = std::string("not a folder or address");
  o.speechFolder = f.speech;
  o.familyBuilt = [] { return true; };
  EXPECT_EQ(testing::failureOf(LocalTranscriber(std::move(o)).load()),
            "No source for the on-device speech models is configured (set KESTRO_SPEECH_MODELS)");
  EXPECT_TRUE(f.server.requests().empty());

  // Offline with nothing converted: not connected.
  Fixture g;
  g.server.on("GET", "/mac/speech/sonark-2.5/manifest.json", Reply(404));
  EXPECT_EQ(testing::failureOf(g.make().load()), "The Internet connection appears to be offline.");
  EXPECT_TRUE(g.loadedFrom.empty());
}

TEST(LocalTranscriberTest, ServedLanguages) {
  EXPECT_EQ(LocalTranscriber::servedLanguages().size(), 25u);
  EXPECT_TRUE(LocalTranscriber::serves("el"));
  EXPECT_TRUE(LocalTranscriber::serves("mt"));
  EXPECT_FALSE(LocalTranscriber::serves("EN"));
  EXPECT_FALSE(LocalTranscriber::serves("ja"));
  EXPECT_FALSE(LocalTranscriber::serves(""));
}

}  // namespace
}  // namespace kestro
