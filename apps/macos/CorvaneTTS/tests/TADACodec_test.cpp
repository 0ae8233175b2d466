#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "CorvaneCore/tests/LMTestSupport.h"
#include "CorvaneTTS/TADA/TADACodec.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;

TADAComponentSizes tadaReducedSizes() {
  TADAComponentSizes s;
  s.codecWidth = 32;
  s.codecLayers = 2;
  s.codecHeads = 2;
  s.codecInner = 64;
  s.latentWidth = 16;
  s.encoderChannels = 4;
  s.decoderChannels = 6;
  return s;
}

// Random weights with the Snake scales kept away from zero, where x + sin²(αx)/α is steep.
std::map<std::string, Array> tadaCodecWeights(tensor::nn::Module& m, std::uint64_t seed,
                                              float scale) {
  auto w = testing::randomizeParameters(m, seed, scale);
  for (auto& [name, value] : w) {
    if (name.ends_with(".alpha")) value = Array(0.6f) + tensor::abs(value);
  }
  m.update(w);
  return w;
}

std::vector<Array> tadaCodecReference(const std::map<std::string, Array>& weights,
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
    script += names.back() + " = np.asarray(" + calls[i] + ")\n";
  }
  auto result = tensor::testing::run_oracle(inputs, script, names);
  std::vector<Array> out;
  for (const auto& n : names) out.push_back(result.count(n) ? result.at(n) : Array());
  return out;
}

TEST(TADACodec, SegmentMasksFollowTheMarkers) {
  // Allowed pairs as rows of 0/1 over key frames, for markers 1, 0, 0, 1, 0.
  const Array markers({1, 0, 0, 1, 0}, {1, 5});
  const std::vector<std::vector<int>> decoderAllowed = {
      {1, 0, 0, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}, {0, 1, 1, 1, 1}};
  const std::vector<std::vector<int>> encoderAllowed = {
      {1, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, {0, 1, 1, 1, 1}, {0, 0, 0, 0, 1}};
  const auto check = [](const Array& blocked, const std::vector<std::vector<int>>& allowed,
                        const char* which) {
    ASSERT_EQ(blocked.shape(), (tensor::Shape{1, 5, 5})) << which;
    ASSERT_EQ(blocked.dtype(), tensor::Dtype::Bool) << which;
    const std::vector<bool> b = blocked.to_vector<bool>();
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 5; ++j)
        EXPECT_EQ(!b[i * 5 + j], allowed[i][j] == 1) << which << " query " << i << " key " << j;
  };
  check(decoderSegmentMask(markers), decoderAllowed, "decoder");
  check(encoderSegmentMask(markers), encoderAllowed, "encoder");
  // Without markers every frame is one segment.
  for (const Array& blocked : {decoderSegmentMask(tensor::zeros({1, 4}, tensor::Dtype::Int32)),
                               encoderSegmentMask(tensor::zeros({1, 4}, tensor::Dtype::Int32))}) {
    for (bool v : blocked.to_vector<bool>()) EXPECT_FALSE(v);
  }
}

TEST(TADACodec, SnakeAndMarkerFitting) {
  TADASnake snake(2);
  const std::vector<float> y = snake(Array({0.0f, 1.5707964f}, {1, 1, 2})).to_vector<float>();
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_NEAR(y[1], 1.5707964f + 1.0f, 1e-6);
  EXPECT_EQ(TADACodecEncoder::fitMarkers(tensor::ones({1, 50}, tensor::Dtype::Int32), 52).shape(),
            (tensor::Shape{1, 52}));
  const Array cut = TADACodecEncoder::fitMarkers(tensor::ones({1, 60}, tensor::Dtype::Int32), 52);
  EXPECT_EQ(cut.shape(), (tensor::Shape{1, 52}));
  const std::vector<int> padded =
      TADACodecEncoder::fitMarkers(tensor::ones({1, 50}, tensor::Dtype::Int32), 52).to_vector<int>();
  EXPECT_EQ(padded[49], 1);
  EXPECT_EQ(padded[50], 0);
  EXPECT_EQ(padded[51], 0);
}

TEST(TADACodec, EncoderAndDecoderMatchTheReference) {
  const TADAComponentSizes sizes = tadaReducedSizes();
  TADACodecEncoder encoder(sizes);
  TADACodecDecoder decoder(sizes);
  const auto we = tadaCodecWeights(encoder, 31, 0.3f);
  const auto wd = tadaCodecWeights(decoder, 32, 0.08f);

  const Array audio = Array(0.3f) * tensor::random::normal({24000}, tensor::float32, 0, 1,
                                                           tensor::random::key(1));
  std::vector<int> m(50, 0);
  for (int i : {3, 9, 20, 31, 44}) m[i] = 1;
  const Array markers(m, {1, 50});
  const Array latents = encoder(audio, markers);
  ASSERT_EQ(latents.shape(), (tensor::Shape{1, 52, 16}));

  const Array frames = tensor::random::normal({1, 10, 16}, tensor::float32, 0, 1,
                                              tensor::random::key(2));
  const Array frameMarkers({0, 1, 0, 0, 1, 1, 0, 0, 0, 1}, {1, 10});
  const Array samples = decoder(frames, frameMarkers);
  ASSERT_EQ(samples.shape(), (tensor::Shape{1, 4794, 1}));

  std::map<std::string, Array> inputs = {{"a", audio}, {"m", markers}, {"lat", frames},
                                         {"fm", frameMarkers}};
  for (const auto& [k, v] : we) inputs.emplace("e:" + k, v);
  for (const auto& [k, v] : wd) inputs.emplace("d:" + k, v);
  const auto results = tadaCodecReference(
      {}, inputs,
      {"tada_codec_encode({k[2:]: v for k, v in W.items() if k.startswith('e:')}, a, m, 2)",
       "tada_codec_decode({k[2:]: v for k, v in W.items() if k.startswith('d:')}, lat, fm, 2)"});
  EXPECT_LE(tensor::testing::max_abs_diff(latents, results[0]), 5e-4);
  EXPECT_LE(tensor::testing::max_abs_diff(samples, results[1]), 5e-4);
  // The comparison means something only away from zero and from tanh's saturation.
  const float peak = tensor::max(tensor::abs(samples)).item<float>();
  EXPECT_GT(peak, 0.05f);
  EXPECT_LT(peak, 0.99f) << "saturated";
}

}  // namespace
}  // namespace corvane
