#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Kokoro/KokoroKittenLayers.h"
#include "CorvaneTTS/tests/KokoroTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

json plbert() {
  return {{"num_hidden_layers", 4},
          {"num_attention_heads", 4},
          {"hidden_size", 32},
          {"intermediate_size", 48},
          {"max_position_embeddings", 40}};
}

json istftnet() {
  return {{"resblock_kernel_sizes", {3, 5}}, {"upsample_rates", {2, 3}},
          {"upsample_initial_channel", 32},  {"resblock_dilation_sizes", {{1, 3, 5}, {1, 3, 5}}},
          {"upsample_kernel_sizes", {4, 5}}, {"gen_istft_n_fft", 8},
          {"gen_istft_hop_size", 2}};
}

json kokoroMinimal() {
  return {{"hidden_dim", 32},
          {"n_token", 10},
          {"vocab", {{"a", 1}}},
          {"plbert", plbert()},
          {"istftnet", istftnet()}};
}

json kittenFull() {
  json j = {{"model_type", "kitten_tts"},
            {"hidden_dim", 32},
            {"max_conv_dim", 64},
            {"max_dur", 8},
            {"n_layer", 2},
            {"n_mels", 80},
            {"n_token", 10},
            {"style_dim", 128},
            {"text_encoder_kernel_size", 3},
            {"asr_res_dim", 16},
            {"plbert", plbert()},
            {"istftnet", istftnet()}};
  j["istftnet"]["gen_istft_hop_size"] = 5;
  j["istftnet"]["gen_istft_n_fft"] = 10;
  j["decoder_out_dim"] = 32;
  return j;
}

TEST(KokoroKittenConfig, MinimalKokoroTakesEveryDefault) {
  const KokoroConfig c = KokoroConfig::decode(kokoroMinimal());
  EXPECT_EQ(c.modelType, "kokoro");
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.styleDim, 128);
  EXPECT_EQ(c.nLayer, 3);
  EXPECT_EQ(c.maxDur, 50);
  EXPECT_EQ(c.textEncoderKernelSize, 5);
  EXPECT_EQ(c.asrResDim, 64);
  EXPECT_FALSE(c.voicesPath);
  EXPECT_FALSE(c.quantization);
  EXPECT_EQ(c.plbert.embeddingSize, 128);
  EXPECT_FLOAT_EQ(c.plbert.layerNormEps, 1e-12f);
  EXPECT_EQ(c.vocab.at("a"), 1);
  EXPECT_NO_THROW(c.validate());
}

TEST(KokoroKittenConfig, RequiredKeysAreRequired) {
  const struct {
    const char* name;
    json doc;
    bool kitten;
  } cases[] = {
      {"kokoro without vocab",
       [] {
         auto j = kokoroMinimal();
         j.erase("vocab");
         return j;
       }(),
       false},
      {"kokoro with null hidden_dim",
       [] {
         auto j = kokoroMinimal();
         j["hidden_dim"] = nullptr;
         return j;
       }(),
       false},
      {"kitten without max_conv_dim",
       [] {
         auto j = kittenFull();
         j.erase("max_conv_dim");
         return j;
       }(),
       true},
      {"kitten without model_type",
       [] {
         auto j = kittenFull();
         j.erase("model_type");
         return j;
       }(),
       true},
      {"istftnet without hop",
       [] {
         auto j = kokoroMinimal();
         j["istftnet"].erase("gen_istft_hop_size");
         return j;
       }(),
       false},
      {"dilations not lists",
       [] {
         auto j = kokoroMinimal();
         j["istftnet"]["resblock_dilation_sizes"] = {1, 2};
         return j;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kitten)
      EXPECT_THROW(KittenTTSConfig::decode(c.doc), DecodingError);
    else
      EXPECT_THROW(KokoroConfig::decode(c.doc), DecodingError);
  }
}

TEST(KokoroKittenConfig, KittenDefaultsAndOptionalWidth) {
  json j = kittenFull();
  j.erase("decoder_out_dim");
  const KittenTTSConfig c = KittenTTSConfig::decode(j);
  EXPECT_EQ(c.voicesPath, "voices.npz");
  EXPECT_FALSE(c.decoderOutDim);
  EXPECT_EQ(c.sampleRate, 24000);
}

TEST(KokoroKittenConfig, DropoutAlternativeKey) {
  const struct {
    json extra;
    float want;
  } cases[] = {{{{"dropout", 0.3}}, 0.3f},
               {{{"dropout", 0.3}, {"hidden_dropout_prob", 0.2}}, 0.2f},
               {json::object(), 0.1f}};
  for (const auto& c : cases) {
    json p = plbert();
    p.update(c.extra);
    EXPECT_FLOAT_EQ(PLBertConfig::decode(p).hiddenDropoutProb, c.want) << c.extra.dump();
  }
}

TEST(KokoroKittenConfig, QuantizationKeysOfEachFamily) {
  const json q = {{"group_size", 32}, {"bits", 4}};
  const json bad = {{"bits", "four"}};
  for (bool kitten : {false, true}) {
    SCOPED_TRACE(kitten ? "kitten" : "kokoro");
    json j = kitten ? kittenFull() : kokoroMinimal();
    j["quantization"] = nullptr;
    j["quantization_config"] = q;
    const auto got =
        kitten ? KittenTTSConfig::decode(j).quantization : KokoroConfig::decode(j).quantization;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->groupSize, 32);
    j["quantization"] = {{"group_size", 64}, {"bits", 8}};
    j["quantization_config"] = bad;
    if (kitten) {
      EXPECT_THROW(KittenTTSConfig::decode(j), DecodingError);
    } else {
      EXPECT_EQ(KokoroConfig::decode(j).quantization->bits, 8);
    }
  }
  json both = kittenFull();
  both["quantization"] = {{"group_size", 64}, {"bits", 8}};
  both["quantization_config"] = q;
  EXPECT_EQ(KittenTTSConfig::decode(both).quantization->bits, 8);
}

TEST(KokoroKittenConfig, ISTFTNetRoundTrips) {
  const ISTFTNetConfig c = ISTFTNetConfig::decode(istftnet());
  const json encoded = c.encode();
  EXPECT_EQ(ISTFTNetConfig::decode(encoded), c);
  std::vector<std::string> keys;
  for (auto it = encoded.begin(); it != encoded.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 7u);
}

TEST(KokoroKittenConfig, ValidationNamesTheKey) {
  const struct {
    const char* key;
    std::function<void(json&)> edit;
    bool kitten;
  } cases[] = {
      {"plbert.num_attention_heads", [](json& j) { j["plbert"]["num_attention_heads"] = 5; },
       false},
      {"plbert.num_hidden_groups", [](json& j) { j["plbert"]["num_hidden_groups"] = 5; }, false},
      {"plbert.num_hidden_groups", [](json& j) { j["plbert"]["num_hidden_groups"] = 3; }, false},
      {"plbert.inner_group_num", [](json& j) { j["plbert"]["inner_group_num"] = 0; }, false},
      {"text_encoder_kernel_size", [](json& j) { j["text_encoder_kernel_size"] = 4; }, false},
      {"style_dim", [](json& j) { j["style_dim"] = 64; }, false},
      {"vocab", [](json& j) { j["vocab"]["b"] = 10; }, false},
      {"hidden_dim", [](json& j) { j["hidden_dim"] = -1; }, false},
      {"hidden_dim", [](json& j) { j["hidden_dim"] = std::int64_t(1) << 40; }, false},
      {"istftnet.upsample_kernel_sizes",
       [](json& j) {
         j["istftnet"]["upsample_kernel_sizes"] = {5, 5};
       },
       false},
      {"istftnet.upsample_kernel_sizes",
       [](json& j) { j["istftnet"]["upsample_kernel_sizes"] = {4}; }, false},
      {"istftnet.resblock_dilation_sizes",
       [](json& j) {
         j["istftnet"]["resblock_dilation_sizes"] = {{1, 3}, {1, 3, 5}};
       },
       false},
      {"istftnet.resblock_dilation_sizes",
       [](json& j) {
         j["istftnet"]["resblock_dilation_sizes"] = {{1, 3, 5}};
       },
       false},
      {"istftnet.gen_istft_n_fft", [](json& j) { j["istftnet"]["gen_istft_n_fft"] = 7; }, false},
      {"istftnet.gen_istft_n_fft",
       [](json& j) {
         j["istftnet"]["gen_istft_n_fft"] = 6;
         j["istftnet"]["gen_istft_hop_size"] = 4;
       },
       false},
      {"istftnet.upsample_rates", [](json& j) { j["istftnet"]["upsample_rates"] = json::array(); },
       false},
      {"istftnet.gen_istft_hop_size", [](json& j) { j["istftnet"]["gen_istft_hop_size"] = 2; },
       true},
      {"istftnet.upsample_initial_channel", [](json& j) { j["decoder_out_dim"] = 16; }, true},
      {"speed_priors",
       [](json& j) {
         j["speed_priors"] = {{"v", 0.0}};
       },
       true},
      {"speed_priors",
       [](json& j) {
         j["speed_priors"] = {{"v", -1.0}};
       },
       true},
  };
  for (const auto& c : cases) {
    json j = c.kitten ? kittenFull() : kokoroMinimal();
    c.edit(j);
    SCOPED_TRACE(j.dump());
    try {
      if (c.kitten)
        KittenTTSConfig::decode(j).validate();
      else
        KokoroConfig::decode(j).validate();
      ADD_FAILURE() << "accepted";
    } catch (const AudioGenerationError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + std::string(c.key) + "\""), std::string::npos)
          << e.what();
    }
  }
  EXPECT_NO_THROW(KittenTTSConfig::decode(kittenFull()).validate());
}

// ---- weight norm, interpolation, harmonic source -------------------------------------------

TEST(WeightNormedConv, NormOfOnesAndTheLayoutRule) {
  const Array w = weightNorm(tensor::ones({2, 3, 4}), tensor::ones({2, 1, 1}), 0);
  for (float v : w.to_vector<float>()) EXPECT_FLOAT_EQ(v, 1.0f / (std::sqrt(12.0f) + 1e-7f));

  // weight_v [out 2, k 1, in 3] against an input of 2 channels: reversed to [3, 1, 2].
  WeightNormedConv conv(3, 2, 1, 1, 0, 1, 1, false, false);
  conv.weight_v = Array(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 1, 3});
  const Array x = Array(std::vector<float>{1, 0}, {1, 1, 2});
  const Array y = conv(x);
  ASSERT_EQ(y.shape(), (tensor::Shape{1, 1, 3}));
  const float n0 = std::sqrt(14.0f) + 1e-7f;
  EXPECT_NEAR(y.to_vector<float>()[0], 1 / n0, 1e-6);
  EXPECT_NEAR(y.to_vector<float>()[2], 3 / n0, 1e-6);

  // Grouped weights are never reversed.
  WeightNormedConv depthwise(1, 4, 3, 2, 1, 1, 4, true, false);
  const Array t = depthwise(tensor::ones({1, 5, 4}), WeightNormedConv::ConvOp::convTranspose1d);
  EXPECT_EQ(t.shape(), (tensor::Shape{1, 9, 4}));
  WeightNormedConv encoded(3, 6, 4, 2, 1, 1, 1, true, true);
  EXPECT_EQ(encoded.bias->shape(), (tensor::Shape{3}));
  EXPECT_EQ(encoded(tensor::ones({1, 5, 6}), WeightNormedConv::ConvOp::convTranspose1d).shape(),
            (tensor::Shape{1, 10, 3}));
}

TEST(Interpolate1d, EdgeCases) {
  const Array x = Array(std::vector<float>{1, 2, 4, 8}, {1, 1, 4});
  EXPECT_EQ(interpolate1d(x, 4).to_vector<float>(), x.to_vector<float>());
  EXPECT_NEAR(interpolate1d(x, 1).item<float>(), 3.0f, 1e-6);  // position 1.5
  const std::vector<float> up = interpolate1d(x, 8).to_vector<float>();
  const std::vector<float> want = {1, 1.25, 1.75, 2.5, 3.5, 5, 7, 8};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(up[i], want[i], 1e-6) << i;
}

TEST(SineGenerator, VoicingAndReducedLength) {
  SineGenerator gen(24000, 4, 2, 0.1f, 0.003f, 10.0f);
  gen.startPhases = [](const tensor::Shape& s) { return tensor::ones(s); };
  gen.noiseSamples = [](const tensor::Shape& s) { return tensor::ones(s); };
  const Array f0 = Array(std::vector<float>{0, 10, 10.5f}, {1, 3, 1});
  auto [waves, uv, noise] = gen(f0);
  EXPECT_EQ(waves.shape(), (tensor::Shape{1, 3, 3}));
  EXPECT_EQ(uv.to_vector<float>(), (std::vector<float>{0, 0, 1}));
  // Unvoiced frames carry only noise of sineAmp / 3.
  for (int h = 0; h < 3; ++h) {
    EXPECT_FLOAT_EQ(waves.to_vector<float>()[h], 0.1f / 3);
    EXPECT_FLOAT_EQ(noise.to_vector<float>()[3 + h], 0.1f / 3);
    EXPECT_FLOAT_EQ(noise.to_vector<float>()[6 + h], 0.003f);
  }
}

// ---- transforms ----------------------------------------------------------------------------

TEST(KokoroKittenTransforms, MatchTheReference) {
  const auto want = [](const char* key) { return kokoroWant("transforms", key); };
  const KokoroSTFT stft(8, 2, 8);
  auto [mag, phase] = stft.transform(want("x"));
  EXPECT_EQ(mag.shape(), (tensor::Shape{1, 5, 13}));
  EXPECT_LT(maxDiff(mag[0], want("kokoro_mag")), 1e-5);
  EXPECT_LT(maxDiff(phase[0], want("kokoro_phase")), 1e-4);
  const Array back = stft.inverse(mag, phase);
  EXPECT_LT(maxDiff(back.reshape({-1}), want("x")), 1e-5);
  EXPECT_LT(maxDiff(stft.inverse(tensor::expand_dims(want("spec_mag"), 0),
                                 tensor::expand_dims(want("spec_phase"), 0))
                        .reshape({-1}),
                    want("kokoro_inverse")),
            1e-5);

  ISTFTNetConfig c = ISTFTNetConfig::decode(istftnet());
  c.genIstftNFft = 10;
  c.genIstftHopSize = 5;
  const KittenGenerator kitten(128, c);
  auto [km, kp] = kitten.transform(want("y"));
  EXPECT_LT(maxDiff(km[0], want("kitten_mag")), 1e-5);
  EXPECT_LT(maxDiff(kp[0], want("kitten_phase")), 1e-4);
  const Array inv = kitten.inverse(tensor::expand_dims(want("kitten_spec_mag"), 0),
                                   tensor::expand_dims(want("kitten_spec_phase"), 0));
  EXPECT_EQ(inv.shape(), (tensor::Shape{1, 1, 40}));
  EXPECT_LT(maxDiff(inv.reshape({-1}), want("kitten_inverse")), 1e-5);

  EXPECT_LT(maxDiff(unwrapPhase(want("unwrap_in")), want("unwrap_out")), 1e-5);
}

TEST(KokoroKittenTransforms, HanningAndUnwrapEdges) {
  const std::vector<float> h = hanning(21).to_vector<float>();
  EXPECT_FLOAT_EQ(h[10], 1.0f);
  EXPECT_NEAR(h[0], 0.0f, 1e-7);
  EXPECT_EQ(hanning(1).to_vector<float>(), std::vector<float>{1.0f});
  const Array small = Array(std::vector<float>{0.1f, -0.9f, 0.9f, 0.2f}, {1, 4});
  EXPECT_EQ(unwrapPhase(small).to_vector<float>(), small.to_vector<float>());
  const Array single = Array(std::vector<float>{3.0f}, {1, 1});
  EXPECT_EQ(unwrapPhase(single).to_vector<float>(), single.to_vector<float>());
  // A sample whose envelope is zero keeps its raw sum in Kitten's inverse: no NaN.
  ISTFTNetConfig c = ISTFTNetConfig::decode(istftnet());
  c.genIstftNFft = 10;
  const KittenGenerator kitten(128, c);
  const Array out = kitten.inverse(tensor::ones({1, 6, 1}), tensor::zeros({1, 6, 1}));
  EXPECT_EQ(out.shape(), (tensor::Shape{1, 1, 10}));
  const Array two = kitten.inverse(tensor::ones({1, 6, 3}), tensor::zeros({1, 6, 3}));
  for (float v : two.to_vector<float>()) EXPECT_TRUE(std::isfinite(v));
}

// ---- blocks --------------------------------------------------------------------------------

TEST(KokoroKittenBlocks, Shapes) {
  BiLSTM lstm(3, 2);
  EXPECT_EQ(lstm(tensor::ones({5, 3})).shape(), (tensor::Shape{1, 5, 4}));
  const Array one = lstm(tensor::ones({1, 3}));
  EXPECT_EQ(one.shape(), (tensor::Shape{1, 1, 4}));

  InstanceNorm1d norm(2);
  for (float v : norm(tensor::full({1, 2, 4}, Array(3.0f))).to_vector<float>()) EXPECT_EQ(v, 0.0f);

  AdainResBlock1d same(4, 4, 128, false);
  EXPECT_FALSE(same.conv1x1);
  EXPECT_FALSE(same.pool);
  AdainResBlock1d up(4, 2, 128, true);
  const Array s = tensor::random::normal({1, 128});
  EXPECT_EQ(up(tensor::random::normal({1, 4, 5}), s).shape(), (tensor::Shape{1, 2, 10}));
  EXPECT_EQ(UpSample1d("upsample")(tensor::ones({1, 3, 2})).shape(), (tensor::Shape{1, 6, 2}));

  // Snake of 1 with the convolutions turned off: x + sin(x)² per pass on zero-style norm.
  EXPECT_THROW(AdaINResBlock1(4, 3, {1, 3}, 128), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
