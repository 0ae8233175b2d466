#include "CorvaneCore/KVCache/QuantizedKVCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/Tensor.h"

namespace fs = std::filesystem;

namespace corvane {
namespace {

using tensor::Array;
using tensor::Shape;

std::vector<float> floats(const Array& a) {
  const auto c = tensor::contiguous(tensor::astype(a, tensor::Dtype::Float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

std::vector<float> readFloats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v(fs::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(v.data()),
          static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

void writeFloats(const fs::path& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()),
             static_cast<std::streamsize>(v.size() * sizeof(float)));
}

void expectClose(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double error = std::abs(double(got[i]) - want[i]);
    if (error > worst) worst = error, at = i;
  }
  EXPECT_LT(worst, tolerance) << "at " << at << ": " << got[at] << " vs " << want[at];
}

// Deterministic, irregular values with varying group ranges and signs.
std::vector<float> pattern(int n, double phase) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<float>(std::sin(i * 0.731 + phase) * (1.0 + 0.5 * std::cos(i * 0.113)) +
                              0.3 * std::sin(i * 12.9898 + phase));
  return v;
}

Array dequantized(const QuantizedTriple& t, const QuantizedKVCache& c) {
  return tensor::dequantize(t.weights, t.scales, t.biases, c.groupSize(), c.bits());
}

Array tokens(const Array& a, int start, int stop) {
  return tensor::slice(a, {0, 0, start}, {a.shape(0), a.shape(1), stop});
}

// Keys and values of 8 positions (2 key/value heads, head dimension 64) and 3 queries on 4 heads
// checked against numpy/torch (data/quantized_cache_reference.py): the cache's contents must be
// the affine round trip of what it was given, and attention through the dispatcher must equal
// attention over those dequantized keys and values.
TEST(QuantizedKVCache, ContentsAndAttentionMatchTheReference) {
  const fs::path dir = fs::temp_directory_path() / ("corvane-qkv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto k = pattern(2 * 8 * 64, 0.0), v = pattern(2 * 8 * 64, 1.7),
             q = pattern(4 * 3 * 64, 2.9);
  writeFloats(dir / "keys.f32", k);
  writeFloats(dir / "values.f32", v);
  writeFloats(dir / "queries.f32", q);
  const Array keys(k, Shape{1, 2, 8, 64}), values(v, Shape{1, 2, 8, 64}),
      queries(q, Shape{1, 4, 3, 64});

  struct Case {
    int bits, requestedGroup, group;
  };
  for (const Case& c : std::vector<Case>{{4, 64, 64}, {8, 0, 32}, {3, 100, 64}, {2, 32, 32}}) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, group " << c.requestedGroup);
    const std::string command = std::string(KESTRO_PYTHON) + " " + KESTRO_TEST_DATA_DIR +
                                "/quantized_cache_reference.py " + dir.string() + " " +
                                std::to_string(c.bits) + " " + std::to_string(c.group);
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto wantKeys = readFloats(dir / "deq_keys.f32");
    const auto wantValues = readFloats(dir / "deq_values.f32");

    QuantizedKVCache cache(c.requestedGroup, c.bits);
    cache.updateQuantized(tokens(keys, 0, 5), tokens(values, 0, 5));
    const Array out = attentionWithCacheUpdate(queries, tokens(keys, 5, 8), tokens(values, 5, 8),
                                               &cache, 0.125f, AttentionMaskMode::causal());
    EXPECT_EQ(out.shape(), (Shape{1, 4, 3, 64}));
    expectClose(floats(out), readFloats(dir / "attention.f32"), 1e-4);
    EXPECT_EQ(cache.groupSize(), c.group);
    EXPECT_EQ(cache.offset(), 8);

    const auto state = cache.getQuantizedState();
    ASSERT_TRUE(state);
    expectClose(floats(dequantized(state->first, cache)), wantKeys, 1e-5);
    expectClose(floats(dequantized(state->second, cache)), wantValues, 1e-5);
    const auto plain = cache.toUnquantized();
    EXPECT_EQ(plain->offset(), 8);
    expectClose(floats(plain->state()[0]), wantKeys, 1e-5);

    // Converting a full-precision cache that holds the same positions gives the same contents.
    KVCacheSimple simple;
    simple.update(keys, values);
    const auto converted = simple.toQuantized(c.requestedGroup, c.bits);
    EXPECT_EQ(converted->offset(), 8);
    EXPECT_EQ(converted->groupSize(), c.group);
    const auto convertedState = converted->getQuantizedState();
    ASSERT_TRUE(convertedState);
    expectClose(floats(dequantized(convertedState->second, *converted)), wantValues, 1e-5);
    EXPECT_EQ(simple.offset(), 8);
  }
  fs::remove_all(dir);
}

TEST(QuantizedKVCache, GrowsInBlocksOf256Tokens) {
  QuantizedKVCache cache(64, 8);
  auto append = [&](int n) {
    return cache.updateQuantized(tensor::ones({1, 2, n, 128}), tensor::ones({1, 2, n, 128}));
  };
  auto [k, v] = append(5);
  EXPECT_EQ(cache.capacity(), 256);
  EXPECT_EQ(cache.innerState()[0].shape(), (Shape{1, 2, 256, 32}));
  EXPECT_EQ(cache.innerState()[1].shape(), (Shape{1, 2, 256, 2}));
  EXPECT_EQ(cache.innerState()[2].shape(), (Shape{1, 2, 256, 2}));
  EXPECT_EQ(k.weights.shape(), (Shape{1, 2, 5, 32}));
  EXPECT_EQ(v.biases->shape(), (Shape{1, 2, 5, 2}));
  append(300);  // cut to 5, then two more blocks
  EXPECT_EQ(cache.capacity(), 517);
  EXPECT_EQ(cache.offset(), 305);

  QuantizedKVCache full(64, 8);
  full.updateQuantized(tensor::ones({1, 1, 256, 64}), tensor::ones({1, 1, 256, 64}));
  full.updateQuantized(tensor::ones({1, 1, 1, 64}), tensor::ones({1, 1, 1, 64}));
  EXPECT_EQ(full.capacity(), 512);
}

TEST(QuantizedKVCache, GroupSizeIsChosenOnTheFirstAppend) {
  struct Case {
    int dk, dv, requested, chosen;
  };
  for (const Case& c : std::vector<Case>{{96, 96, 64, 32},
                                         {128, 64, 64, 64},
                                         {128, 128, 100, 128},
                                         {128, 128, 96, 64},
                                         {128, 128, 0, 32}}) {
    QuantizedKVCache cache(c.requested, 4);
    cache.updateQuantized(tensor::zeros({1, 1, 2, c.dk}), tensor::zeros({1, 1, 2, c.dv}));
    EXPECT_EQ(cache.groupSize(), c.chosen) << c.dk << "/" << c.dv << " " << c.requested;
  }
  QuantizedKVCache odd(64, 4);
  try {
    odd.updateQuantized(tensor::zeros({1, 1, 2, 80}), tensor::zeros({1, 1, 2, 80}));
    FAIL() << "head dimension 80 accepted";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "(32, 64, 128). Requested group size: 64. Key head dim: 80. Value head dim: 80."),
              std::string::npos);
  }
  EXPECT_EQ(odd.offset(), 0);  // refused before anything changed

  KVCacheSimple simple;
  simple.update(tensor::zeros({1, 1, 3, 80}), tensor::zeros({1, 1, 3, 80}));
  try {
    simple.toQuantized(64, 4);
    FAIL() << "head dimension 80 converted";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message,
              "KV cache quantization requires head dimensions divisible by one of the supported "
              "group sizes (32, 64, 128). Requested group size: 64. Key head dim: 80. Value head "
              "dim: 80.");
  }
  const auto empty = KVCacheSimple().toQuantized(100, 4);
  EXPECT_EQ(empty->groupSize(), 100);
  EXPECT_FALSE(empty->getQuantizedState());
}

TEST(QuantizedKVCache, StateMetaStateTrimAndCopy) {
  QuantizedKVCache cache(64, 8);
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"256", "0", "64", "8"}));
  EXPECT_TRUE(cache.state().empty());
  EXPECT_EQ(cacheCapabilities(cache).rawValue(), 13);
  EXPECT_THROW(cache.update(tensor::zeros({1, 1, 1, 64}), tensor::zeros({1, 1, 1, 64})),
               std::logic_error);
  EXPECT_THROW(cache.setState(std::vector<Array>(5, tensor::zeros({1}))), std::logic_error);
  EXPECT_THROW(cache.setMetaState({"1", "2", "3"}), std::logic_error);
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"1", "x", "2", "3"}, {"1", "2", "3.5", "3"}, {"1", "2", "3", ""}, {"1", "+", "2", "3"}})
    EXPECT_THROW(cache.setMetaState(bad), std::logic_error) << bad[1] << bad[2] << bad[3];

  QuantizedKVCache restored(64, 8);
  restored.setMetaState({"999", "+12", "32", "4"});
  EXPECT_EQ(restored.offset(), 12);
  EXPECT_EQ(restored.groupSize(), 32);
  EXPECT_EQ(restored.bits(), 4);
  EXPECT_EQ(restored.metaState()[0], "256");

  const Array first(pattern(64 * 5, 0.4), Shape{1, 1, 5, 64});
  cache.updateQuantized(first, first);
  EXPECT_EQ(cache.state().size(), 6u);
  EXPECT_EQ(cache.state()[0].shape(), (Shape{1, 1, 5, 16}));
  EXPECT_EQ(cache.trim(10), 5);
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(cache.capacity(), 256);
  const Array second(pattern(64 * 3, 2.2), Shape{1, 1, 3, 64});
  auto [k, v] = cache.updateQuantized(second, second);
  EXPECT_EQ(cache.capacity(), 256);  // written from token 0 into the kept buffers
  expectClose(floats(dequantized(k, cache)), floats(second), 0.02);

  auto copied = std::static_pointer_cast<QuantizedKVCache>(cache.copy());
  EXPECT_EQ(copied->capacity(), 3);
  EXPECT_EQ(copied->metaState(), cache.metaState());
  cache.updateQuantized(first, first);
  EXPECT_EQ(copied->offset(), 3);
  expectClose(floats(dequantized(copied->getQuantizedState()->first, *copied)),
              floats(dequantized(k, cache)), 1e-7);
}

}  // namespace
}  // namespace corvane
