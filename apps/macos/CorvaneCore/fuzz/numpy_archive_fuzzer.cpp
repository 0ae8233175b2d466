// libFuzzer main for the NPY and NPZ readers.
#include "CorvaneCore/fuzz/ArchiveFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::numpyArchiveTarget(data, size);
  return 0;
}
