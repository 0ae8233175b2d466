#pragma once

// Fixtures of the speech-token decoder and speaker encoder tests: folders written by the torch
// reference scripts of tests/data, made once per build tree (again when the script is newer) and
// published by rename so concurrent test processes agree. A lock file lets one process write a
// folder while the others wait for it instead of writing their own copies.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

/// The folder `script mode` wrote (marker: expected.safetensors).
inline std::filesystem::path referenceFolder(const std::string& script, const std::string& mode) {
  namespace fs = std::filesystem;
  static std::mutex lock;
  static std::map<std::string, fs::path> made;
  std::lock_guard<std::mutex> hold(lock);
  const std::string id = script + "/" + mode;
  if (auto it = made.find(id); it != made.end()) return it->second;
  const fs::path source = fs::path(KESTRO_TEST_DATA_DIR) / script;
  const fs::path out =
      fs::path(KESTRO_TEST_BINARY_DIR) / (fs::path(script).stem().string() + "_" + mode);
  const fs::path marker = out / "expected.safetensors";
  auto current = [&] {
    std::error_code ec;
    return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(source);
  };
  // Held until this function returns; the descriptor closes (and unlocks) on every path.
  struct Lock {
    int fd;
    explicit Lock(const fs::path& p) : fd(::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lockFile(out.string() + ".lock");
  if (!current()) {
    const std::string pid = std::to_string(::getpid());
    const fs::path tmp = out.string() + ".tmp" + pid;
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    const std::string cmd = std::string(KESTRO_PYTHON) + " " + source.string() + " " + mode + " " +
                            tmp.string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
    std::error_code ec;
    fs::rename(tmp, out, ec);
    if (ec) {
      // Another process published first; keep its copy when it is current.
      if (current()) {
        fs::remove_all(tmp, ec);
      } else {
        const fs::path old = out.string() + ".old" + pid;
        fs::rename(out, old, ec);
        fs::rename(tmp, out, ec);
        fs::remove_all(old, ec);
        if (ec) fs::remove_all(tmp, ec);
      }
    }
  }
  made.emplace(id, out);
  return out;
}

inline std::map<std::string, tensor::Array> loadFile(const std::filesystem::path& path) {
  return tensor::load_safetensors(path.string()).arrays;
}

/// Largest difference relative to the size of the expected values.
inline double relativeError(const tensor::Array& actual, const tensor::Array& expected) {
  const double scale =
      1.0 + tensor::max(tensor::abs(tensor::astype(expected, tensor::Dtype::Float32))).item<float>();
  return tensor::testing::max_abs_diff(tensor::astype(actual, tensor::Dtype::Float32),
                                       tensor::astype(expected, tensor::Dtype::Float32)) /
         scale;
}

/// The message of whatever std::exception `f` throws, or "no error".
template <typename F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace corvane::testing
