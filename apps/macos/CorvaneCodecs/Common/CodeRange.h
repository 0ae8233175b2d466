#pragma once

// Codes from callers and language models are checked before any codebook lookup: a gather
// would wrap a negative code or fail without saying which one.

#include <cstdint>
#include <optional>
#include <string>

#include "Tensor/Array.h"

namespace corvane {

struct CodeOutOfRange {
  int64_t position;  // flat index within the codes given
  int64_t value;
};

/// The first code of `codes` outside [0, size), if any. Throws std::invalid_argument for codes
/// that are not integers.
std::optional<CodeOutOfRange> findCodeOutOfRange(const tensor::Array& codes, int64_t size);

/// "Code V at level L, position P is outside the codebook of K entries".
std::string codeOutOfRangeMessage(int level, const CodeOutOfRange& bad, int64_t size);

}  // namespace corvane
