// libFuzzer main for the ZIP reader: clang++ -fsanitize=fuzzer,address ... zip_archive_fuzzer.cpp
#include "CorvaneCore/fuzz/ArchiveFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::zipArchiveTarget(data, size);
  return 0;
}
