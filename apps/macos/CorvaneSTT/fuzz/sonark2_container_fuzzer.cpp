// libFuzzer main for the packed-weight container reader: clang++ -fsanitize=fuzzer,address ...
#include <unistd.h>

#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto scratch =
      std::filesystem::temp_directory_path() / ("sonark2-container-fuzz-" + std::to_string(::getpid()));
  corvane::fuzz::sonark2ContainerTarget(data, size, scratch);
  return 0;
}
