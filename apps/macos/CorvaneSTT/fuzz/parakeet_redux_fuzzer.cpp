// libFuzzer main for the Parakeet Redux configuration, tokenizer and manifest readers.
#include <unistd.h>

#include "CorvaneSTT/fuzz/ReduxFuzzTarget.h"

namespace {

// The folder the documents are written to, removed when the fuzzer exits.
struct Scratch {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("parakeet-redux-fuzz-" + std::to_string(::getpid()));
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  corvane::fuzz::reduxReadersTarget(data, size, scratch.path);
  return 0;
}
