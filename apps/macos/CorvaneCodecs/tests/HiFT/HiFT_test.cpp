#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneCodecs/Common/SpeechCodecHelpers.h"
#include "CorvaneCodecs/HiFT/HiFT.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;
namespace nn = tensor::nn;

std::filesystem::path folder() { return testing::referenceFolder("s3gen_reference.py", "hift"); }

const std::map<std::string, Array>& expected() {
  static const auto e = testing::loadFile(folder() / "expected.safetensors");
  return e;
}

template <typename G>
std::shared_ptr<G> loadedGenerator() {
  static const auto g = [] {
    auto gen = nn::make<G>();
    gen->update(testing::loadFile(folder() / "hift.safetensors"), nn::Verify::All);
    gen->eval();
    return gen;
  }();
  return g;
}

void giveDraws(HiFTGenerator& g, std::vector<Array> draws) {
  g.m_source->l_sin_gen = nn::make<testing::GivenDraws>(*g.m_source->l_sin_gen, std::move(draws));
}

TEST(HiFT, BothVariantsMatchTheReference) {
  const auto& e = expected();
  struct Case {
    const char* prefix;
    std::shared_ptr<HiFTGenerator> generator;
    const char* firstDraw;  // the phases, or the interpolating variant's initial phases
  };
  const std::vector<Case> cases = {{"", loadedGenerator<HiFTGenerator>(), "phases"},
                                   {"sa2_", loadedGenerator<StepAudio2HiFTGenerator>(), "r0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto in = [&](const std::string& k) { return e.at(c.prefix + k); };
    auto& g = *c.generator;
    EXPECT_LT(relativeError((*g.f0_predictor)(in("mel")), in("f0")), 1e-5);
    // A fixed source isolates the upsampler and the inverse transform.
    EXPECT_LT(relativeError(g.decode(in("mel"), in("fixed_source")), in("fixed_wave")), 1e-4);
    const auto own = g.m_source->l_sin_gen.shared();
    giveDraws(g, {in(c.firstDraw), in("noise")});
    auto [wave, source] = g(in("mel"));
    g.m_source->l_sin_gen = own;
    // The predicted F0's float32 rounding accumulates in the source phase over the samples.
    EXPECT_LT(relativeError(source, in("source")), 5e-4);
    EXPECT_LT(relativeError(wave, in("wave")), 2e-3);
    EXPECT_EQ(wave.shape(), (tensor::Shape{1, 960}));
    EXPECT_LE(tensor::max(tensor::abs(wave)).item<float>(), 0.99f);
  }
}

TEST(HiFT, SourceModuleMatchesTheReferenceWithGivenDraws) {
  const auto& e = expected();
  SourceModuleHnNSF source(0.1f, 0.003f, nn::make<testing::GivenDraws>(SineGen(0.1f, 0.003f, 8, 24000, 10.0f, false, 480),
                                                              std::vector<Array>{e.at("src_phases"), e.at("src_noise")}));
  source.l_linear->update(std::map<std::string, Array>{
      {"weight", loadedGenerator<HiFTGenerator>()->m_source->l_linear->weight},
      {"bias", *loadedGenerator<HiFTGenerator>()->m_source->l_linear->bias}});
  auto [merged, noise, uv] = source(e.at("src_f0"));
  EXPECT_LT(relativeError(merged, e.at("src_merged")), 1e-4);
  EXPECT_TRUE(tensor::array_equal(uv, tensor::astype(e.at("src_uv"), tensor::Dtype::Float32)));
  EXPECT_EQ(noise.shape(), (tensor::Shape{1, 1, 600}));
}

TEST(HiFT, TransformsMatchTorch) {
  const auto& e = expected();
  const Array window = periodicHannWindow(16);
  auto [re, im] = hiftSTFT(e.at("stft_in"), 16, 4, window);
  EXPECT_LT(relativeError(re, e.at("stft_re")), 1e-5);
  EXPECT_LT(relativeError(im, e.at("stft_im")), 1e-5);
  // One magnitude of 500 is synthesised as 100.
  const Array y = hiftISTFT(e.at("istft_mag"), e.at("istft_phase"), 16, 4, window);
  EXPECT_LT(relativeError(y, e.at("istft_out")), 1e-5);
  EXPECT_EQ(y.shape(), (tensor::Shape{2, 44}));
  EXPECT_NE(testing::failureOf([&] { hiftSTFT(tensor::zeros({1, 8}), 16, 4, window); })
                .find("at least 9 samples, got 8"),
            std::string::npos);
}

TEST(HiFT, LayerEdgeCases) {
  // Snake: x + sin(s x)^2 / s with s the safe alpha.
  Snake snake(3);
  snake.alpha = Array({0.0f, -0.5f, 2.0f});
  const Array x = tensor::reshape(Array({1.0f, 1.0f, 1.0f}), {1, 3, 1});
  const auto got = snake(x).to_vector<float>();
  const double expect[3] = {1.0 + std::pow(std::sin(1e-4), 2) / 1e-4, 1.0 + std::pow(std::sin(-0.5), 2) / -0.5,
                            1.0 + std::pow(std::sin(2.0), 2) / 2.0};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expect[i], 1e-6) << i;

  HiFiResBlock identity(4, 3, {});
  const Array signal = tensor::random::normal({1, 4, 5});
  EXPECT_TRUE(tensor::array_equal(identity(signal), signal));

  struct Interp {
    std::vector<float> in;
    int length;
    std::vector<float> out;
  };
  const std::vector<Interp> interps = {{{0, 1, 2, 3}, 7, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3}},
                                       {{4, 8, 6}, 1, {4}},
                                       {{4, 8, 6}, 3, {4, 8, 6}},
                                       {{0, 10}, 5, {0, 2.5f, 5, 7.5f, 10}},
                                       {{2, 4, 6, 8, 10}, 3, {2, 6, 10}}};
  for (const auto& c : interps) {
    const Array r = hift::linearInterpolate(Array(c.in, {1, static_cast<int>(c.in.size())}), c.length);
    EXPECT_EQ(r.to_vector<float>(), c.out) << c.length;
  }
  EXPECT_EQ(hift::flip(Array({1, 2, 3}, {1, 3}), 1).to_vector<int>(), (std::vector<int>{3, 2, 1}));

  struct Pad {
    int frames, p;
    std::vector<float> out;
  };
  const std::vector<Pad> pads = {{4, 2, {2, 1, 0, 1, 2, 3, 2, 1}}, {4, 9, {3, 2, 1, 0, 1, 2, 3, 2, 1, 0}},
                                 {4, 0, {0, 1, 2, 3}},           {1, 3, {0}},
                                 {3, -1, {0, 1, 2}}};
  for (const auto& c : pads) {
    const Array seq = tensor::reshape(tensor::astype(tensor::arange(0, c.frames), tensor::Dtype::Float32), {1, c.frames, 1});
    EXPECT_EQ(reflectPadTime(seq, c.p).to_vector<float>(), c.out) << c.frames << " " << c.p;
  }
  EXPECT_EQ(periodicHannWindow(0).size(), 0);
  const auto w = periodicHannWindow(16).to_vector<float>();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(w[i], static_cast<float>(0.5 * (1 - std::cos(2 * M_PI * i / 16)))) << i;
}

TEST(HiFT, UnvoicedSourceIsNoiseAndShortInterpolationIsFlat) {
  tensor::random::seed(8);
  SineGen plain(0.1f, 0.003f, 8, 24000, 10.0f, false, 480);
  auto [sines, uv, noise] = plain(tensor::zeros({1, 1, 20000}));
  EXPECT_EQ(tensor::max(uv).item<float>(), 0.0f);
  EXPECT_TRUE(tensor::array_equal(sines, noise));
  const float sd = std::sqrt(tensor::mean(tensor::square(sines)).item<float>());
  EXPECT_NEAR(sd, 0.1f / 3.0f, 1e-3f);
  // Fewer samples than one frame: one frame's phase, spread over every sample.
  SineGen interp(0.1f, 0.003f, 8, 24000, 10.0f, true, 480);
  const Array s = interp.f0ToSine(tensor::full({1, 100, 9}, Array(220.0f)));
  const Array first = tensor::slice(s, {0, 0, 0}, {1, 1, 9});
  EXPECT_LT(tensor::testing::max_abs_diff(s, tensor::broadcast_to(first, {1, 100, 9})), 1e-6);
}

TEST(HiFT, FrameCountsCachesAndRefusals) {
  auto g = loadedGenerator<HiFTGenerator>();
  tensor::random::seed(2);
  const Array mel = tensor::random::normal({1, 80, 1}) - Array(4.0f);
  auto [one, source] = (*g)(mel);
  EXPECT_EQ(one.shape(), (tensor::Shape{1, 480}));
  EXPECT_EQ(source.shape(), (tensor::Shape{1, 1, 480}));
  // A cached source replaces the leading samples; a longer one replaces all of them.
  const Array cache = tensor::full({1, 1, 100}, Array(0.05f));
  auto [partial, used] = (*g)(mel, cache);
  EXPECT_TRUE(tensor::array_equal(tensor::slice(used, {0, 0, 0}, {1, 1, 100}), cache));
  EXPECT_EQ(used.shape(2), 480);
  auto [whole, longer] = (*g)(mel, tensor::full({1, 1, 700}, Array(0.05f)));
  EXPECT_EQ(longer.shape(2), 700);
  EXPECT_EQ(whole.shape(), (tensor::Shape{1, 480}));
  EXPECT_EQ(g->decodeAudio(mel).shape(), (tensor::Shape{1, 480}));
  EXPECT_EQ(g->codecSampleRate(), 24000.0);

  EXPECT_EQ(testing::failureOf([&] { (*g)(tensor::zeros({1, 80, 0})); }),
            "[HiFT] The vocoder takes a mel [B, 80, T] of at least one frame.");
  EXPECT_EQ(testing::failureOf([&] { g->decode(mel, tensor::zeros({1, 1, 5})); }),
            "[HiFT] The source needs at least 9 samples, got 5.");
}

}  // namespace
}  // namespace corvane
