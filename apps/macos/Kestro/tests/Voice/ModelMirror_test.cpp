#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kestro/Voice/ModelMirror.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::TempDir;
using testing::pumpUntil;
using testing::Reply;
using File = ModelMirror::Manifest::File;
using Code = ModelMirrorError::Code;

std::string digest(const std::string& bytes) { return hexString(sha256(bytes)); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A served folder "/m/" with its files, and the local copy in a scratch folder.
struct MirrorFixture {
  LoopbackServer server;
  std::shared_ptr<HttpClient> http = HttpClient::create();
  TempDir scratch;
  fs::path local = scratch.path / "copy";
  std::vector<std::pair<std::string, std::string>> files = {
      {"config.json", R"({"layers":2})"},
      {"weights/model.bin", std::string(3000, 'w')},
  };

  ModelMirror::Manifest manifest() const {
    ModelMirror::Manifest m;
    for (const auto& [path, bytes] : files)
      m.files.push_back({path, static_cast<std::int64_t>(bytes.size()), digest(bytes)});
    return m;
  }
  void serve(const ModelMirror::Manifest& m) {
    server.on("GET", "/m/manifest.json", Reply(200, {}, m.encode()));
    for (const auto& [path, bytes] : files) server.on("GET", "/m/" + path, Reply(200, {}, bytes));
  }
  ModelMirror mirror() { return ModelMirror{server.url("/m/"), local, http.get()}; }
  std::vector<std::string> fileRequests() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path != "/m/manifest.json") out.push_back(r.path);
    return out;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(local, e))
      if (entry.path().filename().string().rfind(".download-", 0) == 0)
        out.push_back(entry.path().filename().string());
    return out;
  }
};

template <class F>
ModelMirrorError mirrorError(F&& f) {
  try {
    f();
  } catch (const ModelMirrorError& e) {
    return e;
  }
  ADD_FAILURE() << "no mirror error";
  return ModelMirrorError(Code::notConnected, "");
}

TEST(ModelMirrorTest, ManifestFormatAndUnsafePaths) {
  auto m = ModelMirror::Manifest::decode(
      R"({"files":[{"path":"a/b.bin","size":3,"sha256":"ab","extra":1}],"version":2})");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0], (File{"a/b.bin", 3, "ab"}));
  EXPECT_EQ(m.encode(), R"({"files":[{"path":"a/b.bin","size":3,"sha256":"ab"}]})");
  EXPECT_EQ(ModelMirror::Manifest::decode(m.encode()), m);

  const char* bad[] = {
      R"({"files":[{"path":"../evil","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"/etc/evil","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"a/../../evil","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"a//b","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"./a","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"a\\b","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"a\u0000b","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"manifest.json","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"a","size":1,"sha256":"x"},{"path":"a","size":1,"sha256":"x"}]})",
      R"({"files":[{"path":"a","sha256":"x"}]})",
      R"({"files":[{"path":"a","size":"1","sha256":"x"}]})",
      R"({"files":{}})",
      R"([])",
      "not json",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto e = mirrorError([&] { ModelMirror::Manifest::decode(text); });
    EXPECT_EQ(e.code, Code::invalidManifest);
  }
}

TEST(ModelMirrorTest, SyncFetchesVerifiesAndRecordsACompleteCopy) {
  MirrorFixture f;
  auto m = f.manifest();
  f.serve(m);
  auto mirror = f.mirror();
  EXPECT_EQ(mirror.fetchManifest().get(), m);
  mirror.sync(m).get();
  EXPECT_EQ(read(f.local / "weights" / "model.bin"), f.files[1].second);  // sub-folder made
  EXPECT_EQ(read(f.local / "manifest.json"), m.encode());
  EXPECT_EQ(f.fileRequests(), (std::vector<std::string>{"/m/config.json", "/m/weights/model.bin"}));

  // Complete: no file is fetched, nothing is written.
  auto stamp = fs::last_write_time(f.local / "manifest.json");
  mirror.sync(m).get();
  EXPECT_EQ(f.fileRequests().size(), 2u);
  EXPECT_EQ(fs::last_write_time(f.local / "manifest.json"), stamp);

  // One file truncated: only it is fetched again, then the manifest is stored again.
  write(f.local / "config.json", "{");
  mirror.sync(m).get();
  EXPECT_EQ(f.fileRequests().size(), 3u);
  EXPECT_EQ(f.fileRequests().back(), "/m/config.json");
  EXPECT_EQ(read(f.local / "config.json"), f.files[0].second);
  EXPECT_TRUE(fs::exists(f.local / "manifest.json"));
  EXPECT_TRUE(f.leftovers().empty());

  // The server fails the manifest: the stored one is used.
  f.server.on("GET", "/m/manifest.json", Reply(500));
  EXPECT_EQ(mirror.fetchManifest().get(), m);
  // The server lists an unsafe path: also the stored one.
  f.server.on("GET", "/m/manifest.json",
              Reply(200, {}, R"({"files":[{"path":"../x","size":1,"sha256":"00"}]})"));
  EXPECT_EQ(mirror.fetchManifest().get(), m);
}

TEST(ModelMirrorTest, FailuresLeaveNoRecordAndNoTemporaryFiles) {
  struct Case {
    const char* name;
    Reply reply;            // for weights/model.bin
    bool upperDigest;       // the manifest lists the digest in upper case
    Code code;
    std::string message;    // empty: not checked
  };
  const std::string weights(3000, 'w');
  const std::vector<Case> cases = {
      {"wrong digest", Reply(200, {}, std::string(3000, 'x')), false, Code::corruptFile, ""},
      {"shorter", Reply(200, {}, std::string(2999, 'w')), false, Code::corruptFile, ""},
      {"longer than listed", Reply(200, {}, weights + std::string(1 << 20, 'w')), false,
       Code::corruptFile, ""},
      {"upper-case digest", Reply(200, {}, weights), true, Code::corruptFile, ""},
      {"500", Reply(500), false, Code::badServerResponse, "weights/model.bin: HTTP 500"},
      {"404", Reply(404), false, Code::badServerResponse, "weights/model.bin: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorFixture f;
    auto m = f.manifest();
    if (c.upperDigest)
      for (auto& ch : m.files[1].sha256) ch = static_cast<char>(std::toupper(ch));
    f.serve(m);
    f.server.on("GET", "/m/weights/model.bin", c.reply);
    write(f.local / "weights" / "model.bin", "previous");
    write(f.local / "manifest.json", "{}");
    auto e = mirrorError([&] { f.mirror().sync(m).get(); });
    EXPECT_EQ(e.code, c.code);
    if (c.code == Code::corruptFile) {
      EXPECT_EQ(e.path, "weights/model.bin");
    }
    if (!c.message.empty()) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(read(f.local / "weights" / "model.bin"), "previous");
    EXPECT_EQ(read(f.local / "config.json"), f.files[0].second);  // the entry before stays
    EXPECT_FALSE(fs::exists(f.local / "manifest.json"));
    EXPECT_TRUE(f.leftovers().empty());
  }
}

TEST(ModelMirrorTest, DroppedDownloadAndMissingManifest) {
  MirrorFixture f;
  auto m = f.manifest();
  f.serve(m);
  f.server.on("GET", "/m/weights/model.bin",
              Reply(200, {}, std::string(3000, 'w'), {}, std::size_t{100}));
  EXPECT_ANY_THROW(f.mirror().sync(m).get());
  EXPECT_TRUE(f.leftovers().empty());
  EXPECT_FALSE(fs::exists(f.local / "weights" / "model.bin"));

  MirrorFixture g;
  g.server.on("GET", "/m/manifest.json", Reply(404));
  auto e = mirrorError([&] { g.mirror().fetchManifest().get(); });
  EXPECT_EQ(std::string(e.what()), "manifest.json: HTTP 404");
  EXPECT_FALSE(fs::exists(g.local));  // fetching never touches the folder
}

TEST(ModelMirrorTest, EmptyListAndVerify) {
  MirrorFixture f;
  ModelMirror::Manifest empty;
  // The folder does not exist and is not made for an empty list: storing fails.
  EXPECT_THROW(f.mirror().sync(empty).get(), fs::filesystem_error);
  fs::create_directories(f.local);
  f.mirror().sync(empty).get();
  EXPECT_EQ(read(f.local / "manifest.json"), R"({"files":[]})");
  f.mirror().sync(empty).get();
  EXPECT_TRUE(f.fileRequests().empty());

  write(f.local / "a.bin", "abc");
  // SHA-256 of "abc", the standard test vector.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(ModelMirror::verify(f.local / "a.bin", 3, abc));
  EXPECT_FALSE(ModelMirror::verify(f.local / "a.bin", 4, abc));
  std::string upper = abc;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(ModelMirror::verify(f.local / "a.bin", 3, upper));
  EXPECT_FALSE(ModelMirror::verify(f.local / "missing.bin", 3, abc));
}

TEST(ModelSourceTest, FoldersUrlsAndNothing) {
  auto folder = modelSource("KESTRO_SPEECH_MODELS", std::string("/opt/models"), "", "/p/");
  EXPECT_EQ(folder.folder, fs::path("/opt/models"));
  auto url = modelSource("KESTRO_SPEECH_MODELS", std::string("http://127.0.0.1:9/x"), "", "/p/");
  EXPECT_FALSE(url.folder);
  EXPECT_EQ(url.url, "http://127.0.0.1:9/x/");
  auto server = modelSource("KESTRO_VOICE_MODELS", std::nullopt, "https://dl.example.com/",
                            "/mac/voice/sonark-40m-multilingual/");
  EXPECT_EQ(server.url, "https://dl.example.com/mac/voice/sonark-40m-multilingual/");
  auto speech = mirrorError([] { modelSource("KESTRO_SPEECH_MODELS", std::nullopt, "", "/p/"); });
  EXPECT_EQ(std::string(speech.what()),
            "No source for the on-device speech models is configured (set KESTRO_SPEECH_MODELS)");
  auto voice = mirrorError([] { modelSource("KESTRO_VOICE_MODELS", std::string("models"), "", "/p/"); });
  EXPECT_EQ(std::string(voice.what()),
            "No source for the on-device voice models is configured (set KESTRO_VOICE_MODELS)");
  EXPECT_TRUE(isLowerHexDigest(std::string(64, 'a')));
  EXPECT_FALSE(isLowerHexDigest(std::string(64, 'A')));
  EXPECT_FALSE(isLowerHexDigest("../../etc"));
}

}  // namespace
}  // namespace kestro
