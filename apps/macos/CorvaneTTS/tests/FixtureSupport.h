#pragma once

// Folders written by the generator scripts of tests/data into the build folder, once per build
// tree (again when the script is newer), shared by every test process.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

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

}  // namespace corvane::testing
