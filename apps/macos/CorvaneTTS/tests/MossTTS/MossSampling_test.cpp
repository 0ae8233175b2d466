#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/MossTTS/MossSampling.h"
#include "CorvaneTTS/tests/MossTTS/MossTTSTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;

constexpr float kMossInf = std::numeric_limits<float>::infinity();

Array mossRow(const std::vector<float>& v) { return Array(v, {1, static_cast<int>(v.size())}); }
Array mossIDs(const std::vector<int>& v, tensor::Shape shape) { return Array(v, std::move(shape), Dtype::Int32); }
std::vector<float> mossFloats(const Array& a) { return tensor::astype(tensor::flatten(a), Dtype::Float32).to_vector<float>(); }

TEST(MossSampling, RepetitionPenalties) {
  const Array logits = mossRow({3.0f, -3.0f, 0.0f, 1.0f, 2.0f, 3.0f});
  const auto plain = [&](std::optional<Array> h, float p) { return mossFloats(mossApplyRepetitionPenalty(logits, h, p)); };
  const auto delayed = [&](std::optional<Array> h, float p) {
    return mossFloats(mossTTSApplyRepetitionPenaltyDelayPattern(logits, h, p));
  };
  const std::vector<float> same = mossFloats(logits);
  for (const auto& f : {std::function(plain), std::function(delayed)}) {
    EXPECT_EQ(f(mossIDs({0, 1}, {2}), 1.0f), same);
    EXPECT_EQ(f(std::nullopt, 2.0f), same);
    EXPECT_EQ(f(mossIDs({}, {0}), 2.0f), same);
    // Ids outside the vocabulary change nothing; each id is penalised once.
    EXPECT_EQ(f(mossIDs({6, -1, 100}, {3}), 2.0f), same);
    EXPECT_EQ(f(mossIDs({5, 5, 1, 2}, {1, 4}), 2.0f), (std::vector<float>{3.0f, -6.0f, 0.0f, 1.0f, 2.0f, 1.5f}));
  }
  // Rank 3: channel c only by the ids of history channel c.
  const Array three = tensor::reshape(Array(std::vector<float>{2, 2, 2, 2, -2, -2, -2, -2}), {1, 2, 4});
  const Array history = mossIDs({1, 3, 2, 3}, {1, 2, 2});  // channel 0: 1, 2; channel 1: 3, 3
  EXPECT_EQ(mossFloats(mossTTSApplyRepetitionPenaltyDelayPattern(three, history, 2.0f)),
            (std::vector<float>{2, 1, 1, 2, -2, -2, -2, -4}));
  const Array four = tensor::zeros({1, 1, 1, 3});
  EXPECT_EQ(mossFloats(mossTTSApplyRepetitionPenaltyDelayPattern(four, mossIDs({0}, {1}), 2.0f)),
            mossFloats(four));
}

TEST(MossSampling, TopKAndTopP) {
  const Array logits = mossRow({1.0f, 4.0f, 2.0f, 3.0f});
  for (const std::optional<int> k : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{-1}, std::optional<int>{4}, std::optional<int>{9}})
    EXPECT_EQ(mossFloats(mossApplyTopK(logits, k)), mossFloats(logits));
  EXPECT_EQ(mossFloats(mossApplyTopK(logits, 1)), (std::vector<float>{-kMossInf, 4.0f, -kMossInf, -kMossInf}));
  EXPECT_EQ(mossFloats(mossApplyTopK(logits, 2)), (std::vector<float>{-kMossInf, 4.0f, -kMossInf, 3.0f}));
  const Array p = tensor::log(mossRow({0.5f, 0.3f, 0.15f, 0.05f}));
  const auto kept = mossFloats(mossApplyTopP(p, 0.9f));
  EXPECT_TRUE(std::isfinite(kept[0]) && std::isfinite(kept[1]) && std::isfinite(kept[2]));
  EXPECT_EQ(kept[3], -kMossInf);
  for (const std::optional<float> q : {std::optional<float>{}, std::optional<float>{1.0f}, std::optional<float>{0.0f}, std::optional<float>{-0.5f}})
    EXPECT_EQ(mossFloats(mossApplyTopP(p, q)), mossFloats(p));
  EXPECT_EQ(mossFloats(mossApplyTopP(mossRow({2.0f}), 0.5f)), std::vector<float>{2.0f});
  // The token that crosses p survives: 0.5 + 0.3 passes 0.6, 0.15 is cut.
  const auto most = mossFloats(mossApplyTopP(p, 0.6f));
  EXPECT_TRUE(std::isfinite(most[0]) && std::isfinite(most[1]));
  EXPECT_EQ(most[2], -kMossInf);
  EXPECT_EQ(most[3], -kMossInf);
}

TEST(MossSampling, Samplers) {
  const Array logits = tensor::reshape(Array(std::vector<float>{0, 5, 1, 9, 0, 2}), {2, 3});
  EXPECT_EQ(testing::mossInts(mossTTSSampleToken(logits, std::nullopt, 1.0f, std::nullopt, std::nullopt, false)),
            (std::vector<int>{1, 0}));
  // Top-k 1 leaves one candidate per row, so the draw is certain.
  const Array drawn = mossTTSSampleToken(logits, std::nullopt, 1.0f, std::nullopt, 1, true);
  EXPECT_EQ(drawn.dtype(), Dtype::Int32);
  EXPECT_EQ(testing::mossInts(drawn), (std::vector<int>{1, 0}));
  EXPECT_EQ(testing::mossInts(mossSampleNextToken(logits, true, 0.7f, 1, std::nullopt, std::nullopt, 1.0f)),
            (std::vector<int>{1, 0}));
  // The penalty acts before the arg-max: 9 / 5 falls below 2.
  EXPECT_EQ(testing::mossInts(mossSampleNextToken(logits, false, 0.0f, std::nullopt, std::nullopt, mossIDs({0}, {1}), 5.0f)),
            (std::vector<int>{1, 2}));
  const Array text = mossRow({0, 0, 3, 0, 1});
  EXPECT_EQ(testing::mossInts(mossSampleAssistantTextToken(text, 2, 4, false, 1.0f, 50, 1.0f)), std::vector<int>{2});
  EXPECT_EQ(testing::mossInts(mossSampleAssistantTextToken(text, 4, 2, false, 1.0f, 50, 1.0f)), std::vector<int>{2});
  EXPECT_EQ(testing::mossInts(mossSampleAssistantTextToken(text, 1, 4, false, 1.0f, 50, 1.0f)), std::vector<int>{4});
  EXPECT_EQ(testing::mossInts(mossSampleAssistantTextToken(text, 2, 4, true, 0.5f, 1, 1.0f)), std::vector<int>{2});
  for (const float t : {0.0f, -1.0f, std::nanf("")}) {
    try {
      mossSampleNextToken(logits, true, t, std::nullopt, std::nullopt, std::nullopt, 1.0f);
      ADD_FAILURE() << t;
    } catch (const MossTTSNanoError& e) {
      EXPECT_EQ(e.kind(), MossTTSNanoError::Kind::invalidInput);
      EXPECT_STREQ(e.what(), "temperature must be positive when doSample is true");
    }
    EXPECT_THROW(mossSampleAssistantTextToken(text, 2, 4, true, t, 2, 1.0f), MossTTSNanoError);
  }
  EXPECT_STREQ(MossTTSNanoError::tokenizerNotInitialized().what(), "MOSS-TTS-Nano tokenizer is not initialized.");
  EXPECT_STREQ(MossTTSNanoError::audioTokenizerNotInitialized().what(),
               "MOSS-TTS-Nano audio tokenizer is not initialized.");
  EXPECT_STREQ(MossTTSNanoError::notImplemented("later").what(), "later");
}

TEST(MossDelayPattern, ApplyAndRevert) {
  const Array codes = mossIDs({1, 4, 2, 5, 3, 6}, {3, 2});  // columns a = 1 2 3, b = 4 5 6
  const Array delayed = mossTTSApplyDelayPattern(codes, 1024);
  EXPECT_EQ(delayed.shape(), (tensor::Shape{4, 2}));
  EXPECT_EQ(testing::mossInts(delayed), (std::vector<int>{1, 1024, 2, 4, 3, 5, 1024, 6}));
  EXPECT_EQ(testing::mossInts(mossTTSApplyDeDelayPattern(delayed)), testing::mossInts(codes));
  const Array empty = mossTTSApplyDelayPattern(tensor::zeros({0, 3}, Dtype::Int32), 7);
  EXPECT_EQ(empty.shape(), (tensor::Shape{2, 3}));
  EXPECT_EQ(testing::mossInts(empty), std::vector<int>(6, 7));
  EXPECT_EQ(mossTTSApplyDeDelayPattern(tensor::zeros({2, 3}, Dtype::Int32)).shape(), (tensor::Shape{0, 3}));
  struct Case {
    tensor::Shape shape;
    bool delay;
    const char* message;
  } cases[] = {
      {{3}, true, "Invalid input: Expected codes shape [frames, n_vq], got [3]"},
      {{1, 2, 3}, true, "Invalid input: Expected codes shape [frames, n_vq], got [1, 2, 3]"},
      {{3}, false, "Invalid input: Expected delay_codes shape [frames, n_vq], got [3]"},
      {{2, 3, 4}, false, "Invalid input: Expected delay_codes shape [frames, n_vq], got [2, 3, 4]"},
  };
  for (const auto& c : cases) {
    try {
      const Array bad = tensor::zeros(c.shape, Dtype::Int32);
      c.delay ? mossTTSApplyDelayPattern(bad, 0) : mossTTSApplyDeDelayPattern(bad);
      ADD_FAILURE() << c.message;
    } catch (const AudioGenerationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(mossTTSApplyDelayPattern(codes, 1LL << 40), AudioGenerationError);
}

TEST(MossDelayPattern, LogitHelpers) {
  const Array logits = tensor::reshape(Array(std::vector<float>{1, 2, 3, 4, 5, 6}), {2, 3});
  EXPECT_EQ(mossFloats(mossTTSSuppressTokens(logits, {})), mossFloats(logits));
  EXPECT_EQ(mossFloats(mossTTSKeepOnlyTokens(logits, {})), mossFloats(logits));
  EXPECT_EQ(mossFloats(mossTTSSuppressTokens(logits, {0, 2})), (std::vector<float>{-kMossInf, 2, -kMossInf, -kMossInf, 5, -kMossInf}));
  EXPECT_EQ(mossFloats(mossTTSKeepOnlyTokens(logits, {1})), (std::vector<float>{-kMossInf, 2, -kMossInf, -kMossInf, 5, -kMossInf}));
  EXPECT_EQ(mossTTSLastIndex(mossIDs({4, 7, 4, 1}, {2, 2}), 4), 2);
  EXPECT_EQ(mossTTSLastIndex(mossIDs({4, 7}, {2}), 9), -1);
  EXPECT_EQ(mossTTSLastIndex(mossIDs({}, {0}), 9), -1);
  tensor::nn::Embedding table(tensor::reshape(tensor::arange(1.0, 7.0, Dtype::Float32), {3, 2}));
  EXPECT_EQ(mossFloats(mossTTSMaskedEmbedding(table, mossIDs({2, -100, 0}, {3}))), (std::vector<float>{5, 6, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace corvane
