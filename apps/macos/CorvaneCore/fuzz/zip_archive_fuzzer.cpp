// libFuzzer main for the ZIP reader; its seeds include archives with several local headers, one
// set sharing a single deflate stream, so that mutations reach the overlap checks.
#include "CorvaneCore/fuzz/ArchiveFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::zipArchiveTarget(data, size);
  return 0;
}
