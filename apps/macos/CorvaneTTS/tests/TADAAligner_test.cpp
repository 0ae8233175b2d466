#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CorvaneCore/tests/LMTestSupport.h"
#include "CorvaneTTS/TADA/TADAAligner.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;

TADAComponentSizes tadaReducedAlignerSizes() {
  TADAComponentSizes s;
  s.alignerConvChannels = 16;
  s.alignerWidth = 32;
  s.alignerLayers = 2;
  s.alignerHeads = 2;
  s.alignerInner = 64;
  return s;
}

TEST(TADAAligner, FrameCountsAndInputShapes) {
  TADAAligner aligner(tadaReducedAlignerSizes());
  testing::randomizeParameters(aligner, 41, 0.2f);
  struct Case {
    int samples, frames;
  };
  for (const Case& c : {Case{400, 1}, Case{719, 1}, Case{720, 2}, Case{16000, 49}}) {
    const Array states = (*aligner.wav2vec2)(tensor::zeros({c.samples}));
    EXPECT_EQ(states.shape(), (tensor::Shape{1, c.frames, 32})) << c.samples;
  }
  const Array x = tensor::random::normal({800}, tensor::float32, 0, 1, tensor::random::key(5));
  const Array flat = (*aligner.wav2vec2)(x);
  for (const tensor::Shape& shape : {tensor::Shape{1, 800}, tensor::Shape{800, 1}}) {
    EXPECT_EQ(tensor::testing::max_abs_diff((*aligner.wav2vec2)(tensor::reshape(x, shape)), flat),
              0.0);
  }
  // The first layer's group norm leaves every channel with zero mean over time.
  TADAW2VConvLayer& first = aligner.wav2vec2->extractor->convLayers[0];
  first.norm->weight = tensor::ones({16});
  first.norm->bias = tensor::zeros({16});
  const Array normed = (*first.norm)((*first.conv)(tensor::reshape(x, {1, 800, 1})));
  EXPECT_LT(tensor::max(tensor::abs(tensor::mean(normed, 1))).item<float>(), 1e-5f);
}

TEST(TADAAligner, StatesAndLogitsMatchTheReference) {
  TADAAligner aligner(tadaReducedAlignerSizes());
  const auto weights = testing::randomizeParameters(aligner, 42, 0.2f);
  const Array audio = Array(0.5f) * tensor::random::normal({1360}, tensor::float32, 0, 1,
                                                           tensor::random::key(6));
  const Array states = (*aligner.wav2vec2)(audio);
  ASSERT_EQ(states.shape(), (tensor::Shape{1, 4, 32}));
  const Array logits = (*aligner.wav2vec2->head)(states);
  ASSERT_EQ(logits.shape(), (tensor::Shape{1, 4, 128256}));
  std::map<std::string, Array> inputs = weights;
  inputs.emplace("audio", audio);
  const std::string data = KESTRO_TEST_DATA_DIR;
  const auto want = tensor::testing::run_oracle(
      inputs,
      "exec(open('" + data + "/../../../CorvaneCore/tests/data/lm_reference.py').read())\n" +
          "exec(open('" + data + "/tada_reference.py').read())\n" +
          "W = {k: v for k, v in list(globals().items()) if isinstance(v, np.ndarray) and '.' in k}\n"
          "states, logits = tada_w2v(W, audio, 2, 2)\n",
      {"states", "logits"});
  ASSERT_TRUE(want.count("states"));
  EXPECT_LE(tensor::testing::max_abs_diff(states, want.at("states")), 2e-4);
  EXPECT_LE(tensor::testing::max_abs_diff(logits, want.at("logits")), 5e-4);
}

}  // namespace
}  // namespace corvane
