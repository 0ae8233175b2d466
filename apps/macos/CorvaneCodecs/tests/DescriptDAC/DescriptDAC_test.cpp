#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "CorvaneCodecs/tests/DACTestSupport.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::DescriptDAC;
using corvane::DescriptDACConfig;
using corvane::testing::maxDiff;
using corvane::testing::thrownMessage;
using tensor::Array;
namespace fs = std::filesystem;

fs::path fixtures() {
  static const fs::path dir = corvane::testing::dacFixtures("descript");
  return dir;
}

const std::map<std::string, Array>& expected() {
  static const auto arrays = corvane::testing::loadArrays(fixtures() / "descript_expected.safetensors");
  return arrays;
}

std::shared_ptr<DescriptDAC> referenceCodec() {
  static const auto codec = DescriptDAC::fromModelDirectory(fixtures() / "descript");
  return codec;
}

nlohmann::json configJSON(const std::string& folder) {
  return nlohmann::json::parse(corvane::testing::readText(fixtures() / folder / "config.json"));
}

// ---- configuration --------------------------------------------------------------------------

TEST(DescriptDACConfigTest, PrimaryAndPublishedKeys) {
  const DescriptDACConfig primary = DescriptDACConfig::decode(configJSON("descript"));
  DescriptDACConfig published = DescriptDACConfig::decode(configJSON("descript_published"));
  EXPECT_FALSE(published.latentDim.has_value());
  published.latentDim = 32;
  EXPECT_EQ(published, primary);

  nlohmann::json both = configJSON("descript_published");
  both["encoder_dim"] = 12;
  EXPECT_EQ(DescriptDACConfig::decode(both).encoderDim, 12);
  both["latent_dim"] = nullptr;
  both["hidden_size"] = 1024;
  EXPECT_EQ(DescriptDACConfig::decode(both).latentDim, std::optional<std::int64_t>(1024));

  const nlohmann::json written = DescriptDACConfig::decode(configJSON("descript_published")).encode();
  for (const char* key : {"encoder_hidden_size", "downsampling_ratios", "sampling_rate", "latent_dim", "hidden_size"}) {
    EXPECT_FALSE(written.contains(key)) << key;
  }
  EXPECT_EQ(written.size(), 8u);
  EXPECT_EQ(DescriptDACConfig::decode(primary.encode()), primary);

  struct Case { const char* name; std::function<void(nlohmann::json&)> edit; const char* key; };
  const std::vector<Case> cases = {
      {"string encoder_dim beside a valid alternative",
       [](auto& j) { j["encoder_dim"] = "8"; j["encoder_hidden_size"] = 8; }, "encoder_dim"},
      {"no n_codebooks", [](auto& j) { j.erase("n_codebooks"); }, "n_codebooks"},
      {"no sample rate under either name", [](auto& j) { j.erase("sample_rate"); }, "sampling_rate"},
      {"no decoder rates", [](auto& j) { j.erase("decoder_rates"); }, "upsampling_ratios"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = configJSON("descript");
    c.edit(j);
    try {
      DescriptDACConfig::decode(j);
      ADD_FAILURE() << c.name;
    } catch (const corvane::DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(DescriptDACConfigTest, DerivedWidthAndRefusals) {
  DescriptDACConfig c = DescriptDACConfig::decode(configJSON("descript_published"));
  c.encoderDim = 2;
  c.encoderRates = {2, 2, 2, 2};
  EXPECT_EQ(DescriptDAC(c).latentDim, 32);  // 2 × 2^4
  struct Case { const char* name; std::function<void(DescriptDACConfig&)> edit; const char* field; };
  const std::vector<Case> cases = {
      {"zero rate", [](auto& x) { x.encoderRates = {2, 0}; }, "encoder_rates"},
      {"zero codebooks", [](auto& x) { x.nCodebooks = 0; }, "n_codebooks"},
      {"width overflow", [](auto& x) { x.encoderRates.assign(70, 1); }, "width"},
      {"decoder halved to nothing", [](auto& x) { x.decoderDim = 2; }, "decoder_dim"},
      {"negative latent", [](auto& x) { x.latentDim = -4; }, "latent_dim"},
  };
  for (const auto& k : cases) {
    DescriptDACConfig config = DescriptDACConfig::decode(configJSON("descript"));
    k.edit(config);
    const std::string message = thrownMessage([&] { DescriptDAC{config}; });
    EXPECT_NE(message.find(k.field), std::string::npos) << k.name << ": " << message;
  }
}

// ---- layers ---------------------------------------------------------------------------------

TEST(DescriptDACLayersTest, EncoderAndDecoderLengths) {
  corvane::DescriptEncoder encoder(16, {2, 4}, 8);
  EXPECT_EQ(encoder.encDim, 64);
  EXPECT_EQ(encoder(tensor::zeros({1, 64, 1})).shape(), (tensor::Shape{1, 8, 8}));
  corvane::DescriptDecoder decoder(8, 256, {4, 2}, 1);
  const Array wave = decoder(tensor::random::normal({1, 8, 8}));
  EXPECT_EQ(wave.shape(), (tensor::Shape{1, 64, 1}));
  EXPECT_LE(tensor::max(tensor::abs(wave)).item<float>(), 1.0f);
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [k, v] : decoder.parameters()) shapes.emplace(k, v.shape());
  EXPECT_EQ(shapes.at("model.2.block.1.weight_v"), (tensor::Shape{64, 4, 128}));
  EXPECT_EQ(shapes.at("model.3.alpha"), (tensor::Shape{1, 1, 64}));
  EXPECT_EQ(corvane::DescriptDecoder(8, 4, {}, 1)(tensor::zeros({1, 5, 8})).shape(), (tensor::Shape{1, 5, 1}));
  corvane::DescriptSnake1d snake(2);
  snake.alpha = Array(std::vector<float>{0.0f, 1.0f}, {1, 1, 2});
  const Array x = tensor::random::normal({1, 4, 2});
  EXPECT_EQ(maxDiff(tensor::take(snake(x), 0, 2), tensor::take(x, 0, 2)), 0.0);
}

TEST(DescriptDACLayersTest, QuantizerCases) {
  const auto codec = referenceCodec();
  auto& rvq = *codec->quantizer;
  const Array z = expected().at("z");
  const auto all = rvq(z, 9);  // more than there are: every quantizer runs
  EXPECT_EQ(all.codes.shape(), (tensor::Shape{2, 3, 8}));
  EXPECT_EQ(all.latents.shape(), (tensor::Shape{2, 12, 8}));
  EXPECT_EQ(rvq(z, 2).codes.shape(), (tensor::Shape{2, 2, 8}));
  EXPECT_LT(maxDiff(rvq.fromCodes(all.codes).zQ, all.zQ), 1e-5);
  EXPECT_EQ(maxDiff(rvq.fromLatents(all.latents).codes, all.codes), 0.0);
  EXPECT_THROW(rvq(z, 0), std::invalid_argument);
  // A zero latent row normalises to zeros and stays finite.
  const auto [zq, idx] = rvq.quantizers[0].decodeLatents(tensor::zeros({1, 4, 3}));
  EXPECT_TRUE(tensor::all(tensor::isfinite(zq)).item<bool>());

  struct Case { const char* name; Array codes; const char* text; };
  Array negative = tensor::astype(all.codes, tensor::Dtype::Int32);
  negative.set({0, 1, 3}, Array(-1));
  Array high = tensor::astype(all.codes, tensor::Dtype::Int32);
  high.set({1, 2, 0}, Array(16));
  for (const Case& c : {Case{"-1", negative, "Code -1 of codebook 1"}, Case{"16", high, "Code 16 of codebook 2"},
                        Case{"4 codebooks", tensor::zeros({1, 4, 2}, tensor::Dtype::Int32), "4 codebooks"},
                        Case{"none", tensor::zeros({1, 0, 2}, tensor::Dtype::Int32), "0 codebooks"}}) {
    EXPECT_NE(thrownMessage([&] { codec->decodeFromCodes(c.codes); }).find(c.text), std::string::npos) << c.name;
  }
}

// ---- the codec against the torch reference --------------------------------------------------

TEST(DescriptDACTest, MatchesTheReference) {
  for (const std::string folder : {"descript", "descript_published"}) {
    SCOPED_TRACE(folder);
    const auto codec = folder == "descript" ? referenceCodec() : DescriptDAC::fromModelDirectory(fixtures() / folder);
    EXPECT_EQ(codec->latentDim, 32);
    EXPECT_EQ(codec->codecSampleRate(), std::optional<double>(16000.0));
    const Array audio = expected().at("audio");
    const auto encoded = codec->encode(codec->preprocess(audio, 16000));
    EXPECT_LT(maxDiff(codec->encoder(codec->preprocess(audio)), expected().at("z")), 1e-4);
    EXPECT_EQ(maxDiff(encoded.codes, expected().at("codes")), 0.0);
    EXPECT_LT(maxDiff(encoded.zQ, expected().at("zq")), 1e-4);
    EXPECT_LT(maxDiff(encoded.latents, expected().at("latents")), 1e-4);
    EXPECT_LT(maxDiff(codec->quantizer->fromCodes(encoded.codes).zQ, expected().at("zq")), 1e-4);
    EXPECT_LT(maxDiff(codec->decodeFromCodes(encoded.codes), expected().at("decoded")), 1e-4);
    const auto two = codec->encode(codec->preprocess(audio), 2);
    EXPECT_EQ(maxDiff(two.codes, expected().at("codes2")), 0.0);
    EXPECT_LT(maxDiff(codec->decode(codec->quantizer->fromCodes(two.codes).zQ), codec->decode(expected().at("zq2"))), 1e-4);

    const corvane::DescriptEncodedAudio record = codec->encodeAudio(audio);
    EXPECT_EQ(record.originalLength, 61);
    EXPECT_LT(maxDiff(codec->decodeAudio(record), expected().at("fitted")), 1e-4);
    EXPECT_EQ(maxDiff(codec->reconstruct(audio), codec->decodeAudio(codec->encodeAudio(audio))), 0.0);
    const auto roundTrip = (*codec)(audio, std::nullopt, std::nullopt, false);
    // Unquantised, the decoder takes latents up to |46| into a saturated tanh, and float32 cannot
    // reach 1e-4 (torch's float32 run of the same equations misses it by almost twice): here the
    // bound is torch's own float32 error, where that is larger.
    const Array& exact = expected().at("decoded_unquantized");
    const double floor32 = maxDiff(expected().at("decoded_unquantized_f32"), exact);
    EXPECT_LT(maxDiff(roundTrip.audio, exact), std::max(1e-4, floor32)) << "torch float32: " << floor32;
    EXPECT_EQ(roundTrip.codes.shape(), (tensor::Shape{2, 0, 8}));
    EXPECT_EQ(roundTrip.commitmentLoss.item<float>(), 0.0f);
  }
}

TEST(DescriptDACTest, PaddingFittingAndRates) {
  const auto codec = referenceCodec();
  EXPECT_EQ(codec->preprocess(tensor::zeros({1, 61, 1})).shape()[1], 64);
  EXPECT_EQ(codec->preprocess(tensor::zeros({1, 64, 1})).shape()[1], 64);
  const std::string message = thrownMessage([&] { codec->preprocess(tensor::zeros({1, 64, 1}), 44100); });
  EXPECT_NE(message.find("44100"), std::string::npos) << message;
  EXPECT_NE(message.find("16000"), std::string::npos) << message;
  // A record longer than the decode is padded with zeros.
  const auto record = codec->encodeAudio(tensor::zeros({1, 16, 1}));
  const Array padded = codec->decodeAudio({record.codes, 20});
  EXPECT_EQ(padded.shape()[1], 20);
  EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(padded, {0, 16, 0}, {1, 20, 1}))).item<float>(), 0.0f);
}

// ---- loading --------------------------------------------------------------------------------

TEST(DescriptDACLoadingTest, SanitizeRewritesCheckpointNames) {
  struct Case { std::string from, to; };
  for (const auto& c : std::vector<Case>{
           {"encoder.block.layers.0.weight_v", "encoder.block.0.weight_v"},
           {"decoder.model.layers.1.block.layers.0.alpha", "decoder.model.1.block.0.alpha"},
           {"quantizer.quantizers.0.in_proj.weight_g", "quantizer.quantizers.0.inProj.weight_g"},
           {"quantizer.quantizers.2.out_proj.bias", "quantizer.quantizers.2.outProj.bias"},
           {"quantizer.quantizers.1.codebook.weight", "quantizer.quantizers.1.codebook.weight"}}) {
    const auto out = DescriptDAC::sanitize({{c.from, tensor::ones({2, 3})}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.to);
    EXPECT_EQ(out.begin()->second.shape(), (tensor::Shape{2, 3}));
  }
}

TEST(DescriptDACLoadingTest, StrictLoadingAndTheHub) {
  struct Case { const char* name; std::function<void(std::map<std::string, Array>&)> edit; const char* key; };
  const std::vector<Case> cases = {
      {"unused key", [](auto& w) { w["decoder.extra.weight"] = tensor::zeros({1}); }, "decoder.extra.weight"},
      {"more codebooks than the configuration",
       [](auto& w) { w["quantizer.quantizers.3.codebook.weight"] = tensor::zeros({16, 4}); },
       "quantizer.quantizers.3.codebook.weight"},
      {"missing tensor", [](auto& w) { w.erase("decoder.model.layers.0.bias"); }, "decoder.model.0.bias"},
      {"wrong shape", [](auto& w) { w["quantizer.quantizers.0.codebook.weight"] = tensor::zeros({16, 5}); },
       "quantizer.quantizers.0.codebook.weight"},
  };
  for (const auto& c : cases) {
    const auto folder = corvane::testing::editedFolder(fixtures() / "descript", std::string("descript-") + c.name, c.edit);
    const std::string message = thrownMessage([&] { DescriptDAC::fromModelDirectory(folder); });
    EXPECT_NE(message.find(c.key), std::string::npos) << c.name << ": " << message;
  }
  // Only "model.safetensors" is read.
  const fs::path split = corvane::testing::scratchFolder("descript-split");
  fs::copy_file(fixtures() / "descript" / "config.json", split / "config.json");
  fs::copy_file(fixtures() / "descript" / "model.safetensors", split / "weights.safetensors");
  EXPECT_THROW(DescriptDAC::fromModelDirectory(split), std::exception);

  kestro::testing::LoopbackServer server;
  corvane::testing::FakeHub hub(server, "acme/dac");
  hub.addFile("config.json", corvane::testing::readText(fixtures() / "descript_published" / "config.json"));
  hub.addFile("model.safetensors", corvane::testing::readText(fixtures() / "descript" / "model.safetensors"));
  hub.publish();
  const corvane::HubCache cache{corvane::testing::scratchFolder("descript-hub"), {}, server.url()};
  const auto codec = DescriptDAC::fromPretrained("acme/dac", cache).get();
  const Array codes = expected().at("codes");
  EXPECT_EQ(maxDiff(codec->decodeFromCodes(codes), referenceCodec()->decodeFromCodes(codes)), 0.0);
  for (const std::string id : {"acme", "/dac", "acme/", ""}) {
    try {
      DescriptDAC::fromPretrained(id, cache).get();
      ADD_FAILURE() << id;
    } catch (const corvane::DescriptDACError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + id);
      EXPECT_EQ(std::string(corvane::DescriptDACError::domain()), "DescriptDAC");
      EXPECT_EQ(e.code(), 1);
    }
  }
}

}  // namespace
