#pragma once

// Fuzz entry points of the archive readers. They accept any bytes and must neither crash nor
// throw anything but the readers' own error; the libFuzzer mains and the in-test mutation
// fuzzer both call them.

#include <cstddef>
#include <cstdint>

#include "CorvaneCore/Archive/NumpyArchive.h"
#include "CorvaneCore/Archive/ZipArchive.h"

namespace corvane::fuzz {

/// Returns 1 when the archive was read, 0 when it was refused.
inline int zipArchiveTarget(const std::uint8_t* data, std::size_t size) {
  try {
    const auto entries = ZipArchive::load(ByteView(data, size));
    // Touch every byte so that the sanitizers see any read past a member's buffer.
    volatile std::uint8_t sink = 0;
    for (const auto& [name, bytes] : entries) {
      for (std::uint8_t b : bytes) sink = sink ^ b;
    }
    return 1;
  } catch (const NumpyArchiveError&) {
    return 0;
  }
}

/// Parses the bytes both as one NPY file and as an NPZ archive, and converts what parses.
inline int numpyArchiveTarget(const std::uint8_t* data, std::size_t size) {
  int parsed = 0;
  try {
    const NumpyArray array = NumpyArchive::parseArray(ByteView(data, size));
    if (array.dtype == NumpyDType::complex64) {
      (void)array.values<std::complex<float>>();
    } else {
      (void)array.values<double>();
    }
    parsed = 1;
  } catch (const NumpyArchiveError&) {
  }
  try {
    const auto arrays = NumpyArchive::load(ByteView(data, size));
    for (const auto& [name, array] : arrays) (void)array.rowMajorData();
    parsed = 1;
  } catch (const NumpyArchiveError&) {
  }
  return parsed;
}

}  // namespace corvane::fuzz
