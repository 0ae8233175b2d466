#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneCodecs/S3Gen/S3Gen.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"
#include "Platform/Foundation/Async.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

fs::path folder() { return testing::referenceFolder("s3gen_reference.py", "estimator"); }

const std::map<std::string, Array>& expected() {
  static const auto e = testing::loadFile(folder() / "expected.safetensors");
  return e;
}

// The reference sizes: 80 mel bands, channels [32] with one block and two mid blocks of 2 heads
// of 8; and a two-level U-Net [16, 16] on 8 bands for the strided down and up samplers.
std::shared_ptr<S3GenConditionalDecoder> estimator(bool meanflow, bool twoLevels = false) {
  auto est = twoLevels ? nn::make<S3GenConditionalDecoder>(32, 8, std::vector<int>{16, 16}, 1, 1, 2, 8, meanflow)
                       : nn::make<S3GenConditionalDecoder>(320, 80, std::vector<int>{32}, 1, 2, 2, 8, meanflow);
  est->update(testing::loadFile(folder() / (twoLevels ? "two_estimator.safetensors" : "estimator.safetensors")),
              nn::Verify::All);
  est->eval();
  return est;
}

TEST(S3GenEstimator, TimeEmbeddingMatchesTheReference) {
  EXPECT_LT(relativeError(sinusoidalTimestepEmbedding(Array({0.0f, 0.25f, 1.0f}), 12, 1000.0f),
                          expected().at("embedding")),
            1e-5);
  EXPECT_EQ(sinusoidalTimestepEmbedding(Array(0.5f), 12).shape(), (tensor::Shape{1, 12}));
  // Width 3 would divide by half - 1 = 0.
  EXPECT_NE(testing::failureOf([] { sinusoidalTimestepEmbedding(Array(0.5f), 3); }), "no error");
  EXPECT_NE(testing::failureOf([] { S3GenConditionalDecoder(3, 8, {16}, 1, 1, 2, 8, false); })
                .find("at least 4, got 3"),
            std::string::npos);
  EXPECT_NE(testing::failureOf([] { S3GenConditionalDecoder(32, 8, {}, 1, 1, 2, 8, false); }), "no error");
}

TEST(S3GenEstimator, VelocityMatchesTheReference) {
  const auto& e = expected();
  for (const std::string p : {"", "two_"}) {
    SCOPED_TRACE(p);
    const bool two = !p.empty();
    auto plain = estimator(false, two);
    auto mean = estimator(true, two);
    const auto& in = [&](const char* k) { return e.at(p + k); };
    const Array v = (*plain)(in("x"), in("mask"), in("mu"), in("t"), in("spks"), in("cond"));
    EXPECT_LT(relativeError(v, in("v")), 2e-5);
    EXPECT_LT(relativeError((*mean)(in("x"), in("mask"), in("mu"), in("t"), in("spks"), in("cond"), in("r")),
                            in("v_mean")),
              2e-5);
    // Meanflow without r is the plain estimator; r is ignored without meanflow.
    EXPECT_LT(tensor::testing::max_abs_diff((*mean)(in("x"), in("mask"), in("mu"), in("t"), in("spks"), in("cond")), v),
              1e-6);
    EXPECT_LT(tensor::testing::max_abs_diff(
                  (*plain)(in("x"), in("mask"), in("mu"), in("t"), in("spks"), in("cond"), in("r")), v),
              1e-6);
    // The last frame is masked: exactly zero there.
    const int T = v.shape(2);
    EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(v, {0, 0, T - 1}, {v.shape(0), v.shape(1), T}))).item<float>(), 0.0f);
  }
}

/// The estimator with a record of its calls, cancelling a task after a chosen call.
class RecordingEstimator : public S3GenConditionalDecoder {
 public:
  RecordingEstimator() : S3GenConditionalDecoder(320, 80, {32}, 1, 2, 2, 8, false) {
    update(testing::loadFile(folder() / "estimator.safetensors"), nn::Verify::All);
  }
  Array operator()(const Array& x, const Array& mask, const Array& mu, const Array& t,
                   const std::optional<Array>& spks, const std::optional<Array>& cond,
                   const std::optional<Array>& r) override {
    times.push_back(t.to_vector<float>());
    batches.push_back(x.shape(0));
    if (task && static_cast<int>(times.size()) == cancelAfter) task->cancel();
    return S3GenConditionalDecoder::operator()(x, mask, mu, t, spks, cond, r);
  }
  std::vector<std::vector<float>> times;
  std::vector<int> batches;
  std::shared_ptr<kestro::TaskContext> task;
  int cancelAfter = 0;
};

struct FlowInputs {
  Array mu, mask, spks, cond;
};

FlowInputs flowInputs(int T) {
  tensor::random::seed(21);
  return {tensor::random::normal({1, 80, T}), tensor::ones({1, 1, T}), tensor::random::normal({1, 80}),
          tensor::random::normal({1, 80, T})};
}

/// The reference mels of (noise, steps) runs, all in one oracle call.
std::vector<Array> referenceFlows(const std::vector<std::pair<Array, int>>& runs, const FlowInputs& in,
                                  bool meanflow) {
  std::map<std::string, Array> inputs{{"mu", in.mu}, {"mask", in.mask}, {"spks", in.spks},
                                      {"cond", in.cond}, {"mf", Array(meanflow ? 1 : 0)}};
  std::string script = "import sys\nsys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) +
                       "')\nimport s3gen_reference as R\n";
  std::vector<std::string> names;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string k = std::to_string(i);
    inputs.emplace("z" + k, runs[i].first);
    inputs.emplace("n" + k, Array(runs[i].second));
    script += "mel" + k + " = R.run_flow('" + folder().string() + "', z" + k + ", mu, mask, spks, cond, n" + k +
              ", mf)\n";
    names.push_back("mel" + k);
  }
  auto out = tensor::testing::run_oracle(inputs, script, names);
  std::vector<Array> mels;
  for (const auto& n : names) mels.push_back(out.count(n) ? out.at(n) : Array(0.0f));
  return mels;
}

TEST(S3GenFlow, StandardModeMatchesTheReferenceFromTheFixedNoise) {
  CausalConditionalCFM cfm(estimator(false), false);
  // The table is the generator's first draw after seeding with 0.
  tensor::random::seed(0);
  EXPECT_TRUE(tensor::array_equal(*cfm.randNoise, tensor::random::normal({1, 80, 15000})));
  const auto in = flowInputs(6);
  const Array mel = cfm(in.mu, in.mask, 2, in.spks, in.cond);
  const Array z = tensor::slice(*cfm.randNoise, {0, 0, 0}, {1, 80, 6});
  EXPECT_LT(relativeError(mel, referenceFlows({{z, 2}}, in, false)[0]), 5e-5);
  // No other randomness: equal inputs give equal mels.
  tensor::random::seed(99);
  EXPECT_TRUE(tensor::array_equal(cfm(in.mu, in.mask, 2, in.spks, in.cond), mel));
}

TEST(S3GenFlow, MeanflowModeMatchesTheReferenceAndKeepsNoisedFrames) {
  CausalConditionalCFM cfm(estimator(true), true);
  EXPECT_FALSE(cfm.randNoise.has_value());
  const auto in = flowInputs(6);
  const Array tail = tensor::random::normal({1, 80, 2});
  struct Case {
    const char* name;
    std::optional<Array> noised;
    int n;
  };
  const std::vector<Case> cases = {{"fresh noise", std::nullopt, 2},
                                   {"last two frames given", tail, 2},
                                   {"noised as long as mu is ignored", tensor::zeros({1, 80, 6}), 1},
                                   {"zero steps", std::nullopt, 0}};
  std::vector<std::pair<Array, int>> runs;
  std::vector<Array> mels;
  for (const auto& c : cases) {
    tensor::random::seed(40);
    Array z = tensor::random::normal({1, 80, 6});
    if (c.noised && c.noised->shape(2) < 6) {
      z = tensor::concatenate({tensor::slice(z, {0, 0, 0}, {1, 80, 4}), *c.noised}, 2);
    }
    tensor::random::seed(40);
    mels.push_back(cfm(in.mu, in.mask, c.n, in.spks, in.cond, c.noised));
    runs.emplace_back(z, c.n);
  }
  const auto want = referenceFlows(runs, in, true);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].n == 0) {
      EXPECT_TRUE(tensor::array_equal(mels[i], runs[i].first));
    } else {
      EXPECT_LT(relativeError(mels[i], want[i]), 5e-5);
    }
  }
}

TEST(S3GenFlow, CosineGridGuidesOneDoubledBatchPerStep) {
  auto rec = nn::make<RecordingEstimator>();
  CausalConditionalCFM cfm(rec, false);
  const auto in = flowInputs(3);
  cfm(in.mu, in.mask, 10, in.spks, in.cond);
  ASSERT_EQ(rec->times.size(), 10u);
  for (int k = 0; k < 10; ++k) {
    const double want = 1.0 - std::cos(k * M_PI / 20.0);
    ASSERT_EQ(rec->times[k].size(), 2u);
    EXPECT_NEAR(rec->times[k][0], want, 2e-6) << k;
    EXPECT_EQ(rec->times[k][0], rec->times[k][1]);
    EXPECT_EQ(rec->batches[k], 2);
  }
}

TEST(S3GenFlow, CancellationStopsBetweenSteps) {
  auto rec = nn::make<RecordingEstimator>();
  CausalConditionalCFM cfm(rec, false);
  const auto in = flowInputs(4);
  const Array noise = tensor::slice(*cfm.randNoise, {0, 0, 0}, {1, 80, 4});
  const Array grid = Array(1.0f) - tensor::cos(tensor::linspace(0.0, 1.0, 6) * Array(1.5707963f));
  {
    // Cancelled before the call: the noise slice comes back untouched.
    auto task = std::make_shared<kestro::TaskContext>();
    task->cancel();
    kestro::CurrentTaskScope scope(task);
    EXPECT_TRUE(tensor::array_equal(cfm(in.mu, in.mask, 5, in.spks, in.cond), noise));
    EXPECT_TRUE(rec->times.empty());
  }
  Array stopped;
  {
    auto task = std::make_shared<kestro::TaskContext>();
    rec->task = task;
    rec->cancelAfter = 2;
    kestro::CurrentTaskScope scope(task);
    stopped = cfm(in.mu, in.mask, 5, in.spks, in.cond);
  }
  EXPECT_EQ(rec->times.size(), 2u);
  rec->task.reset();
  // Two steps of the five-step grid, run to completion on their own.
  const Array twoSteps = cfm.solveEuler(noise, tensor::slice(grid, {0}, {3}), in.mu, in.mask, in.spks, in.cond);
  EXPECT_LT(tensor::testing::max_abs_diff(stopped, twoSteps), 1e-6);
}

TEST(S3GenFlow, RefusesUndefinedRequests) {
  auto standard = std::make_shared<CausalConditionalCFM>(estimator(false), false);
  auto mean = std::make_shared<CausalConditionalCFM>(estimator(true), true);
  const auto in = flowInputs(2);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no steps", [&] { (*standard)(in.mu, in.mask, 0, in.spks, in.cond); },
       "[S3Gen] The number of flow steps must be at least 1, got 0."},
      {"negative meanflow steps", [&] { (*mean)(in.mu, in.mask, -1, in.spks, in.cond); },
       "[S3Gen] The number of flow steps must be at least 0, got -1."},
      {"beyond the noise table",
       [&] { (*standard)(tensor::zeros({1, 80, 15001}), tensor::ones({1, 1, 15001}), 1); },
       "[S3Gen] The noise table covers 15000 mel frames, got 15001."},
      {"batch of two",
       [&] { (*standard)(tensor::zeros({2, 80, 2}), tensor::ones({2, 1, 2}), 1); },
       "[S3Gen] Guided sampling takes a batch of 1, got 2."},
      {"one time point",
       [&] { standard->solveEuler(tensor::zeros({1, 80, 2}), Array({0.0f}), in.mu, in.mask, in.spks, in.cond); },
       "[S3Gen] The time grid needs at least two times."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::failureOf(c.call), c.message);
  }
}

}  // namespace
}  // namespace corvane
