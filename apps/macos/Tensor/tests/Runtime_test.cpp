#include <gtest/gtest.h>

#include "Tensor/Tensor.h"

namespace tensor {
namespace {

TEST(Runtime, MemoryCountersFollowLiveArrays) {
  size_t base = get_active_memory();
  reset_peak_memory();
  {
    Array big = zeros({1 << 20}, float32);  // 4 MiB
    EXPECT_GE(get_active_memory(), base + (4u << 20));
    EXPECT_GE(get_peak_memory(), base + (4u << 20));
  }
  EXPECT_LT(get_active_memory(), base + (4u << 20));
  EXPECT_GE(get_peak_memory(), base + (4u << 20));
  reset_peak_memory();
  EXPECT_LT(get_peak_memory(), base + (4u << 20));
  // Views add nothing.
  Array a = zeros({1 << 18});
  size_t before = get_active_memory();
  Array v = transpose(reshape(a, {512, 512}));
  EXPECT_EQ(get_active_memory(), before);
}

TEST(Runtime, LimitsReadBackAndDeviceIsCpu) {
  size_t old = set_cache_limit(123);
  EXPECT_EQ(get_cache_limit(), 123u);
  EXPECT_EQ(set_cache_limit(old), 123u);
  size_t mem = get_memory_limit();
  EXPECT_GT(mem, 0u);
  set_memory_limit(1 << 30);
  EXPECT_EQ(get_memory_limit(), 1u << 30);
  set_memory_limit(mem);
  EXPECT_EQ(get_cache_memory(), 0u);
  clear_cache();
  EXPECT_EQ(default_device(), Device::cpu());
  set_default_device(Device::gpu());
  EXPECT_EQ(default_device(), Device::cpu());
  EXPECT_TRUE(is_available(Device::cpu()));
  EXPECT_FALSE(is_available(Device::gpu()));
  EXPECT_GE(cpu_thread_count(), 1);
}

TEST(Runtime, EvalAndCompileAreTransparent) {
  Array a = Array({1.0f, 2.0f});
  Array b = a * 2.0f;
  eval(a, b);
  async_eval(std::vector<Array>{a, b});
  auto f = compile([](const Array& x) { return exp(x) + 1.0f; });
  EXPECT_TRUE(array_equal(f(a), exp(a) + 1.0f));
}

}  // namespace
}  // namespace tensor
