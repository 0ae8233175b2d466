#pragma once

// Buffer allocation with the counters Runtime.h reports.

#include <cstddef>
#include <memory>

namespace tensor::cpu {

/// A 64-byte-aligned buffer of at least `bytes` bytes (never null, even for 0 bytes).
std::shared_ptr<void> allocate_buffer(size_t bytes);

size_t active_bytes();
size_t peak_bytes();
void reset_peak_bytes();

}  // namespace tensor::cpu
