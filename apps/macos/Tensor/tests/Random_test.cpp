#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "Tensor/Tensor.h"

namespace tensor {
namespace {

double mean_of(const Array& a) { return mean(astype(a, float64)).item<double>(); }
double std_of(const Array& a) { return std(astype(a, float64)).item<double>(); }

TEST(Random, KeysAndSplits) {
  Array k = random::key(0x0000000500000007ull);
  EXPECT_EQ(k.dtype(), uint32);
  EXPECT_EQ(k.to_vector<uint32_t>(), (std::vector<uint32_t>{5, 7}));
  auto [k1, k2] = random::split(k);
  EXPECT_EQ(k1.shape(), Shape{2});
  EXPECT_FALSE(array_equal(k1, k2));
  Array many = random::split(k, 5);
  EXPECT_EQ(many.shape(), (Shape{5, 2}));
  // split(key) gives the first two of split(key, n).
  EXPECT_TRUE(array_equal(k1, many[0]));
  EXPECT_TRUE(array_equal(k2, many[1]));
  EXPECT_THROW(random::split(Array({1, 2})), std::invalid_argument);  // int32, not uint32
  EXPECT_THROW(random::uniform({2}, float32, Array({1u, 2u, 3u}, {3})), std::invalid_argument);
}

TEST(Random, SameKeySameValues) {
  Array k = random::key(42);
  EXPECT_TRUE(array_equal(random::uniform({100}, float32, k), random::uniform({100}, float32, k)));
  EXPECT_TRUE(array_equal(random::normal({7}, float32, 0, 1, k), random::normal({7}, float32, 0, 1, k)));
  EXPECT_FALSE(array_equal(random::uniform({100}, float32, k),
                           random::uniform({100}, float32, random::key(43))));
  random::seed(7);
  Array a = random::uniform({10});
  Array b = random::uniform({10});
  EXPECT_FALSE(array_equal(a, b));  // each draw advances the global state
  random::seed(7);
  EXPECT_TRUE(array_equal(a, random::uniform({10})));
}

// Shared scalar bounds take the pool path; per-element bounds the general one. Both give the
// same value for every element of a key's stream, in every floating dtype.
TEST(Random, SharedBoundsGiveTheValuesOfPerElementBounds) {
  Array k = random::key(11);
  const Shape shape{70001};  // odd: the last counter's second word is unused
  for (Dtype t : {float32, float16, bfloat16, float64}) {
    SCOPED_TRACE(dtype_name(t));
    Array fast = random::uniform(Array(-0.25f), Array(0.75f), shape, t, k);
    Array general = random::uniform(full(shape, -0.25f), full(shape, 0.75f), shape, t, k);
    EXPECT_TRUE(array_equal(fast, general));
    EXPECT_LT(max(fast).item<float>(), 0.75f);
  }
}

// Large draws in children started with TENSOR_NUM_THREADS at 1, 2 and 8 (the pool's size is
// fixed per process); each child prints a digest of its values.
TEST(Random, ValuesDoNotDependOnTheThreadCount) {
  if (std::getenv("TENSOR_RANDOM_DIGEST")) {
    Array k = random::key(5);
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const Array& a) {
      const auto* p = static_cast<const unsigned char*>(a.raw_data());
      for (size_t i = 0; i < a.nbytes(); ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(random::uniform(Array(-1.0f), Array(1.0f), {300001}, float32, k));
    mix(random::normal({200000}, float32, 0.0f, 1.0f, k));
    mix(random::normal({100000}, float16, 0.0f, 1.0f, k));
    std::printf("digest=%llu threads=%d\n", static_cast<unsigned long long>(h), cpu_thread_count());
    return;
  }
  std::vector<std::string> digests;
  for (int threads : {1, 2, 8}) {
    const std::string cmd = "TENSOR_RANDOM_DIGEST=1 TENSOR_NUM_THREADS=" + std::to_string(threads) +
                            " /proc/" + std::to_string(::getpid()) + "/exe" +
                            " --gtest_filter=Random.ValuesDoNotDependOnTheThreadCount 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    const size_t at = out.find("digest=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("threads=" + std::to_string(threads)), std::string::npos) << out;
    digests.push_back(out.substr(at, out.find(' ', at) - at));
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[0], digests[2]);
}

TEST(Random, UniformBoundsAndMoments) {
  Array k = random::key(1);
  Array u = random::uniform(Array(-2.0f), Array(3.0f), {20000}, float32, k);
  EXPECT_GE(min(u).item<float>(), -2.0f);
  EXPECT_LT(max(u).item<float>(), 3.0f);
  EXPECT_NEAR(mean_of(u), 0.5, 0.05);
  EXPECT_NEAR(std_of(u), 5.0 / std::sqrt(12.0), 0.03);
  // Per-element bounds broadcast into the shape; half types never reach `high`.
  Array lo = Array({0.0f, 10.0f}), hi = Array({1.0f, 11.0f});
  Array v = random::uniform(lo, hi, {1000, 2}, float32, k);
  Array col1 = v[{Slice(), 1}];
  EXPECT_GE(min(col1).item<float>(), 10.0f);
  EXPECT_LT(max(col1).item<float>(), 11.0f);
  Array h = random::uniform(Array(0.0f), Array(1.0f), {5000}, float16, k);
  EXPECT_EQ(h.dtype(), float16);
  EXPECT_LT(max(h).item<float>(), 1.0f);
  EXPECT_THROW(random::uniform({2}, int32), std::invalid_argument);
  EXPECT_THROW(random::uniform(Array({0.0f, 1.0f, 2.0f}), Array(1.0f), {2}), std::invalid_argument);
}

TEST(Random, NormalAndFriends) {
  Array k = random::key(3);
  Array n = random::normal({20000}, float32, 1.5f, 2.0f, k);
  EXPECT_NEAR(mean_of(n), 1.5, 0.06);
  EXPECT_NEAR(std_of(n), 2.0, 0.05);
  EXPECT_FALSE(any(isinf(n)).item<bool>());
  Array t = random::truncated_normal(Array(-1.0f), Array(0.5f), {5000}, float32, k);
  EXPECT_GE(min(t).item<float>(), -1.0f);
  EXPECT_LE(max(t).item<float>(), 0.5f);
  Array g = random::gumbel({20000}, float32, k);
  EXPECT_NEAR(mean_of(g), 0.5772156649, 0.05);  // Euler–Mascheroni constant
  Array l = random::laplace({20000}, float32, 0.0f, 1.0f, k);
  EXPECT_NEAR(std_of(l), std::sqrt(2.0), 0.06);
}

TEST(Random, IntegersBernoulliCategoricalPermutation) {
  Array k = random::key(9);
  Array r = random::randint(Array(-3), Array(4), {10000}, int32, k);
  EXPECT_EQ(r.dtype(), int32);
  EXPECT_EQ(min(r).item<int>(), -3);
  EXPECT_EQ(max(r).item<int>(), 3);
  EXPECT_THROW(random::randint(Array(0), Array(2), {2}, float32), std::invalid_argument);

  Array b = random::bernoulli(Array(0.3f), {20000}, k);
  EXPECT_EQ(b.dtype(), bool_);
  EXPECT_NEAR(mean_of(b), 0.3, 0.02);
  EXPECT_TRUE(all(random::bernoulli(Array(1.0f), {1000}, k)).item<bool>());
  EXPECT_FALSE(any(random::bernoulli(Array(0.0f), {1000}, k)).item<bool>());
  EXPECT_EQ(random::bernoulli(Array({0.1f, 0.9f}), k).shape(), Shape{2});
  EXPECT_THROW(random::bernoulli(Array(1), Shape{2}), std::invalid_argument);

  Array logits = log(Array({0.1f, 0.6f, 0.3f}));
  Array c = random::categorical(logits, -1, 20000, k);
  EXPECT_EQ(c.dtype(), uint32);
  EXPECT_EQ(c.shape(), Shape{20000});
  EXPECT_NEAR(mean_of(equal(c, 1u)), 0.6, 0.02);
  EXPECT_NEAR(mean_of(equal(c, 2u)), 0.3, 0.02);
  Array batch = Array({0.0f, 100.0f, 0.0f, 100.0f, 0.0f, 0.0f}, {2, 3});
  EXPECT_EQ(random::categorical(batch, 1, k).to_vector<uint32_t>(), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(random::categorical(batch, 1, Shape{4, 2}, k).shape(), (Shape{4, 2}));
  EXPECT_THROW(random::categorical(batch, 1, Shape{3}, k), std::invalid_argument);

  auto p = random::permutation(50, k).to_vector<int>();
  std::vector<int> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_NE(p, sorted);
}

// A seeded state walks the split chain of its key: next() returns the second half of each split
// and keeps the first; concurrent callers each get a distinct key of that chain.
TEST(RandomState, SeededStreamsFollowTheSplitChainAcrossThreads) {
  random::RandomState a(7), b(7);
  Array state = random::key(7);
  for (int i = 0; i < 3; ++i) {
    auto [next_state, k] = random::split(state);
    state = next_state;
    const auto got = a.next().to_vector<uint32_t>();
    EXPECT_EQ(got, k.to_vector<uint32_t>());
    EXPECT_EQ(b.next().to_vector<uint32_t>(), got);
  }
  random::RandomState fresh1, fresh2;
  EXPECT_NE(fresh1.next().to_vector<uint32_t>(), fresh2.next().to_vector<uint32_t>());

  random::RandomState shared(11);
  std::vector<std::vector<uint32_t>> keys(4 * 25);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) keys[static_cast<size_t>(t * 25 + i)] = shared.next().to_vector<uint32_t>();
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::vector<uint32_t>> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), keys.size());
  random::RandomState serial(11);
  std::set<std::vector<uint32_t>> chain;
  for (size_t i = 0; i < keys.size(); ++i) chain.insert(serial.next().to_vector<uint32_t>());
  EXPECT_EQ(distinct, chain);
}

// Draws without a key inside with_random_state take the state's keys in order, whatever the
// kind of draw, and leave the global generator where it was.
TEST(RandomState, ScopedStateFeedsUnkeyedDrawsAndLeavesTheGlobalOneAlone) {
  using random::RandomState;
  auto bits_of = [](const Array& a) { return a.to_vector<uint32_t>(); };
  random::seed(21);
  const auto global_first = bits_of(random::bits({6}));
  random::seed(21);

  RandomState state(5), expected(5);
  Array logits = log(Array({0.2f, 0.3f, 0.5f}));
  struct Drawn {
    Array u, n, c, d;
  };
  Drawn got = random::with_random_state(state, [&] {
    EXPECT_EQ(random::current_random_state(), &state);
    return Drawn{random::uniform({8}), random::normal({8}, float16),
                 random::categorical(broadcast_to(logits, {50, 3})),
                 random::deferred_normal({4, 4})};
  });
  EXPECT_EQ(random::current_random_state(), nullptr);
  EXPECT_TRUE(array_equal(got.u, random::uniform({8}, float32, expected.next())));
  EXPECT_TRUE(array_equal(got.n, random::normal({8}, float16, 0.0f, 1.0f, expected.next())));
  EXPECT_TRUE(
      array_equal(got.c, random::categorical(broadcast_to(logits, {50, 3}), -1, expected.next())));
  // A deferred draw takes its key when it is made, not when it is read.
  Array later_key = expected.next();
  EXPECT_TRUE(array_equal(got.d, random::normal({4, 4}, float32, 0.0f, 1.0f, later_key)));
  // The global generator saw none of it.
  EXPECT_EQ(bits_of(random::bits({6})), global_first);
}

TEST(RandomState, ScopesNestRestoreOnThrowAndStayOnTheirThread) {
  using random::RandomState;
  auto bits_of = [](const Array& a) { return a.to_vector<uint32_t>(); };
  RandomState outer(1), inner(2), outer_ref(1), inner_ref(2);
  random::with_random_state(outer, [&] {
    EXPECT_EQ(bits_of(random::bits({2})), bits_of(random::bits({2}, outer_ref.next())));
    random::with_random_state(inner, [&] {
      EXPECT_EQ(random::current_random_state(), &inner);
      EXPECT_EQ(bits_of(random::bits({2})), bits_of(random::bits({2}, inner_ref.next())));
    });
    // Back on the outer state, which the inner scope did not advance.
    EXPECT_EQ(random::current_random_state(), &outer);
    EXPECT_EQ(bits_of(random::bits({2})), bits_of(random::bits({2}, outer_ref.next())));
    // An exception leaves through the scope and the outer state is current again.
    EXPECT_THROW(random::with_random_state(inner, [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_EQ(random::current_random_state(), &outer);

    // Another thread draws from the global generator meanwhile, not from this state.
    RandomState* seen = &outer;
    std::thread other([&] {
      seen = random::current_random_state();
      random::bits({64});
    });
    other.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(bits_of(random::next_key()), bits_of(outer_ref.next()));
  });
  EXPECT_EQ(random::current_random_state(), nullptr);
  // The value of the body comes back.
  EXPECT_EQ(random::with_random_state(outer, [] { return 7; }), 7);
}

}  // namespace
}  // namespace tensor
