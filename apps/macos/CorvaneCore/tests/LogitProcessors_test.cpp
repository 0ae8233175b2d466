#include "CorvaneCore/Generation/LogitProcessors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;

std::vector<float> values(const Array& a) {
  return tensor::astype(a, tensor::float32).to_vector<float>();
}
std::vector<int32_t> ints(const Array& a) {
  return a.to_vector<int32_t>();
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-5) << "at " << i;
}

TEST(TokenRing, FillAndAppend) {
  TokenRing ring(4);
  EXPECT_EQ(ring.count, 0);
  EXPECT_EQ(ring.recentTokens().size(), 0);

  ring.fill(Array({1, 2, 3, 4, 5, 6}, {1, 6}));
  EXPECT_EQ(ring.count, 4);
  EXPECT_EQ(ring.writeIndex, 0);
  EXPECT_EQ(ints(ring.recentTokens()), (std::vector<int32_t>{3, 4, 5, 6}));
  ring.append(Array({9}));
  EXPECT_EQ(ring.count, 4);
  EXPECT_EQ(ring.writeIndex, 1);
  EXPECT_EQ(ints(ring.buffer), (std::vector<int32_t>{9, 4, 5, 6}));  // the oldest replaced

  ring.fill(Array({7, 8}));  // previous contents discarded
  EXPECT_EQ(ring.count, 2);
  EXPECT_EQ(ring.writeIndex, 2);
  EXPECT_EQ(ints(ring.buffer), (std::vector<int32_t>{7, 8, 0, 0}));
  EXPECT_EQ(ints(ring.recentTokens()), (std::vector<int32_t>{7, 8}));
  ring.append(Array(int64_t{5}));
  ring.append(Array(6u));
  ring.append(Array(1));  // wraps
  EXPECT_EQ(ring.count, 4);
  EXPECT_EQ(ring.writeIndex, 1);
  EXPECT_EQ(ints(ring.recentTokens()), (std::vector<int32_t>{1, 8, 5, 6}));

  TokenRing exact(3);
  exact.fill(Array({1, 2, 3}));
  EXPECT_EQ(exact.count, 3);
  EXPECT_EQ(exact.writeIndex, 0);
  EXPECT_EQ(exact.buffer.size(), 3);
  EXPECT_THROW(TokenRing(0), std::invalid_argument);
}

// Two identical rows: every row is penalised with the same window. Window {0, 1, 0, 0}.
Array twoRows() {
  return Array({2.4f, -1.0f, 0.5f, 3.0f, 2.4f, -1.0f, 0.5f, 3.0f}, {2, 4});
}
const Array window = Array({0, 1, 0, 0});

TEST(PenaltyContexts, HandComputedRows) {
  RepetitionContext repetition(20, 1.2f);
  repetition.loadPrompt(window);
  // 2.4 / 1.2 = 2.0, -1.0 * 1.2 = -1.2; token 0 seen three times is penalised once.
  expectNear(values(repetition.adjust(twoRows())),
             {2.0f, -1.2f, 0.5f, 3.0f, 2.0f, -1.2f, 0.5f, 3.0f});

  PresencePenaltyContext presence(20, 0.5f);
  presence.loadPrompt(window);
  expectNear(values(presence.adjust(twoRows())),
             {1.9f, -1.5f, 0.5f, 3.0f, 1.9f, -1.5f, 0.5f, 3.0f});

  FrequencyPenaltyContext frequency(20, 0.5f);
  frequency.loadPrompt(window);
  // Token 0 three times: 2.4 - 1.5; token 1 once: -1.0 - 0.5.
  expectNear(values(frequency.adjust(twoRows())),
             {0.9f, -1.5f, 0.5f, 3.0f, 0.9f, -1.5f, 0.5f, 3.0f});

  // An empty window leaves the logits alone.
  RepetitionContext empty(4, 1.2f);
  expectNear(values(empty.adjust(twoRows())), values(twoRows()));
}

TEST(PenaltyProcessor, AppliesRepetitionPresenceFrequencyInOrder) {
  GenerateParameters p{.repetitionPenalty = 2.0f,
                       .repetitionContextSize = 3,
                       .presencePenalty = 0.5f,
                       .frequencyPenalty = 0.25f,
                       .frequencyContextSize = 5};
  auto processor = corvane::processor(p);
  ASSERT_NE(processor, nullptr);
  processor->loadPrompt(Array({3, 0, 0, 1, 2}, {1, 5}));
  // Windows: repetition {0, 1, 2}; presence (20) and frequency (5) {3, 0, 0, 1, 2}.
  // Token 0: 4/2 = 2, -0.5 = 1.5, -2·0.25 = 1.0. Token 1: -2·2 = -4, -0.5 = -4.5, -0.25 = -4.75.
  // Token 2: 1/2 = 0.5, 0.0, -0.25. Token 3: 6 (not in the repetition window), 5.5, 5.25.
  // Token 4: untouched.
  Array logits({4.0f, -2.0f, 1.0f, 6.0f, 7.0f}, {1, 5});
  expectNear(values(processor->adjust(logits)), {1.0f, -4.75f, -0.25f, 5.25f, 7.0f});
  expectNear(values(processor->adjust(logits)),
             {1.0f, -4.75f, -0.25f, 5.25f, 7.0f});  // no state change

  // After sampling token 4 the repetition window becomes {4, 1, 2} (token 0 left it).
  processor->recordSample(Array({4}));
  // Token 0: 4, -0.5 = 3.5, frequency window {4, 0, 0, 1, 2} -> -0.5 = 3.0.
  // Token 3 left the frequency window: 6 - 0.5 = 5.5. Token 4: 7/2 = 3.5, -0.5 = 3.0, -0.25 = 2.75.
  expectNear(values(processor->adjust(logits)), {3.0f, -4.75f, -0.25f, 5.5f, 2.75f});
}

TEST(PenaltyProcessor, MatchesNumpyReferenceOnARandomRow) {
  // Reference from /usr/bin/python3 with numpy 1.24:
  //   rng = np.random.default_rng(0); x = rng.normal(size=8).astype(np.float32)
  //   w = [1, 5, 5, 7, 1, 5]; u = np.unique(w)
  //   v = x[u]; x[u] = np.where(v < 0, v * 1.3, v / 1.3); x[u] -= 0.2
  //   x -= 0.1 * np.bincount(w, minlength=8)
  Array logits({0.12573022f, -0.13210486f, 0.64042264f, 0.10490011f, -0.53566939f, 0.36159506f,
                1.30400002f, 0.94708097f},
               {1, 8});
  GenerateParameters p{
      .repetitionPenalty = 1.3f, .presencePenalty = 0.2f, .frequencyPenalty = 0.1f};
  auto processor = corvane::processor(p);
  processor->loadPrompt(Array({1, 5, 5, 7}));
  processor->recordSample(Array({1}));
  processor->recordSample(Array({5}));
  expectNear(values(processor->adjust(logits)),
             {0.12573022f, -0.57173634f, 0.64042264f, 0.10490011f, -0.53566939f, -0.22184996f,
              1.30400002f, 0.42852387f});
}

TEST(PenaltyProcessor, ContextsOnlyForEffectivePenalties) {
  EXPECT_EQ(processor(GenerateParameters{}), nullptr);
  EXPECT_EQ(processor(GenerateParameters{.repetitionPenalty = 0.0f}), nullptr);
  EXPECT_EQ(processor(GenerateParameters{.repetitionPenalty = -0.0f}), nullptr);
  EXPECT_EQ(processor(GenerateParameters{.repetitionPenalty = 1.1f, .repetitionContextSize = 0}),
            nullptr);
  EXPECT_NE(processor(GenerateParameters{.repetitionPenalty = NAN}), nullptr);

  auto options =
      samplingOptions(GenerateParameters{.presencePenalty = 0.3f, .presenceContextSize = 7});
  EXPECT_FALSE(options.repetition || options.frequency);
  ASSERT_TRUE(options.presence);
  EXPECT_EQ(options.presence->contextSize, 7);
  PenaltyProcessor built(options);
  EXPECT_FALSE(built.repetitionContext || built.frequencyContext);
  ASSERT_TRUE(built.presenceContext);
  EXPECT_EQ(built.presenceContext->ring.capacity, 7);
  EXPECT_FLOAT_EQ(built.presenceContext->presencePenalty, 0.3f);
}

TEST(PenaltyProcessor, RejectsWindowTokensOutsideTheVocabulary) {
  RepetitionContext repetition(4, 1.2f);
  repetition.loadPrompt(Array({9}));
  EXPECT_THROW(repetition.adjust(Array({1.0f, 2.0f}, {1, 2})), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
