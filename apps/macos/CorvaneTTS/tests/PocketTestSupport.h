#pragma once

// Fixtures of the PocketTTS tests: the voice folders and expected outputs that
// tests/data/pocket_reference.py writes, made once per build tree (again when the script is
// newer), and loading and comparison helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

// Other modules' tests share this module's script and build folder.
#ifndef KESTRO_POCKET_DATA_DIR
#define KESTRO_POCKET_DATA_DIR KESTRO_TEST_DATA_DIR
#endif
#ifndef KESTRO_POCKET_BINARY_DIR
#define KESTRO_POCKET_BINARY_DIR KESTRO_TEST_BINARY_DIR
#endif

namespace corvane::testing {

/// The folder of the reference's files; it appears by rename, so concurrent test processes agree.
inline std::filesystem::path pocketReference() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path script = fs::path(KESTRO_POCKET_DATA_DIR) / "pocket_reference.py";
    const fs::path out = fs::path(KESTRO_POCKET_BINARY_DIR) / "pocket_reference";
    const fs::path marker = out / "noeos_expected.safetensors";
    auto current = [&] {
      std::error_code ec;
      return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
    };
    return kestro::testing::publishFolder(out, current, [&](const fs::path& tmp) {
      const std::string cmd = std::string(KESTRO_PYTHON) + " " + script.string() + " " + tmp.string() + " 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
    });
  }();
  return dir;
}

inline std::filesystem::path voiceFolder(const std::string& name) { return pocketReference() / name; }

inline const std::map<std::string, tensor::Array>& expected(const std::string& file = "expected") {
  static std::map<std::string, std::map<std::string, tensor::Array>> cache;
  auto it = cache.find(file);
  if (it == cache.end())
    it = cache.emplace(file, tensor::load_safetensors((pocketReference() / (file + ".safetensors")).string()).arrays)
             .first;
  return it->second;
}

inline tensor::Array want(const std::string& key, const std::string& file = "expected") {
  const auto& e = expected(file);
  auto it = e.find(key);
  if (it == e.end()) throw std::runtime_error("no expected " + key);
  return it->second;
}

inline std::shared_ptr<PocketTTSModel> loadVoice(const std::string& name) {
  return runBlocking(PocketTTSModel::fromModelDirectory(voiceFolder(name)));
}

inline double maxDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30;
  return tensor::testing::max_abs_diff(tensor::astype(a, tensor::Dtype::Float32),
                                       tensor::astype(b, tensor::Dtype::Float32));
}

/// The message of the PocketTTSError `body` throws, with its domain and code.
template <class F>
std::string pocketError(F body, const std::string& domain = "PocketTTSModel", int code = 2) {
  try {
    body();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.domain(), domain) << e.what();
    EXPECT_EQ(e.code(), code) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no PocketTTSError";
  return "";
}

/// A test with its own empty folder in the build tree, removed afterwards.
class PocketScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(KESTRO_TEST_BINARY_DIR) /
            ("pocket-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

}  // namespace corvane::testing
