#pragma once

// Folders written by the generator scripts of tests/data into the build folder, once per build
// tree (again when the script is newer), shared by every test process.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneTTS/Generation/SpeechGenerationModel.h"

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/PublishedFolder.h"

namespace corvane::testing {

/// The folder `<script>.py <folder>` writes; the tests only read it.
inline std::filesystem::path generatedFixtures(const std::string& script) {
  return kestro::testing::publishScriptFolder(
      std::filesystem::path(KESTRO_TEST_BINARY_DIR) / script,
      std::filesystem::path(KESTRO_TEST_DATA_DIR) / (script + ".py"), KESTRO_PYTHON);
}

/// The result of `work`, run as a task on the shared pool.
template <class T>
T runBlocking(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

/// The whole content of a file (empty when it cannot be read).
inline std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// What a stream delivered up to its end: the kinds of its events, the last audio and the
/// description of the error it failed with (empty when it finished).
struct DrainedStream {
  std::vector<AudioGeneration::Kind> kinds;
  std::optional<tensor::Array> audio;
  std::string error;
};

inline DrainedStream drainStream(AudioGenerationStream& stream) {
  DrainedStream r;
  try {
    while (auto e = stream.next().get()) {
      r.kinds.push_back(e->kind());
      if (e->audioSamples()) r.audio = *e->audioSamples();
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace corvane::testing
