#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <unistd.h>

#include "Tensor/Tensor.h"
#include "Tensor/backend/cpu/Allocator.h"

namespace tensor {
namespace {

// Restores the cache limit a test changes.
struct CacheLimit {
  explicit CacheLimit(size_t limit) : old(get_cache_limit()) { cpu::set_buffer_cache_limit(limit); }
  ~CacheLimit() { cpu::set_buffer_cache_limit(old); }
  size_t old;
};

TEST(Allocator, LargeBuffersAreReusedWithinTheLimit) {
  CacheLimit limit(size_t{64} << 20);
  cpu::clear_buffer_cache();
  const void* first = nullptr;
  size_t active = 0;
  {
    Array a = full({1 << 20}, 1.0f);  // 4 MiB
    first = a.raw_data();
    active = cpu::active_bytes();
  }
  EXPECT_GE(cpu::cached_bytes(), size_t{4} << 20);
  EXPECT_LT(cpu::active_bytes(), active - (size_t{3} << 20));  // cached bytes are not active
  {
    // Same size class: the cached buffer comes back, with the new op's values in it.
    Array b = add(full({1 << 20}, 2.0f), Array(1.0f));
    EXPECT_EQ(max(b).item<float>(), 3.0f);
    EXPECT_EQ(min(b).item<float>(), 3.0f);
    Array c = full({(1 << 20) - 5}, 7.0f);
    EXPECT_TRUE(b.raw_data() == first || c.raw_data() == first);
  }
  cpu::clear_buffer_cache();
  EXPECT_EQ(cpu::cached_bytes(), 0u);
}

TEST(Allocator, LimitBoundsTheCacheAndZeroDisablesIt) {
  CacheLimit limit(size_t{6} << 20);
  cpu::clear_buffer_cache();
  // Large zeros come from fresh pages, not the cache; full() takes cached buffers.
  { Array a = full({1 << 20}, 1.0f), b = full({1 << 20}, 1.0f), c = full({1 << 20}, 1.0f); }
  EXPECT_LE(cpu::cached_bytes(), size_t{6} << 20);
  EXPECT_GE(cpu::cached_bytes(), size_t{4} << 20);
  cpu::set_buffer_cache_limit(0);
  EXPECT_EQ(cpu::cached_bytes(), 0u);
  { Array a = full({1 << 20}, 1.0f); }
  EXPECT_EQ(cpu::cached_bytes(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Allocator, ZerosOfAnySizeAreZero) {
  CacheLimit limit(size_t{64} << 20);
  for (int n : {1000, 300000, 3 << 20}) {  // below and above the cache size, and zero pages
    { Array dirty = full({n}, 5.0f); }     // leaves a dirty buffer of the size in the cache
    Array z = zeros({n});
    EXPECT_EQ(max(abs(z)).item<float>(), 0.0f) << n;
  }
}

TEST(Allocator, LargeZerosTakeMemoryOnlyWhereWritten) {
  const size_t active = cpu::active_bytes();
  const size_t resident = resident_bytes();
  Array z = zeros({64 << 20}, uint8);
  EXPECT_GE(cpu::active_bytes() - active, size_t{64} << 20);  // counted as live
  const size_t now = resident_bytes();
  EXPECT_LT(now > resident ? now - resident : 0, size_t{16} << 20);  // no page touched
  // The pages are writable once touched (donated to slice_update).
  z = slice_update(std::move(z), Array({7}, {1}, uint8), {(64 << 20) - 1}, {64 << 20});
  EXPECT_EQ(z[{(64 << 20) - 1}].item<int>(), 7);
  EXPECT_EQ(z[{12345}].item<int>(), 0);
}

TEST(AllocatorDeathTest, UseOfACachedBufferIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CacheLimit limit(size_t{64} << 20);
  EXPECT_DEATH(
      {
        const float* p = nullptr;
        {
          Array a = full({1 << 18}, 1.0f);
          p = a.data<float>();
        }
        volatile float v = p[100];
        (void)v;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace tensor
