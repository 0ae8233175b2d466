#pragma once

// Folders written by the generator scripts of tests/data into the build folder, once per build
// tree (again when the script is newer), shared by every test process.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"

namespace corvane::testing {

/// The folder `<script>.py <folder>` writes; the tests only read it.
inline std::filesystem::path generatedFixtures(const std::string& script) {
  return kestro::testing::publishScriptFolder(
      std::filesystem::path(KESTRO_TEST_BINARY_DIR) / script,
      std::filesystem::path(KESTRO_TEST_DATA_DIR) / (script + ".py"), KESTRO_PYTHON);
}

/// The array `key` of the "expected.safetensors" a generator wrote into `folder`; each folder's
/// file is read once per process.
inline tensor::Array expectedArray(const std::filesystem::path& folder, const std::string& key) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::map<std::string, tensor::Array>> files;
  std::lock_guard lock(mutex);
  auto it = files.find(folder);
  if (it == files.end())
    it = files.emplace(folder, tensor::load_safetensors((folder / "expected.safetensors").string())
                                   .arrays)
             .first;
  const auto found = it->second.find(key);
  if (found == it->second.end())
    throw std::runtime_error("no expected " + key + " in " + folder.string());
  return found->second;
}

/// The whole content of `file` (empty when it cannot be read).
inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Everything a stream yields, in kinds, until it ends or throws.
struct StreamEvents {
  std::vector<AudioGeneration::Kind> kinds;
  std::vector<int> tokens;
  std::vector<tensor::Array> audio;
  std::vector<AudioGenerationInfo> info;
  std::vector<double> progress;
  std::string error;
};

inline StreamEvents drainEvents(AudioGenerationStream& stream) {
  StreamEvents r;
  try {
    while (auto event = stream.next().get()) {
      r.kinds.push_back(event->kind());
      if (const int* t = event->tokenID()) r.tokens.push_back(*t);
      if (const auto* a = event->audioSamples()) r.audio.push_back(*a);
      if (const auto* i = event->generationInfo()) r.info.push_back(*i);
      if (const double* p = event->progressValue()) r.progress.push_back(*p);
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

inline StreamEvents drainEvents(AudioGenerationStream&& stream) {
  return drainEvents(stream);
}

/// The result of `work`, run as a task on the shared pool.
template <class T>
T runBlocking(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

}  // namespace corvane::testing
