#include "CorvaneCore/Generation/Samplers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneCore/Generation/LogitProcessors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;

// `rows` copies of a row of log-probabilities, so one call draws `rows` independent samples.
Array repeatedRow(const std::vector<float>& probabilities, int rows,
                  tensor::Dtype dtype = tensor::float32) {
  std::vector<float> logits;
  for (int r = 0; r < rows; ++r)
    for (float p : probabilities) logits.push_back(std::log(p));
  return tensor::astype(Array(logits, {rows, static_cast<int>(probabilities.size())}), dtype);
}

std::map<int, double> frequencies(const Array& tokens) {
  auto values = tensor::astype(tokens, tensor::int32).to_vector<int32_t>();
  std::map<int, double> out;
  for (int v : values) out[v] += 1.0 / values.size();
  return out;
}

std::set<int> keys(const std::map<int, double>& m) {
  std::set<int> out;
  for (auto& [k, v] : m) out.insert(k);
  return out;
}

TEST(SamplerChoice, FollowsTemperatureAndFilters) {
  struct Case {
    float temperature, topP;
    int topK;
    float minP;
    const char* expected;
  };
  const Case cases[] = {
      {0.0f, 0.5f, 10, 0.2f, "argmax"},       {0.7f, 1.0f, 0, 0.0f, "categorical"},
      {0.7f, 0.0f, -3, -1.0f, "categorical"}, {0.7f, 1.0f, 50, 0.0f, "topp"},
      {0.7f, 0.9f, 0, 0.0f, "topp"},          {0.7f, 1.0f, 0, 0.05f, "topp"},
      {NAN, 1.0f, 0, 0.0f, "categorical"},
  };
  for (const auto& c : cases) {
    ModelSamplingOptions options{
        .temperature = c.temperature, .topP = c.topP, .topK = c.topK, .minP = c.minP};
    auto s = options.makeSampler();
    std::string kind = dynamic_cast<ArgMaxSampler*>(s.get())        ? "argmax"
                       : dynamic_cast<CategoricalSampler*>(s.get()) ? "categorical"
                       : dynamic_cast<TopPSampler*>(s.get())        ? "topp"
                                                                    : "?";
    EXPECT_EQ(kind, c.expected) << c.temperature << " " << c.topP << " " << c.topK << " " << c.minP;
  }
  // Defaults of the generation parameters sample categorically.
  EXPECT_NE(dynamic_cast<CategoricalSampler*>(sampler(GenerateParameters{}).get()), nullptr);
  auto topK = sampler(GenerateParameters{.temperature = 0.7f, .topK = 50});
  auto* top = dynamic_cast<TopPSampler*>(topK.get());
  ASSERT_NE(top, nullptr);
  EXPECT_FALSE(top->topP);
  EXPECT_EQ(top->topK, 50);
  EXPECT_FALSE(top->minP);
}

TEST(TopPSamplerInit, KeepsOnlyEffectiveFilters) {
  TopPSampler a(0.8f, 1.0f, 0, 0.0f);
  EXPECT_FALSE(a.topP || a.topK || a.minP);
  TopPSampler b(0.8f, 0.0f, -1, -0.5f);
  EXPECT_FALSE(b.topP || b.topK || b.minP);
  TopPSampler c(0.8f, 0.9f, 3, 0.1f);
  ASSERT_TRUE(c.topP && c.topK && c.minP);
  EXPECT_FLOAT_EQ(c.topP->item<float>(), 0.9f);
  EXPECT_EQ(*c.topK, 3);
  EXPECT_FLOAT_EQ(c.minP->item<float>(), 0.1f);
  EXPECT_FLOAT_EQ(c.temp.item<float>(), 0.8f);
  EXPECT_TRUE(std::isinf(c.negInf.item<float>()) && c.negInf.item<float>() < 0);
}

TEST(ArgMaxSampler, PicksLargestPerRow) {
  Array logits({1.0f, 3.0f, 2.0f, 5.0f, 0.0f, -1.0f, -4.0f, -2.0f, -3.0f}, {3, 3});
  auto tokens = tensor::astype(ArgMaxSampler().sample(logits), tensor::int32);
  EXPECT_EQ(tokens.shape(), (tensor::Shape{3}));
  EXPECT_EQ(tokens.to_vector<int32_t>(), (std::vector<int32_t>{1, 0, 1}));
}

// Which tokens survive the filters, observed over many draws at temperature 1; the survivors'
// frequencies must follow their renormalised probabilities.
TEST(TopPSampler, KeepsExactlyTheFilteredTokens) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    float topP;
    int topK;
    float minP;
    std::set<int> kept;
  };
  const Case cases[] = {
      // Ascending cumulative mass 0.05, 0.2, 0.5, 1.0; kept where above 0.1.
      {"top-p 0.9", {0.5f, 0.3f, 0.15f, 0.05f}, 0.9f, 0, 0.0f, {0, 1, 2}},
      // Above 0.4 only 0.5 and 1.0: the token that crosses the threshold (0.3) survives.
      {"top-p 0.6", {0.5f, 0.3f, 0.15f, 0.05f}, 0.6f, 0, 0.0f, {0, 1}},
      {"top-p small", {0.5f, 0.3f, 0.15f, 0.05f}, 0.01f, 0, 0.0f, {0}},
      {"unsorted top-p", {0.05f, 0.3f, 0.15f, 0.5f}, 0.6f, 0, 0.0f, {1, 3}},
      // Threshold 0.06: the two 0.05 tokens go.
      {"min-p 0.1", {0.6f, 0.3f, 0.05f, 0.05f}, 1.0f, 0, 0.1f, {0, 1}},
      {"top-k 2", {0.1f, 0.4f, 0.2f, 0.3f}, 1.0f, 2, 0.0f, {1, 3}},
      {"top-k vocabulary", {0.1f, 0.4f, 0.2f, 0.3f}, 1.0f, 4, 0.0f, {0, 1, 2, 3}},
      {"top-k above vocabulary", {0.1f, 0.4f, 0.2f, 0.3f}, 1.0f, 9, 0.0f, {0, 1, 2, 3}},
      // top-p keeps {0, 1, 2}, then top-k 2 keeps {0, 1}.
      {"top-p then top-k", {0.5f, 0.3f, 0.15f, 0.05f}, 0.9f, 2, 0.0f, {0, 1}},
  };
  for (const auto& c : cases) {
    TopPSampler s(1.0f, c.topP, c.topK, c.minP, 42);
    auto f = frequencies(s.sample(repeatedRow(c.probabilities, 4000)));
    EXPECT_EQ(keys(f), c.kept) << c.name;
    double mass = 0;
    for (int k : c.kept) mass += c.probabilities[k];
    for (int k : c.kept)
      EXPECT_NEAR(f[k], c.probabilities[k] / mass, 0.03) << c.name << " token " << k;
  }
}

TEST(TopPSampler, TemperatureAppliesAfterTheFilters) {
  // top-p 0.6 keeps (0.5, 0.3). Temperature 4 applied first would flatten the row to
  // (0.314, 0.277, 0.233, 0.177) and keep three tokens. Among the survivors it gives
  // 0.5^0.25 : 0.3^0.25 -> 0.532 for token 0.
  TopPSampler s(4.0f, 0.6f, 0, 0.0f, 7);
  auto f = frequencies(s.sample(repeatedRow({0.5f, 0.3f, 0.15f, 0.05f}, 4000)));
  EXPECT_EQ(keys(f), (std::set<int>{0, 1}));
  EXPECT_NEAR(f[0], 0.532, 0.03);

  // top-k 2 keeps (0.6, 0.3); temperature 0.5 squares them: 0.36 : 0.09 -> 0.8 : 0.2.
  TopPSampler k(0.5f, 1.0f, 2, 0.0f, 7);
  auto g = frequencies(k.sample(repeatedRow({0.6f, 0.3f, 0.1f}, 4000)));
  EXPECT_EQ(keys(g), (std::set<int>{0, 1}));
  EXPECT_NEAR(g[0], 0.8, 0.03);
}

TEST(TopPSampler, AcceptsBFloat16Logits) {
  TopPSampler s(1.0f, 0.6f, 0, 0.0f, 3);
  auto tokens = s.sample(repeatedRow({0.5f, 0.3f, 0.15f, 0.05f}, 1000, tensor::bfloat16));
  EXPECT_EQ(tokens.shape(), (tensor::Shape{1000}));
  EXPECT_EQ(keys(frequencies(tokens)), (std::set<int>{0, 1}));
}

TEST(CategoricalSampler, FollowsTemperatureScaledSoftmax) {
  // Logits log(0.6), log(0.4) at temperature 2: probabilities ∝ sqrt -> 0.5505 : 0.4495.
  CategoricalSampler s(2.0f, 11);
  auto f = frequencies(s.sample(repeatedRow({0.6f, 0.4f}, 8000)));
  EXPECT_NEAR(f[0], std::sqrt(0.6) / (std::sqrt(0.6) + std::sqrt(0.4)), 0.02);
}

std::vector<std::vector<int32_t>> drawSequence(const LogitSampler& s, int steps) {
  std::vector<std::vector<int32_t>> out;
  Array logits = repeatedRow({0.25f, 0.25f, 0.25f, 0.25f}, 64);
  for (int i = 0; i < steps; ++i)
    out.push_back(tensor::astype(s.sample(logits), tensor::int32).to_vector<int32_t>());
  return out;
}

TEST(Samplers, SeedReproducesTheWholeSequence) {
  TopPSampler a(1.0f, 0.99f, 3, 0.0f, 123), b(1.0f, 0.99f, 3, 0.0f, 123),
      other(1.0f, 0.99f, 3, 0.0f, 124);
  auto first = drawSequence(a, 4);
  EXPECT_EQ(first, drawSequence(b, 4));
  EXPECT_NE(first, drawSequence(other, 4));
  EXPECT_NE(first[0], first[1]);  // each call advances the state

  CategoricalSampler c(1.0f, 5), d(1.0f, 5);
  EXPECT_EQ(drawSequence(c, 3), drawSequence(d, 3));
  CategoricalSampler unseeded1(1.0f), unseeded2(1.0f);
  EXPECT_NE(drawSequence(unseeded1, 1), drawSequence(unseeded2, 1));

  // Copies share one random state: a copy continues the original's stream.
  TopPSampler e(1.0f, 0.99f, 3, 0.0f, 123);
  TopPSampler copy = e;
  auto step0 = drawSequence(e, 1);
  auto step1 = drawSequence(copy, 1);
  EXPECT_EQ(step0[0], first[0]);
  EXPECT_EQ(step1[0], first[1]);
}

// An unseeded sampler draws from the state its caller installs, so a request's seed drives it;
// a seeded one keeps its own stream inside such a scope.
TEST(Samplers, UnseededSamplersDrawFromTheCurrentRandomState) {
  CategoricalSampler unseeded(1.0f);
  TopPSampler filtered(1.0f, 0.99f, 3, 0.0f);
  EXPECT_FALSE(unseeded.randomState);
  auto within = [](std::uint64_t seed, const LogitSampler& s) {
    RandomState state(seed);
    return tensor::random::with_random_state(state, [&] { return drawSequence(s, 3); });
  };
  for (const LogitSampler* s :
       {static_cast<const LogitSampler*>(&unseeded), static_cast<const LogitSampler*>(&filtered)}) {
    const auto first = within(8, *s);
    EXPECT_EQ(within(8, *s), first);
    EXPECT_NE(within(9, *s), first);
    EXPECT_NE(first[0], first[1]);
  }
  // The draws are those of the categorical draw with the state's keys in order.
  RandomState keys(8);
  keys.next();  // the first step's
  Array logits = repeatedRow({0.25f, 0.25f, 0.25f, 0.25f}, 64);
  Array second = tensor::random::categorical(logits, -1, keys.next());
  EXPECT_EQ(within(8, unseeded)[1], tensor::astype(second, tensor::int32).to_vector<int32_t>());

  CategoricalSampler seeded(1.0f, 5), same(1.0f, 5);
  EXPECT_EQ(within(8, seeded), drawSequence(same, 3));
}

}  // namespace
}  // namespace corvane
