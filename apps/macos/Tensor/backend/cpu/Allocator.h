#pragma once

// Buffer allocation with the counters Runtime.h reports. Large freed buffers are kept for reuse
// up to a byte limit (128 MiB unless set; 0 disables the cache): a vocoder or encoder over a
// long input keeps several arrays of many megabytes in flight.

#include <cstddef>
#include <memory>

namespace tensor::cpu {

/// A 64-byte-aligned buffer of at least `bytes` bytes (never null, even for 0 bytes).
std::shared_ptr<void> allocate_buffer(size_t bytes);

/// The same with every byte zero. From `kZeroPagesMin` bytes on it is a fresh anonymous
/// mapping, whose pages the system zeroes on first touch (it bypasses the cache, as a cached
/// buffer would need a memset).
std::shared_ptr<void> allocate_zeroed_buffer(size_t bytes);
inline constexpr size_t kZeroPagesMin = size_t{1} << 20;

/// Bytes of live buffers (cached ones excluded), and their peak since start or the last reset.
size_t active_bytes();
size_t peak_bytes();
void reset_peak_bytes();

/// Bytes of freed buffers waiting for reuse; the limit evicts the oldest beyond it.
size_t cached_bytes();
void set_buffer_cache_limit(size_t bytes);
void clear_buffer_cache();

}  // namespace tensor::cpu
