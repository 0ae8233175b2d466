#pragma once

// Folders written once per test run by the generator scripts of tests/data, in the build folder.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane::testing {

inline std::filesystem::path generatedFixtures(const std::string& script) {
  static std::mutex mutex;
  static std::map<std::string, std::filesystem::path> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(script); it != made.end()) return it->second;
  const std::filesystem::path dir = std::filesystem::path(KESTRO_TEST_BINARY_DIR) /
                                    (script + "_" + std::to_string(getpid()));
  const std::string cmd = std::string(KESTRO_PYTHON) + " " + KESTRO_TEST_DATA_DIR + "/" + script + ".py " + dir.string();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script + ".py failed");
  static std::vector<std::filesystem::path> all;
  if (all.empty()) std::atexit([] {
    for (const auto& d : all) std::filesystem::remove_all(d);
  });
  all.push_back(dir);
  made.emplace(script, dir);
  return dir;
}

}  // namespace corvane::testing
