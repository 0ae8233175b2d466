// libFuzzer main for the release archive reader: clang++ -fsanitize=fuzzer,address ...
#include <unistd.h>

#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto scratch =
      std::filesystem::temp_directory_path() / ("sonark2-fuzz-" + std::to_string(::getpid()));
  corvane::fuzz::sonark2ArchiveTarget(data, size, scratch);
  std::filesystem::remove_all(scratch);
  return 0;
}
