// Resolution and one-time conversion of the generated Sonark-2 checkpoints of
// data/make_sonark2_model.py, in temporary cache folders.

#include "CorvaneSTT/Sonark2/Sonark2Checkpoint.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"
#include "CorvaneSTT/tests/Sonark2/Sonark2Fixtures.h"
#include "Platform/Foundation/Crypto.h"
#include "Tensor/Safetensors.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Kind = Sonark2Error::Kind;
using testing::TempFolder;

const fs::path kModel = fs::path(KESTRO_TEST_DATA_DIR) / "sonark2" / "model";

nlohmann::json readJson(const fs::path& file) { return nlohmann::json::parse(readFileText(file)); }

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string digestOf(const fs::path& file) { return kestro::hexString(*kestro::sha256OfFile(file)); }

// Every entry below a folder with its bytes, to show a folder unchanged.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? readFileText(e.path()) : "/";
  return out;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Sonark2CheckpointTest : public ::testing::Test {
 protected:
  // A copy of a generated checkpoint folder ("release" or "container") to change freely.
  fs::path copy(const std::string& name) {
    const fs::path folder = work_.path / name;
    fs::copy(kModel / name, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return folder;
  }
  fs::path resolve(const fs::path& folder) { return resolveSonark2Checkpoint(folder, cache_); }
  fs::path root() const { return cache_.directory / "corvane" / "sonark2"; }

  TempFolder work_;
  HubCache cache_{work_.path / "cache", {}};
};

TEST_F(Sonark2CheckpointTest, ReleaseConvertsOnceIntoTheFolderOfItsDigest) {
  const fs::path source = copy("release");
  const auto before = snapshot(source);
  const std::string sha = readJson(kModel / "expected.json").at("sha256");
  const fs::path converted = resolve(source);
  EXPECT_EQ(converted, root() / sha);
  EXPECT_EQ(namesIn(root()), std::vector<std::string>{sha});  // no staging folder left
  EXPECT_EQ(namesIn(converted), (std::vector<std::string>{".complete.json", "config.json", "model.safetensors"}));
  EXPECT_EQ(snapshot(source), before);
  EXPECT_TRUE(isConvertedCheckpointComplete(converted));

  const auto config = readJson(converted / "config.json");
  EXPECT_EQ(config.at("model_type"), "sonark2");
  EXPECT_EQ(config.at("languages"), nlohmann::json({"en", "de"}));  // the metadata's, not the source's
  EXPECT_EQ(config.at("sonark2_modules").size(), 22u);
  EXPECT_EQ(config.at("sonark2_modules")[4], nlohmann::json({{"name", "encoder.layers.0.self_attn.linear_q"},
                                                             {"shape", {128, 128}}}));
  for (const char* key : {"preprocessor", "encoder", "decoder", "joint", "decoding"}) EXPECT_TRUE(config.contains(key));
  EXPECT_EQ(config.size(), 8u);
  EXPECT_NO_THROW(Sonark2Config::decode(config));
  const auto marker = readJson(converted / ".complete.json");
  EXPECT_EQ(marker, nlohmann::json({{"version", 1},
                                    {"configBytes", fs::file_size(converted / "config.json")},
                                    {"weightBytes", fs::file_size(converted / "model.safetensors")}}));
  const auto weights = tensor::load_safetensors((converted / "model.safetensors").string()).arrays;
  EXPECT_EQ(weights.at("encoder.layers.1.self_attn.linear_pos.base_q").dtype(), tensor::Dtype::UInt32);
  EXPECT_EQ(weights.at("decoder.prediction.dec_rnn.lstm.1.bias").dtype(), tensor::Dtype::BFloat16);

  // Found again by name: a file placed inside survives, so nothing was rewritten.
  writeText(converted / "kept", "x");
  EXPECT_EQ(resolve(source), converted);
  EXPECT_TRUE(fs::exists(converted / "kept"));
  // The archive is hashed on every call: a changed archive no longer matches its metadata.
  writeText(source / "sonark2-tiny.bps.tar.zst", "changed");
  EXPECT_EQ(testing::sonark2ErrorText([&] { resolve(source); }), "SHA-256 mismatch");
}

TEST_F(Sonark2CheckpointTest, AnIncompleteFolderIsConvertedAgainAndReplaced) {
  const fs::path source = copy("release");
  const fs::path converted = resolve(source);
  const std::vector<std::function<void()>> damage = {
      [&] { fs::remove(converted / ".complete.json"); },
      [&] { writeText(converted / "config.json", readFileText(converted / "config.json") + " "); },
      [&] { fs::resize_file(converted / "model.safetensors", fs::file_size(converted / "model.safetensors") - 1); },
      [&] { writeText(converted / ".complete.json", R"({"version":2,"configBytes":1,"weightBytes":1})"); },
      [&] { writeText(converted / ".complete.json", "not json"); },
  };
  for (size_t i = 0; i < damage.size(); ++i) {
    writeText(converted / "stale", "x");
    damage[i]();
    EXPECT_FALSE(isConvertedCheckpointComplete(converted)) << i;
    EXPECT_EQ(resolve(source), converted) << i;
    EXPECT_FALSE(fs::exists(converted / "stale")) << i;
    EXPECT_TRUE(isConvertedCheckpointComplete(converted)) << i;
  }
  EXPECT_EQ(namesIn(root()).size(), 1u);
}

TEST_F(Sonark2CheckpointTest, ContainerInTheFolderIsNamedByItsComputedDigest) {
  const fs::path source = copy("container");
  const std::string digest = digestOf(source / "model.tessolv");
  const fs::path converted = resolve(source);
  EXPECT_EQ(converted, root() / digest);
  const auto config = readJson(converted / "config.json");
  EXPECT_EQ(config.at("languages"), nlohmann::json({"en"}));
  EXPECT_EQ(namesIn(converted), (std::vector<std::string>{".complete.json", "config.json", "model.safetensors"}));
  EXPECT_TRUE(fs::exists(source / "model.tessolv"));  // the input's container is never deleted

  // A declared container under its own name and digest, in either case.
  fs::rename(source / "model.tessolv", source / "weights.tessolv");
  nlohmann::json meta = readJson(source / "config.json");
  meta.erase("model_type");
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  meta["tessolv"] = {{"container_format", "tessolv-five-value-parakeet-v1"}, {"container", "weights.tessolv"},
                     {"container_sha256", upper}};
  writeText(source / "config.json", meta.dump());
  EXPECT_EQ(resolve(source), converted);
  meta["tessolv"]["container_sha256"] = std::string(64, '0');
  writeText(source / "config.json", meta.dump());
  EXPECT_EQ(testing::sonark2ErrorText([&] { resolve(source); }), "SHA-256 mismatch");
}

TEST_F(Sonark2CheckpointTest, FoldersWithoutAPackedCheckpointAreReturnedUnchanged) {
  const fs::path source = copy("release");
  for (const nlohmann::json& meta :
       {nlohmann::json{{"model_type", "parakeet_tdt"}}, nlohmann::json::object(),
        nlohmann::json{{"tessolv", {{"container_format", "tessolv-five-value-parakeet-v2"}}}},
        // An artifact alone does not make a packed checkpoint: it is not even looked at.
        nlohmann::json{{"artifact", {{"filename", "../x"}, {"sha256", ""}, {"unpacked_bytes", 0}}}}}) {
    writeText(source / "config.json", meta.dump());
    EXPECT_EQ(resolve(source), source) << meta;
  }
  EXPECT_FALSE(fs::exists(cache_.directory));
  fs::remove(source / "config.json");
  EXPECT_THROW(resolve(source), fs::filesystem_error);
  writeText(source / "config.json", R"({"model_type": 5})");
  EXPECT_THROW(resolve(source), DecodingError);
}

TEST_F(Sonark2CheckpointTest, MetadataRulesOfTheReleaseArtifact) {
  const fs::path source = copy("release");
  const nlohmann::json good = readJson(source / "config.json");
  const std::string sha = good["artifact"]["sha256"];
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* label;
    std::function<void(nlohmann::json&)> edit;
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {"unsafe name", [](auto& m) { m["artifact"]["filename"] = "../sonark2-tiny.bps.tar.zst"; }, "Unsafe artifact path"},
      {"absolute name", [](auto& m) { m["artifact"]["filename"] = "/tmp/a.bps.tar.zst"; }, "Unsafe artifact path"},
      {"no zst", [](auto& m) { m["artifact"]["filename"] = "sonark2-tiny.bps.tar"; }, "Invalid release metadata"},
      {"zero size", [](auto& m) { m["artifact"]["unpacked_bytes"] = 0; }, "Invalid release metadata"},
      {"over 1 GiB", [](auto& m) { m["artifact"]["unpacked_bytes"] = 1073741825; }, "Invalid release metadata"},
      {"63 digits", [&](auto& m) { m["artifact"]["sha256"] = sha.substr(1); }, "SHA-256 mismatch"},
      {"65 digits", [&](auto& m) { m["artifact"]["sha256"] = sha + "0"; }, "SHA-256 mismatch"},
      {"other digest", [](auto& m) { m["artifact"]["sha256"] = std::string(64, 'a'); }, "SHA-256 mismatch"},
      {"container digest", [](auto& m) { m["artifact"]["container_sha256"] = std::string(64, 'a'); }, "SHA-256 mismatch"},
      {"container name", [](auto& m) { m["artifact"]["container"] = "a/../b"; }, "Unsafe artifact path"},
      {"missing container", [](auto& m) { m["artifact"]["container"] = "other.tessolv"; }, "(file error)"},
      {"upper case", [&](auto& m) { m["artifact"]["sha256"] = upper; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nlohmann::json meta = good;
    c.edit(meta);
    writeText(source / "config.json", meta.dump());
    if (c.text.empty()) {
      EXPECT_EQ(resolve(source), root() / upper);  // named as written
      continue;
    }
    if (c.text == "(file error)") {
      EXPECT_THROW(resolve(source), fs::filesystem_error);
    } else {
      EXPECT_EQ(testing::sonark2ErrorText([&] { resolve(source); }), c.text);
    }
    for (const auto& name : namesIn(root())) EXPECT_NE(name[0], '.') << name;
  }
  // The size bound itself is accepted by the metadata check and fails in the unpacking.
  nlohmann::json meta = good;
  meta["artifact"]["unpacked_bytes"] = 1073741824;
  writeText(source / "config.json", meta.dump());
  EXPECT_EQ(testing::sonark2ErrorText([&] { resolve(source); }), "Incomplete archive");
  EXPECT_EQ(namesIn(root()), std::vector<std::string>{upper});
}

// Every archive the unpacking refuses, and the ones that unpack but hold no container: the
// resolution fails, leaves no staging folder and does not change the checkpoint folder.
TEST_F(Sonark2CheckpointTest, AFailedConversionLeavesNothingBehind) {
  const fs::path archives = fs::path(KESTRO_TEST_DATA_DIR) / "sonark2" / "archive";
  const auto cases = nlohmann::json::parse(readFileText(archives / "cases.json"));
  const fs::path source = copy("release");
  fs::remove(source / "sonark2-tiny.bps.tar.zst");
  nlohmann::json meta = readJson(source / "config.json");
  for (const auto& [name, spec] : cases.items()) {
    SCOPED_TRACE(name);
    for (const auto& e : fs::directory_iterator(source))
      if (e.path().filename() != "config.json") fs::remove(e.path());
    fs::copy_file(archives / name, source / name);
    meta["artifact"] = {{"filename", name}, {"sha256", digestOf(source / name)}, {"unpacked_bytes", spec[0]}};
    writeText(source / "config.json", meta.dump());
    const auto before = snapshot(source);
    if (spec[1].is_null()) {
      EXPECT_THROW(resolve(source), fs::filesystem_error);  // unpacked, but no "model.tessolv" inside
    } else {
      // The metadata check refuses an unpacked size out of bounds before the archive is opened.
      const std::string text = spec[1].get<std::string>();
      EXPECT_EQ(testing::sonark2ErrorText([&] { resolve(source); }),
                text == "Invalid unpacked size" ? "Invalid release metadata" : text);
    }
    EXPECT_TRUE(namesIn(root()).empty());
    EXPECT_EQ(snapshot(source), before);
  }
}

TEST_F(Sonark2CheckpointTest, SourceConfigurationRules) {
  const fs::path source = copy("container");
  const nlohmann::json good = readJson(source / "config.json");
  struct Case {
    std::vector<const char*> removed;
    std::string text;
  };
  for (const Case& c : {Case{{"joint"}, "Missing joint"}, Case{{"joint", "decoder"}, "Missing decoder"},
                        Case{{"preprocessor"}, "Missing preprocessor"}}) {
    nlohmann::json meta = good;
    for (const char* key : c.removed) meta.erase(key);
    writeText(source / "config.json", meta.dump());
    EXPECT_EQ(testing::sonark2ErrorText([&] { resolve(source); }, Kind::invalidConfiguration), c.text);
  }
  // A converted configuration that does not validate writes nothing.
  nlohmann::json meta = good;
  meta["encoder"]["self_attention_model"] = "abs_pos";
  writeText(source / "config.json", meta.dump());
  EXPECT_EQ(testing::sonark2ErrorText([&] { resolve(source); }, Kind::invalidConfiguration),
            "Expected relative-position Parakeet TDT, nonnegative durations and positive max_symbols");
  EXPECT_TRUE(namesIn(root()).empty());


  // Without languages in the metadata or the archive's configuration the member is left out.
  const fs::path release = copy("release");
  meta = readJson(release / "config.json");
  meta.erase("languages");
  writeText(release / "config.json", meta.dump());
  EXPECT_FALSE(readJson(resolve(release) / "config.json").contains("languages"));
}


// Watches a folder for new staging folders ("." + UUID) and runs a callback for each, on a thread
// of its own that the destructor joins.
class StagingWatch {
 public:
  StagingWatch(const fs::path& folder, std::function<void()> onStaging) : onStaging_(std::move(onStaging)) {
    fd_ = ::inotify_init1(IN_NONBLOCK);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~StagingWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int count() const { return count_; }

 private:
  void run() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && e->name[0] == '.') {
          ++count_;
          if (onStaging_) onStaging_();
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::function<void()> onStaging_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

TEST_F(Sonark2CheckpointTest, ConcurrentResolutionsConvertOnce) {
  const fs::path source = copy("release");
  fs::create_directories(root());
  fs::path results[2];
  int stagings = 0;
  {
    StagingWatch watch(root(), nullptr);
    std::thread a([&] { results[0] = resolve(source); });
    std::thread b([&] { results[1] = resolve(source); });
    a.join();
    b.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the last events arrive
    stagings = watch.count();
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(stagings, 1);
  EXPECT_EQ(namesIn(root()).size(), 1u);
  EXPECT_TRUE(isConvertedCheckpointComplete(results[0]));
}

// Another process's conversion finishing first: a complete folder moved into place while this
// one is staging wins, and the staging folder goes.
TEST_F(Sonark2CheckpointTest, AFolderCompletedElsewhereBeforePublishingWins) {
  const fs::path source = copy("release");
  const HubCache other{work_.path / "other-cache", {}};
  const fs::path finished = work_.path / "finished";
  fs::rename(resolveSonark2Checkpoint(source, other), finished);
  writeText(finished / "theirs", "x");
  const fs::path target = root() / readJson(kModel / "expected.json").at("sha256").get<std::string>();

  fs::create_directories(root());
  fs::path result;
  {
    StagingWatch watch(root(), [&] {
      if (fs::exists(finished)) fs::rename(finished, target);
    });
    result = resolve(source);
  }
  EXPECT_FALSE(fs::exists(finished));  // it was moved while this resolution staged
  EXPECT_EQ(result, target);
  EXPECT_TRUE(fs::exists(target / "theirs"));  // the other folder, untouched
  EXPECT_EQ(namesIn(root()), std::vector<std::string>{target.filename().string()});
}

TEST(Sonark2Metadata, FuzzTargetSurvivesMutations) {
  const std::string seed = readFileText(kModel / "release" / "config.json");
  std::mt19937 rng(20261216);
  int decoded = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> b = testing::mutated(std::vector<uint8_t>(seed.begin(), seed.end()), rng,
                                              [&](std::vector<uint8_t>& bytes, size_t at) {
                                                bytes.insert(bytes.begin() + static_cast<long>(at),
                                                             {'n', 'u', 'l', 'l', ',', '['});
                                              });
    decoded += fuzz::sonark2MetadataTarget(b.data(), b.size());
  }
  EXPECT_EQ(fuzz::sonark2MetadataTarget(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 1);
  EXPECT_LT(decoded, 300);
  // Every key optional but typed, an artifact complete or absent.
  struct Case {
    std::string json;
    bool decodes;
  };
  for (const auto& c : {Case{R"({"model_type": null, "artifact": null, "languages": null})", true},
                        Case{R"({"artifact": {"filename": "a.bps.tar.zst", "sha256": "x"}})", false},
                        Case{R"({"tessolv": {"container_format": 1}})", false},
                        Case{R"({"languages": "en"})", false}, Case{R"([])", false}}) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.json.data());
    EXPECT_EQ(fuzz::sonark2MetadataTarget(data, c.json.size()), c.decodes ? 1 : 0) << c.json;
  }
}

}  // namespace
}  // namespace corvane
