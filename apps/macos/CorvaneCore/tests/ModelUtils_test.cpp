#include "CorvaneCore/Configuration/ModelUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct Download {
  RepoID repo;
  std::string file;
  std::string revision;
  std::optional<std::string> token;
};

// A Hub cache in a temporary folder whose downloads write a given configuration text.
class ModelUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(KESTRO_TEST_BINARY_DIR) /
            ("model_utils_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    cache_.directory = root_;
    cache_.downloadFile = [this](const RepoID& repo, const std::string& file,
                                 const std::string& revision,
                                 const std::optional<std::string>& token) {
      downloads_.push_back({repo, file, revision, token});
      if (failDownload_) throw std::runtime_error("offline");
      const fs::path target = root_ / "hub" / repo.name / file;
      fs::create_directories(target.parent_path());
      std::ofstream(target) << remoteConfig_;
      return target;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  void writeLocal(const RepoID& repo, const std::string& text) {
    const fs::path folder = ModelUtils::modelFolder(repo, cache_);
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << text;
  }

  std::optional<std::string> typeFor(const std::string& name, const std::string& config) {
    remoteConfig_ = config;
    return ModelUtils::resolveModelType({"org", name}, std::nullopt, cache_);
  }

  fs::path root_;
  HubCache cache_;
  std::vector<Download> downloads_;
  std::string remoteConfig_ = "{}";
  bool failDownload_ = false;
};

TEST_F(ModelUtilsTest, ModelFolderReplacesEverySlash) {
  EXPECT_EQ(ModelUtils::modelFolder({"acme", "voice-small"}, cache_),
            root_ / "corvane" / "acme_voice-small");
  EXPECT_EQ(ModelUtils::modelFolder({"acme", "a/b"}, cache_), root_ / "corvane" / "acme_a_b");
}

TEST_F(ModelUtilsTest, LocalConfigIsUsedWithoutDownloading) {
  const RepoID repo{"acme", "voice"};
  writeLocal(repo, "");
  EXPECT_EQ(ModelUtils::resolveModelConfig(repo, "token", cache_),
            ModelUtils::modelFolder(repo, cache_) / "config.json");
  EXPECT_TRUE(downloads_.empty());
  // An empty local file is still answered locally; reading it is what fails.
  EXPECT_THROW(ModelUtils::resolveModelType(repo, std::nullopt, cache_),
               nlohmann::json::parse_error);
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(ModelUtilsTest, MissingConfigIsDownloadedFromMainWithTheToken) {
  remoteConfig_ = R"({"model_type": "whisper"})";
  EXPECT_EQ(ModelUtils::resolveModelType({"acme", "stt"}, "hf_abc", cache_), "whisper");
  ASSERT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(downloads_[0].repo, (RepoID{"acme", "stt"}));
  EXPECT_EQ(downloads_[0].file, "config.json");
  EXPECT_EQ(downloads_[0].revision, "main");
  EXPECT_EQ(downloads_[0].token, "hf_abc");

  ModelUtils::resolveModelConfig({"acme", "stt"}, std::string(), cache_);
  EXPECT_FALSE(downloads_.back().token);  // an empty token is no token

  failDownload_ = true;
  EXPECT_THROW(ModelUtils::resolveModelConfig({"acme", "other"}, std::nullopt, cache_),
               std::runtime_error);
}

TEST_F(ModelUtilsTest, TypeDetectionRules) {
  struct Case {
    const char* name;
    const char* config;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"X", R"({"model_type": "Qwen3", "architecture": "arch"})", "Qwen3"},
      {"X", R"({"architecture": "VibeVoice"})", "VibeVoice"},
      {"Qwen2-Audio-7B", R"({"architectures": ["Qwen2AudioForConditionalGeneration"]})", "qwen2"},
      {"X", R"({"model_type": 5, "model_version": "v2"})", "v2"},
      {"X", R"({"model_type": null, "architecture": ["a"], "model_version": "mv"})", "mv"},
      {"X", R"({"flow_lm": {}, "mimi": 1})", "pocket_tts"},
      {"Kokoro-82M", R"({"flow_lm": {}})", "kokoro"},
      {"-tts", R"({})", "tts"},
      {"Whisper", R"({"hidden_size": 3})", "whisper"},
      {"---", R"({})", std::nullopt},
      {"Kokoro-82M", R"([{"model_type": "x"}])", std::nullopt},
      {"Kokoro-82M", R"("kokoro")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.config);
    EXPECT_EQ(typeFor(c.name, c.config), c.expected);
  }
}

TEST_F(ModelUtilsTest, SyntaxErrorsPropagate) {
  EXPECT_THROW(typeFor("Whisper", "{\"model_type\": "), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace corvane
