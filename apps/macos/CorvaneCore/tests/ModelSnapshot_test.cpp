#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Hub/ModelUtilsError.h"
#include "CorvaneCore/Hub/SnapshotManifest.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Testing/LoopbackServer.h"

namespace fs = std::filesystem;
using corvane::ModelUtils;
using corvane::ModelUtilsError;
using kestro::testing::LoopbackServer;
using kestro::testing::RecordedRequest;
using kestro::testing::Reply;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using corvane::testing::FakeHub;
using corvane::testing::kCommit;

class ModelSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvane-snapshot-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    cache_.directory = root_ / "hub";
    cache_.endpoint = server_.url();
  }
  void TearDown() override { fs::remove_all(root_); }

  kestro::HubClient client(std::optional<std::string> token = std::string()) {
    return kestro::HubClient({server_.url(), std::move(token), cache_.directory, nullptr});
  }
  fs::path resolve(const std::vector<std::string>& extra = {},
                   std::optional<std::string> token = std::string()) {
    auto hub = client(std::move(token));
    return ModelUtils::resolveOrDownloadModel(hub, cache_, repo_, ".safetensors", extra,
                                              [](int, int) {});
  }
  void publishStandard() {
    hub_.addFile("config.json", R"({"model_type":"voice"})");
    hub_.addFile("model.safetensors", std::string(3000, 'w'));
    hub_.addFile("sub/dir/tokenizer.json", "{}");
    hub_.addFile("weights.bin", "not matched");
    hub_.publish();
  }
  fs::path folder() const { return ModelUtils::modelFolder(repo_, cache_); }

  fs::path root_;
  LoopbackServer server_;
  FakeHub hub_{server_};
  corvane::HubCache cache_;
  corvane::RepoID repo_{"acme", "voice"};
};

TEST_F(ModelSnapshotTest, DownloadsMatchingFilesThenServesTheCompleteCacheWithoutRequests) {
  publishStandard();
  ::testing::internal::CaptureStdout();
  const auto first = resolve({}, "hf_secret_token");
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(first, root_ / "hub" / "corvane" / "acme_voice");
  EXPECT_EQ(readFile(first / "model.safetensors"), std::string(3000, 'w'));
  EXPECT_EQ(readFile(first / "sub/dir/tokenizer.json"), "{}");  // "*.json" spans folders
  EXPECT_FALSE(fs::exists(first / "weights.bin"));
  EXPECT_FALSE(fs::exists(first / "model.safetensors.incomplete"));
  const auto manifest = corvane::SnapshotManifest::read(first);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->revision, kCommit);
  ASSERT_EQ(manifest->files.size(), 4u);  // the whole listing, matched or not
  EXPECT_EQ(manifest->files[1], (corvane::SnapshotManifest::File{"model.safetensors", 3000}));

  // The listing is asked at "main", the files at the listed commit, all with the token.
  EXPECT_EQ(hub_.count("/api/models/acme/voice/revision/main"), 1);
  EXPECT_EQ(hub_.count("/resolve/" + kCommit + "/"), 3);
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer hf_secret_token");
  }
  EXPECT_EQ(printed.find("hf_secret_token"), std::string::npos);
  EXPECT_NE(printed.find("Downloading model acme/voice..."), std::string::npos);

  const auto before = server_.requests().size();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(resolve(), first);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Using cached model at: " + first.string() + "\n");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(ModelSnapshotTest, ShortFileIsFetchedAgainAtTheManifestRevision) {
  publishStandard();
  const auto dir = resolve();
  fs::resize_file(dir / "model.safetensors", 100);
  const auto before = server_.requests().size();

  resolve();
  EXPECT_EQ(readFile(dir / "model.safetensors"), std::string(3000, 'w'));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), before + 1);  // no listing, only the short file
  EXPECT_EQ(requests.back().path, "/acme/voice/resolve/" + kCommit + "/model.safetensors");
}

TEST_F(ModelSnapshotTest, PathsThatLeaveTheFolderFailBeforeAnyDownload) {
  int index = 0;
  for (const std::string bad : {"../x.json", "sub/../../x.json", "a\\b.json", "/etc/x.json",
                                "a//b.json"}) {
    SCOPED_TRACE(bad);
    LoopbackServer server;
    FakeHub hub(server);
    hub.addFile("config.json", "{}");
    hub.addFile("model.safetensors", "weights");
    hub.addFile(bad, "{}");
    hub.publish();
    corvane::HubCache cache{root_ / ("case" + std::to_string(index++)), {}, server.url()};
    kestro::HubClient client({server.url(), std::string(), cache.directory, nullptr});
    try {
      ModelUtils::resolveOrDownloadModel(client, cache, repo_, "safetensors", {}, [](int, int) {});
      FAIL() << "expected invalidFilePath";
    } catch (const ModelUtilsError& error) {
      EXPECT_EQ(error.kind(), ModelUtilsError::Kind::invalidFilePath);
      EXPECT_EQ(std::string(error.what()),
                "The repository contains an invalid file path: '" + bad + "'.");
    }
    EXPECT_EQ(hub.count("/resolve/"), 0);
  }

  // The Hub client refuses such a listing on its own as well.
  LoopbackServer server;
  FakeHub hub(server);
  hub.addFile("../escape.json", "{}");
  hub.publish();
  kestro::HubClient client({server.url(), std::string(), root_ / "direct", nullptr});
  EXPECT_THROW(client.downloadSnapshot("acme/voice", "main", root_ / "direct-out", {"*.json"}),
               kestro::HubError);
  EXPECT_EQ(hub.count("/resolve/"), 0);
  EXPECT_FALSE(fs::exists(root_ / "escape.json"));
}

TEST_F(ModelSnapshotTest, UnmatchedListedPathsAreNeverChecked) {
  hub_.addFile("config.json", "{}");
  hub_.addFile("model.safetensors", "weights");
  hub_.addFile("../outside.bin", "x");
  hub_.publish();
  EXPECT_EQ(readFile(resolve() / "model.safetensors"), "weights");
}

TEST_F(ModelSnapshotTest, DownloadWithoutWeightsClearsTheCacheAndSaysSo) {
  hub_.addFile("config.json", "{}");
  hub_.addFile("nested/model.safetensors", "weights only in a subfolder");
  hub_.publish();
  try {
    resolve();
    FAIL() << "expected incompleteDownload";
  } catch (const ModelUtilsError& error) {
    EXPECT_EQ(error.kind(), ModelUtilsError::Kind::incompleteDownload);
    EXPECT_EQ(std::string(error.what()),
              "Downloaded model 'acme/voice' has missing or zero-byte weight files. The cache has "
              "been cleared \u2014 please try again.");
  }
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(client().repoCacheFolder("acme/voice")));  // refs/main went too
}

TEST_F(ModelSnapshotTest, BrokenCachedFoldersAreRepairedAsTheirStateDemands) {
  publishStandard();
  const auto hubFolder = client().repoCacheFolder("acme/voice");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool clearsHubCache;
  };
  const std::vector<Case> cases = {
      {"empty weight file", [](const fs::path& d) { fs::resize_file(d / "model.safetensors", 0); }, true},
      {"invalid config.json", [](const fs::path& d) { writeFile(d / "config.json", "{oops"); }, true},
      {"no config.json and no manifest",
       [](const fs::path& d) {
         fs::remove(d / "config.json");
         fs::remove(d / corvane::SnapshotManifest::kFileName);
       },
       false},
      {"upper-case extension only",
       [](const fs::path& d) {
         fs::rename(d / "model.safetensors", d / "model.SAFETENSORS");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = resolve();
    writeFile(hubFolder / "marker", "x");
    c.damage(dir);
    const auto listings = hub_.count("/api/models/");
    resolve();
    EXPECT_EQ(hub_.count("/api/models/"), listings + 1);
    EXPECT_EQ(readFile(dir / "model.safetensors"), std::string(3000, 'w'));
    EXPECT_EQ(readFile(dir / "config.json"), R"({"model_type":"voice"})");
    EXPECT_EQ(fs::exists(hubFolder / "marker"), !c.clearsHubCache);
  }
}

TEST_F(ModelSnapshotTest, FolderWithoutManifestIsUsedUnlessExtraPatternsAsk) {
  publishStandard();
  hub_.addFile("tokenizer.model", "spm");
  hub_.publish();
  writeFile(folder() / "config.json", "{}");
  writeFile(folder() / "model.safetensors", "local weights");

  resolve({"*.json", "*.safetensors"});
  EXPECT_EQ(server_.requests().size(), 0u);

  // Another pattern completes the folder at the commit the Hub cache holds for "main".
  writeFile(client().repoCacheFolder("acme/voice") / "refs" / "main", kCommit);
  resolve({"*.model"});
  EXPECT_EQ(hub_.count("/api/models/acme/voice/revision/" + kCommit), 1);
  EXPECT_EQ(readFile(folder() / "tokenizer.model"), "spm");
  EXPECT_TRUE(corvane::SnapshotManifest::read(folder()));
}

TEST_F(ModelSnapshotTest, ListingWithoutCommitIsRefused) {
  hub_.addFile("model.safetensors", "weights");
  hub_.publish(/*withCommit=*/false);
  try {
    resolve();
    FAIL() << "expected missingFileListing";
  } catch (const ModelUtilsError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The repository 'acme/voice' did not provide a complete file listing.");
  }
}

TEST_F(ModelSnapshotTest, UnsizedFilesCountWhenNotEmptyAndProgressReachesTheTotal) {
  hub_.addFile("config.json", "{}", /*listSize=*/false);
  hub_.addFile("model.safetensors", "weights", /*listSize=*/false);
  hub_.publish();
  auto hub = client();
  std::vector<std::pair<int, int>> reports;
  ModelUtils::resolveOrDownloadModel(hub, cache_, repo_, "safetensors", {},
                                     [&](int done, int total) { reports.emplace_back(done, total); });
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(0, 2));
  EXPECT_EQ(reports.back(), std::make_pair(2, 2));
  const auto before = server_.requests().size();
  resolve();
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(ModelUtilsErrorTest, MissingFilesNamesEveryPath) {
  EXPECT_EQ(std::string(ModelUtilsError::missingFiles("a/b", {"x.json", "y.safetensors"}).what()),
            "Model 'a/b' is missing or has incomplete files: x.json, y.safetensors. Connect to the "
            "Hub and try again.");
}

TEST(SnapshotManifestTest, StrictDecodingTreatsMistypedManifestsAsAbsent) {
  const auto dir = fs::temp_directory_path() / ("corvane-manifest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const corvane::SnapshotManifest manifest{"abc", {{"a.json", 2}, {"b.txt", std::nullopt}}};
  manifest.write(dir);
  EXPECT_EQ(corvane::SnapshotManifest::read(dir), manifest);
  for (const char* text : {"", "[]", R"({"files":[]})", R"({"revision":1,"files":[]})",
                           R"({"revision":"r","files":[{"size":1}]})",
                           R"({"revision":"r","files":[{"rfilename":"a","size":"1"}]})"}) {
    SCOPED_TRACE(text);
    writeFile(dir / corvane::SnapshotManifest::kFileName, text);
    EXPECT_FALSE(corvane::SnapshotManifest::read(dir));
  }
  fs::remove_all(dir);
}

// The Hub client on its own: resuming, redirects and the token's reach.
class HubClientTest : public ModelSnapshotTest {};

TEST_F(HubClientTest, ResumesPartialDownloadsWithARangeRequest) {
  const std::string content(5000, 'r');
  hub_.addFile("model.safetensors", content);
  const auto out = root_ / "out";
  writeFile(out / "model.safetensors.incomplete", content.substr(0, 1200));
  auto hub = client();
  hub.downloadSnapshot("acme/voice", kCommit, out, {"*.safetensors"},
                       std::vector<kestro::HubRepoFile>{{"model.safetensors", 5000}});
  EXPECT_EQ(readFile(out / "model.safetensors"), content);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Range").value_or(""), "bytes=1200-");
}

TEST_F(HubClientTest, ShortReplyIsAnErrorAndKeepsNothingFinal) {
  hub_.addFile("model.safetensors", "short");
  auto hub = client();
  EXPECT_THROW(hub.downloadSnapshot("acme/voice", kCommit, root_ / "out", {"*"},
                                    std::vector<kestro::HubRepoFile>{{"model.safetensors", 900}}),
               kestro::HubError);
  EXPECT_FALSE(fs::exists(root_ / "out" / "model.safetensors"));
}

TEST_F(HubClientTest, TokenGoesOnlyToTheHubsOwnOrigin) {
  LoopbackServer storage;  // another port, another origin
  storage.on("GET", "/blob/config.json", Reply{200, {}, R"({"model_type":"x"})"});
  server_.on("GET", "/acme/voice/resolve/main/config.json",
             Reply{302, {{"Location", storage.url("/blob/config.json")}, {"X-Repo-Commit", kCommit}}, ""});
  auto hub = client("hf_secret_token");
  const auto file = hub.downloadFile("acme/voice", "config.json", "main");
  EXPECT_EQ(readFile(file), R"({"model_type":"x"})");
  EXPECT_EQ(server_.requests().at(0).header("Authorization").value_or(""), "Bearer hf_secret_token");
  EXPECT_FALSE(storage.requests().at(0).header("Authorization"));
}

TEST_F(HubClientTest, DownloadedFileLandsInTheHubCacheLayoutAndIsReusedOffline) {
  hub_.addFile("config.json", R"({"model_type":"kokoro"})");
  // resolveModelType without a download function goes through the Hub client.
  EXPECT_EQ(ModelUtils::resolveModelType(repo_, std::nullopt, cache_), "kokoro");
  const auto repoFolder = client().repoCacheFolder("acme/voice");
  EXPECT_EQ(repoFolder, cache_.directory / "models--acme--voice");
  EXPECT_EQ(readFile(repoFolder / "refs" / "main"), kCommit);
  EXPECT_TRUE(fs::is_symlink(repoFolder / "snapshots" / kCommit / "config.json"));
  EXPECT_EQ(client().cachedRevision("acme/voice", "main"), kCommit);

  const auto before = server_.requests().size();
  EXPECT_EQ(ModelUtils::resolveModelType(repo_, std::nullopt, cache_), "kokoro");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(HubPathTest, SafePaths) {
  for (const char* ok : {"a.json", "sub/dir/b.safetensors", ".hidden", "a..b"}) {
    EXPECT_TRUE(kestro::isSafeHubPath(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", "..", "a/../b", "./a", "a\\b"}) {
    EXPECT_FALSE(kestro::isSafeHubPath(bad)) << bad;
  }
  EXPECT_FALSE(kestro::isSafeHubPath(std::string_view("a\0b", 3)));
}

}  // namespace
