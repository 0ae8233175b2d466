#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCore/tests/LMTestSupport.h"
#include "CorvaneTTS/TADA/TADALanguageModel.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;
using Schedule = TADAGenerationOptions::Schedule;

// The language model, head and bottleneck under their checkpoint keys.
class TADALMHolder : public tensor::nn::Module {
 public:
  explicit TADALMHolder(const TADAConfiguration& c) : model(c), head(c) {
    register_module("model", model);
    register_module("prediction_head", head);
    if (c.bottleneckDim) {
      bottleneck = tensor::nn::make<tensor::nn::Linear>(c.hiddenSize, *c.bottleneckDim,
                                                       tensor::nn::Linear::Bias::No);
      register_module("bottleneck_proj", bottleneck);
    }
  }
  tensor::nn::Child<TADALlama> model;
  tensor::nn::Child<TADADiffusionHead> head;
  tensor::nn::Child<tensor::nn::Linear> bottleneck;
};

TADAConfiguration tadaTinyConfiguration(bool scaled, bool bottleneck) {
  std::string text = R"({"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
      "num_key_value_heads": 2, "head_dim": 16, "intermediate_size": 128, "acoustic_dim": 16,
      "num_time_classes": 16, "head_layers": 2, "rope_theta": 10000)";
  if (scaled) {
    text += R"(, "rope_scaling": {"factor": 8, "low_freq_factor": 1, "high_freq_factor": 4,
               "original_max_position_embeddings": 16})";
  }
  if (bottleneck) text += R"(, "bottleneck_dim": 32)";
  return TADAConfiguration::decode(nlohmann::json::parse(text + "}"));
}

std::string tadaConfigDict(const TADAConfiguration& c) {
  std::string d = "{'num_attention_heads': " + std::to_string(c.numAttentionHeads) +
                  ", 'num_key_value_heads': " + std::to_string(c.numKeyValueHeads) +
                  ", 'head_dim': " + std::to_string(c.headDim) +
                  ", 'rms_norm_eps': 1e-5, 'num_hidden_layers': " +
                  std::to_string(c.numHiddenLayers) + ", 'rope_theta': " +
                  std::to_string(c.ropeTheta) + ", 'acoustic_dim': " +
                  std::to_string(c.acousticDim) + ", 'head_layers': " +
                  std::to_string(c.headLayers) + ", 'rope_scaling': ";
  if (c.ropeScaling) {
    d += "{'factor': " + std::to_string(c.ropeScaling->factor) +
         ", 'low_freq_factor': " + std::to_string(c.ropeScaling->lowFreqFactor) +
         ", 'high_freq_factor': " + std::to_string(c.ropeScaling->highFreqFactor) +
         ", 'original_max_position_embeddings': " +
         std::to_string(c.ropeScaling->originalContext) + "}";
  } else {
    d += "None";
  }
  return d + "}";
}

// One Python run (torch starts once) for several reference calls, results in call order.
std::vector<Array> tadaReferences(const std::map<std::string, Array>& weights,
                                  std::map<std::string, Array> inputs,
                                  const std::vector<std::string>& calls) {
  for (const auto& [k, v] : weights) inputs.emplace(k, v);
  const std::string data = KESTRO_TEST_DATA_DIR;
  std::string script =
      "exec(open('" + data + "/../../../CorvaneCore/tests/data/lm_reference.py').read())\n" +
      "exec(open('" + data + "/tada_reference.py').read())\n" +
      "W = {k: v for k, v in list(globals().items()) if isinstance(v, np.ndarray) and '.' in k}\n";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    names.push_back("out" + std::to_string(i));
    script += names.back() + " = np.asarray(" + calls[i] + ", dtype=np.float32)\n";
  }
  auto result = tensor::testing::run_oracle(inputs, script, names);
  std::vector<Array> out;
  for (const auto& n : names) out.push_back(result.count(n) ? result.at(n) : Array());
  return out;
}

Array tadaReference(const std::map<std::string, Array>& weights,
                    std::map<std::string, Array> inputs, const std::string& call) {
  return tadaReferences(weights, std::move(inputs), {call}).front();
}

void tadaExpectClose(const Array& got, const Array& want, double tolerance, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  EXPECT_LE(tensor::testing::max_abs_diff(got, want), tolerance) << what;
}

TEST(TADALanguageModel, RotaryPeriods) {
  // The defaults' head with llama3 scaling: pair 0 keeps p = 1, the last pair is stretched.
  TADAConfiguration c;
  c.ropeScaling = TADAConfiguration::RopeScaling{8, 1, 4, 8192};
  const std::vector<float> p = tadaRotaryPeriods(c);
  ASSERT_EQ(p.size(), 32u);
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_NEAR(p[31], 8.0f * std::pow(500000.0f, 62.0f / 64.0f), p[31] * 1e-6);
  const Array want = tadaReference({}, {}, "tada_periods(" + tadaConfigDict(c) + ")");
  tadaExpectClose(Array(p), want.astype(tensor::float32), 1e-6 * p[31], "periods");
  // Without scaling the attention keeps no table.
  EXPECT_FALSE(TADAAttention(TADAConfiguration())._frequencies);
}

TEST(TADALanguageModel, PrefillAndStepsMatchTheReference) {
  for (bool scaled : {false, true}) {
    const TADAConfiguration c = tadaTinyConfiguration(scaled, false);
    TADALMHolder holder(c);
    const auto weights = testing::randomizeParameters(holder, scaled ? 11 : 12);
    const Array prefill = tensor::random::normal({1, 5, 64}, tensor::float32, 0, 1,
                                                 tensor::random::key(3));
    const Array step1 = tensor::random::normal({1, 1, 64}, tensor::float32, 0, 1,
                                               tensor::random::key(4));
    const Array step2 = tensor::random::normal({1, 1, 64}, tensor::float32, 0, 1,
                                               tensor::random::key(5));
    TADALayerCache cache = holder.model->makeCache();
    const Array a = (*holder.model)(prefill, cache);
    const Array b = (*holder.model)(step1, cache);
    const Array d = (*holder.model)(step2, cache);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[1]->first.shape(), (tensor::Shape{1, 2, 7, 16}));
    EXPECT_EQ(cacheArrays(cache).size(), 4u);
    const Array want = tadaReference(weights, {{"x0", prefill}, {"x1", step1}, {"x2", step2}},
                                     "tada_llama(W, " + tadaConfigDict(c) + ", [x0, x1, x2])");
    tadaExpectClose(tensor::concatenate({a, b, d}, 1), want, 2e-4,
                    scaled ? "scaled rotary" : "base rotary");
  }
}

TEST(TADALanguageModel, HeadAndFlowMatchTheReference) {
  for (bool bottleneck : {false, true}) {
    const TADAConfiguration c = tadaTinyConfiguration(false, bottleneck);
    TADALMHolder holder(c);
    const auto weights = testing::randomizeParameters(holder, bottleneck ? 21 : 22);
    const int C = c.flowWidth();
    ASSERT_EQ(C, 24);
    const int b = c.headWidth();
    const Array x = tensor::random::normal({3, C}, tensor::float32, 0, 1, tensor::random::key(6));
    const Array t({0.0f, 0.37f, 1.0f});
    const Array cond = tensor::random::normal({3, b}, tensor::float32, 0, 1, tensor::random::key(7));

    const Array noise = tensor::random::normal({1, C}, tensor::float32, 0, 1, tensor::random::key(8));
    const Array pos = tensor::random::normal({1, 1, 64}, tensor::float32, 0, 1, tensor::random::key(9));
    const Array neg = tensor::random::normal({64}, tensor::float32, 0, 1, tensor::random::key(10));
    struct Case {
      Schedule time, guidance;
      float acoustic, duration;
      int steps;
    };
    const Case cases[] = {
        {Schedule::logsnr, Schedule::cosine, 1.6f, 1.3f, 6},
        {Schedule::cosine, Schedule::linear, 2.0f, 0.5f, 5},
        {Schedule::linear, Schedule::constant, 1.5f, 1.0f, 4},
        {Schedule::constant, Schedule::logsnr, 1.0f, 3.0f, 3},  // unguided whatever the durations
        {Schedule::logsnr, Schedule::cosine, 1.0f, 1.0f, 1},
    };
    std::vector<Array> got;
    std::vector<std::string> calls;
    for (const Case& k : cases) {
      TADAGenerationOptions o;
      o.timeSchedule = k.time;
      o.guidanceSchedule = k.guidance;
      o.acousticGuidance = k.acoustic;
      o.durationGuidance = k.duration;
      o.flowSteps = k.steps;
      got.push_back(tadaSampleFlow(*holder.head, holder.bottleneck.get(), c, noise, pos, neg, o));
      calls.push_back("tada_flow(W, " + tadaConfigDict(c) + ", n, p, u, {'time': '" +
                      std::string(rawValue(k.time)) + "', 'guidance': '" +
                      std::string(rawValue(k.guidance)) + "', 'acoustic': " +
                      std::to_string(k.acoustic) + ", 'duration': " + std::to_string(k.duration) +
                      ", 'steps': " + std::to_string(k.steps) + "})");
    }
    calls.push_back("tada_head(W, " + tadaConfigDict(c) + ", x, t, c).numpy()");
    const std::vector<Array> want = tadaReferences(
        weights, {{"n", noise}, {"p", pos}, {"u", neg}, {"x", x}, {"t", t}, {"c", cond}}, calls);
    tadaExpectClose((*holder.head)(x, t, cond), want.back(), 2e-4, "head");
    for (std::size_t i = 0; i < got.size(); ++i) {
      tadaExpectClose(got[i], want[i], 5e-4, calls[i] + (bottleneck ? " with bottleneck" : ""));
    }
  }
}

TEST(TADALanguageModel, TimeGridsAndGuidanceSchedules) {
  const std::vector<float> logsnr = tadaFlowTimes(Schedule::logsnr, 20);
  ASSERT_EQ(logsnr.size(), 21u);
  EXPECT_EQ(logsnr.front(), 0.0f);
  EXPECT_EQ(logsnr.back(), 1.0f);
  EXPECT_NEAR(logsnr[1], 0.0953f, 1e-4);
  EXPECT_NEAR(logsnr[10], 0.5f, 1e-6);
  EXPECT_NEAR(logsnr[19], 0.9047f, 1e-4);
  for (Schedule s : {Schedule::constant, Schedule::linear, Schedule::cosine, Schedule::logsnr}) {
    EXPECT_EQ(tadaFlowTimes(s, 1), (std::vector<float>{0.0f, 1.0f})) << rawValue(s);
  }
  TADAGenerationOptions o;
  EXPECT_DOUBLE_EQ(tadaGuidanceWeights(o, 0).first, 1.6f);
  EXPECT_LT(tadaGuidanceWeights(o, 0.99).first, 1.001);
  EXPECT_GT(tadaGuidanceWeights(o, 0.99).first, 1.0);
  EXPECT_EQ(tadaGuidanceWeights(o, 0.3).second, 1.0);
  o.guidanceSchedule = Schedule::linear;
  EXPECT_NEAR(tadaGuidanceWeights(o, 0.25).first, 1.45, 1e-6);
}

TEST(TADALanguageModel, FlowStopsWhenCancelled) {
  const TADAConfiguration c = tadaTinyConfiguration(false, false);
  TADALMHolder holder(c);
  auto context = std::make_shared<kestro::TaskContext>();
  context->cancel();
  kestro::CurrentTaskScope scope(context);
  EXPECT_THROW(tadaSampleFlow(*holder.head, nullptr, c, tensor::zeros({1, 24}),
                              tensor::zeros({64}), tensor::zeros({64}), TADAGenerationOptions()),
               kestro::CancellationError);
}

}  // namespace
}  // namespace corvane
