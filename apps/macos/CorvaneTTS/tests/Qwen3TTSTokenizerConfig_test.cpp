// The Qwen3-TTS speech-tokenizer and speaker-encoder configurations: lenient decoding, the
// defaults, the missing-file rule, encoding, and the limits checked before any module is built.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"
#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"

namespace corvane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

Qwen3TTSTokenizerConfig qwen3TTSConfigOf(const char* text) {
  return Qwen3TTSTokenizerConfig::decode(json::parse(text));
}

fs::path qwen3TTSScratch(const std::string& name) {
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / ("qwen3tts_config_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(Qwen3TTSTokenizerConfig, EmptyObjectGivesTheDefaults) {
  const auto c = qwen3TTSConfigOf("{}");
  EXPECT_FALSE(c.encoderConfig);  // the registry's row: both sections absent
  EXPECT_FALSE(c.decoderConfig);
  EXPECT_EQ(c.encoderValidNumQuantizers, 16);
  EXPECT_EQ(c.inputSampleRate, 24000);
  EXPECT_EQ(c.outputSampleRate, 24000);
  EXPECT_EQ(c.decodeUpsampleRate, 1920);
  EXPECT_EQ(c.encodeDownsampleRate, 1920);
  EXPECT_EQ(c, Qwen3TTSTokenizerConfig{});
  const auto d = c.decoderOrDefault();
  EXPECT_EQ(d, Qwen3TTSTokenizerDecoderConfig::decode(json::object()));
  EXPECT_EQ(d.latentDim, 1024);
  EXPECT_EQ(d.decoderDim, 1536);
  EXPECT_EQ(d.upsampleRates, (std::vector<int>{8, 5, 4, 3}));
  EXPECT_EQ(d.upsamplingRatios, (std::vector<int>{2, 2}));
  EXPECT_EQ(d.totalUpsample(), 1920);
  EXPECT_EQ(d.numKeyValueHeads, 16);
  const auto e = Qwen3TTSTokenizerEncoderConfig::decode(json::object());
  EXPECT_FLOAT_EQ(e.frameRate, 12.5f);
  EXPECT_EQ(e.upsamplingRatios, (std::vector<int>{8, 6, 5, 4}));
  EXPECT_EQ(e.numQuantizers, 32);
  EXPECT_EQ(e.downsampleStride(), 2);
}

TEST(Qwen3TTSTokenizerConfig, LenientMembers) {
  struct Case {
    const char* text;
    std::function<void(const Qwen3TTSTokenizerConfig&)> check;
  } cases[] = {
      {R"({"decoder_config": null})", [](const auto& c) { EXPECT_FALSE(c.decoderConfig); }},
      {R"({"decoder_config": {}})",
       [](const auto& c) {
         ASSERT_TRUE(c.decoderConfig);
         EXPECT_EQ(*c.decoderConfig, Qwen3TTSTokenizerConfig{}.decoderOrDefault());
       }},
      {R"({"encoder_config": {"frame_rate": 12}})",
       [](const auto& c) { EXPECT_EQ(c.encoderConfig->frameRate, 12.0f); }},
      {R"({"encoder_config": {"use_causal_conv": null, "use_conv_shortcut": null}})",
       [](const auto& c) {
         EXPECT_TRUE(c.encoderConfig->useCausalConv);
         EXPECT_FALSE(c.encoderConfig->useConvShortcut);
       }},
      {R"({"decoder_config": {"upsample_rates": [8, 5, 4]}})",
       [](const auto& c) {
         EXPECT_EQ(c.decoderConfig->upsampleRates, (std::vector<int>{8, 5, 4}));
         EXPECT_EQ(c.decoderConfig->totalUpsample(), 640);
       }},
      {R"({"decoder_config": {"unknown": [1], "latent_dim": 8}, "other": "x"})",
       [](const auto& c) { EXPECT_EQ(c.decoderConfig->latentDim, 8); }},
      {R"({"encode_downsample_rate": null, "decode_upsample_rate": 960})",
       [](const auto& c) {
         EXPECT_EQ(c.encodeDownsampleRate, 1920);
         EXPECT_EQ(c.decodeUpsampleRate, 960);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(qwen3TTSConfigOf(c.text));
  }
}

TEST(Qwen3TTSTokenizerConfig, WrongTypesFailTheWholeDecoding) {
  for (const char* text : {R"({"decoder_config": {"latent_dim": "8"}})", R"({"encoder_config": 5})",
                           R"({"decoder_config": []})",
                           R"({"decoder_config": {"upsample_rates": 3}})",
                           R"({"encoder_valid_num_quantizers": true})",
                           R"({"encoder_config": {"frame_rate": "12.5"}})",
                           R"({"decoder_config": {"rope_theta": [1]}})", R"([])",
                           R"({"encoder_config": {"frame_rate": 1e300}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(qwen3TTSConfigOf(text), DecodingError);
  }
}

TEST(Qwen3TTSTokenizerConfig, EncodingWritesPresentSectionsAndRoundTrips) {
  Qwen3TTSTokenizerConfig c;
  c.decoderConfig = Qwen3TTSTokenizerDecoderConfig{};
  c.decoderConfig->upsampleRates = {4, 4};
  c.encoderValidNumQuantizers = 4;
  const json without = c.encode();
  EXPECT_FALSE(without.contains("encoder_config"));
  EXPECT_TRUE(without.contains("decoder_config"));
  EXPECT_EQ(without["decoder_config"].size(), 24u);
  EXPECT_EQ(Qwen3TTSTokenizerConfig::decode(without), c);
  c.encoderConfig = Qwen3TTSTokenizerEncoderConfig{};
  c.encoderConfig->frameRate = 25;
  const json with = c.encode();
  EXPECT_EQ(with["encoder_config"].size(), 32u);
  EXPECT_EQ(Qwen3TTSTokenizerConfig::decode(json::parse(with.dump())), c);
  EXPECT_FALSE(Qwen3TTSTokenizerConfig{}.encode().contains("decoder_config"));
}

TEST(Qwen3TTSTokenizerConfig, MissingFileWarnsAndGivesTheDefaults) {
  const fs::path model = qwen3TTSScratch("missing");
  fs::create_directories(model / "speech_tokenizer");
  ::testing::internal::CaptureStdout();
  const auto c = Qwen3TTSTokenizerConfig::load(model);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: speech_tokenizer/config.json not found, using defaults\n");
  EXPECT_EQ(c, qwen3TTSConfigOf("{}"));
  // A tokenizer without any configuration file decodes with the default decoder and cannot
  // encode; its layers' values are drawn only when read, so building it costs nothing.
  Qwen3TTSSpeechTokenizer tokenizer(c);
  EXPECT_EQ(tokenizer.decoder->totalUpsample, 1920);
  EXPECT_FALSE(tokenizer.encoderModel);
}

TEST(Qwen3TTSTokenizerConfig, ReadableFileThatDoesNotDecodeFails) {
  const fs::path dir = qwen3TTSScratch("broken");
  for (const char* text : {"{\"decoder_config\": 3}", "not json"}) {
    std::ofstream(dir / "config.json") << text;
    EXPECT_ANY_THROW(Qwen3TTSTokenizerConfig::loadFolder(dir)) << text;
  }
  std::ofstream(dir / "config.json") << R"({"decode_upsample_rate": 32})";
  EXPECT_EQ(Qwen3TTSTokenizerConfig::loadFolder(dir).decodeUpsampleRate, 32);
}

TEST(Qwen3TTSTokenizerConfig, EncoderStrideFollowsTheRates) {
  struct Case {
    float frameRate;
    int stride;
  } cases[] = {{12.5f, 2}, {25.0f, 1}, {40.0f, 1}, {6.25f, 4}};
  Qwen3TTSTokenizerEncoderConfig e;
  for (const auto& c : cases) {
    e.frameRate = c.frameRate;
    EXPECT_EQ(e.downsampleStride(), c.stride) << c.frameRate;
  }
}

// Each refusal names the key (or both counts) that cannot be built.
TEST(Qwen3TTSTokenizerConfig, BuildingRefusesWhatCannotBeBuilt) {
  using Edit = std::function<void(Qwen3TTSTokenizerDecoderConfig&)>;
  struct DecoderCase {
    Edit edit;
    const char* named;
  } decoderCases[] = {
      {[](auto& d) { d.upsampleRates.clear(); }, "upsample_rates"},
      {[](auto& d) { d.upsampleRates.assign(64, 1); }, "upsample_rates"},
      {[](auto& d) { d.decoderDim = 4; }, "decoder_dim"},
      {[](auto& d) { d.upsampleRates[1] = 0; }, "upsample_rates[1]"},
      {[](auto& d) { d.upsamplingRatios[0] = -2; }, "upsampling_ratios[0]"},
      {[](auto& d) { d.numSemanticQuantizers = 0; }, "num_semantic_quantizers"},
      {[](auto& d) { d.numSemanticQuantizers = 17; }, "num_semantic_quantizers"},
      {[](auto& d) { d.numKeyValueHeads = 3; }, "num_key_value_heads"},
      {[](auto& d) { d.numKeyValueHeads = 0; }, "num_key_value_heads"},
      {[](auto& d) { d.headDim = 63; }, "head_dim"},
      {[](auto& d) { d.codebookDim = 511; }, "codebook_dim"},
      {[](auto& d) { d.latentDim = 0; }, "latent_dim"},
      {[](auto& d) { d.hiddenSize = 1 << 20; }, "hidden_size"},
      {[](auto& d) { d.codebookSize = 0; }, "codebook_size"},
      {[](auto& d) { d.upsampleRates = {1 << 12, 1 << 12}; }, "samples per code frame"},
  };
  for (const auto& c : decoderCases) {
    Qwen3TTSTokenizerConfig config;
    config.decoderConfig = Qwen3TTSTokenizerDecoderConfig{};
    c.edit(*config.decoderConfig);
    try {
      Qwen3TTSSpeechTokenizer tokenizer(config);
      ADD_FAILURE() << "built despite " << c.named;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  using EncoderEdit = std::function<void(Qwen3TTSTokenizerEncoderConfig&)>;
  struct EncoderCase {
    EncoderEdit edit;
    std::vector<const char*> named;
  } encoderCases[] = {
      {[](auto& e) { e.numKeyValueHeads = 0; }, {"num_key_value_heads"}},
      {[](auto& e) { e.numKeyValueHeads = 4; }, {"num_key_value_heads\" is 4", "num_attention_heads\" is 8"}},
      {[](auto& e) { e.frameRate = 0; }, {"frame_rate"}},
      {[](auto& e) { e.frameRate = std::numeric_limits<float>::quiet_NaN(); }, {"frame_rate"}},
      {[](auto& e) { e.frameRate = 1e-30f; }, {"stride"}},
      {[](auto& e) { e.numSemanticQuantizers = 33; }, {"num_semantic_quantizers"}},
      {[](auto& e) { e.upsamplingRatios[2] = 0; }, {"upsampling_ratios[2]"}},
      {[](auto& e) { e.hiddenSize = 500; }, {"hidden_size"}},
      {[](auto& e) { e.audioChannels = 0; }, {"audio_channels"}},
      {[](auto& e) { e.kernelSize = 0; }, {"kernel_size"}},
  };
  for (const auto& c : encoderCases) {
    Qwen3TTSTokenizerConfig config;
    config.encoderConfig = Qwen3TTSTokenizerEncoderConfig{};
    c.edit(*config.encoderConfig);
    try {
      Qwen3TTSSpeechTokenizer tokenizer(config);
      ADD_FAILURE() << "built despite " << c.named[0];
    } catch (const std::invalid_argument& e) {
      for (const char* n : c.named) EXPECT_NE(std::string(e.what()).find(n), std::string::npos) << e.what();
    }
  }
}

TEST(Qwen3TTSSpeakerEncoderConfig, EmptyObjectEqualsTheConstructor) {
  EXPECT_EQ(Qwen3TTSSpeakerEncoderConfig::decode(json::object()), Qwen3TTSSpeakerEncoderConfig());
  const Qwen3TTSSpeakerEncoderConfig c;
  EXPECT_EQ(c.melDim, 128);
  EXPECT_EQ(c.encDim, 1024);
  EXPECT_EQ(c.encChannels, (std::vector<int>{512, 512, 512, 512, 1536}));
  EXPECT_EQ(c.encKernelSizes, (std::vector<int>{5, 3, 3, 3, 1}));
  EXPECT_EQ(c.encDilations, (std::vector<int>{1, 2, 3, 4, 1}));
  EXPECT_EQ(c.encAttentionChannels, 128);
  EXPECT_EQ(c.encRes2netScale, 8);
  EXPECT_EQ(c.encSeChannels, 128);
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_NO_THROW(c.validate());
}

TEST(Qwen3TTSSpeakerEncoderConfig, DecodesEncodesAndKeepsListsAsWritten) {
  const auto c = Qwen3TTSSpeakerEncoderConfig::decode(
      json::parse(R"({"enc_channels": [8, 8, 8], "enc_dim": null, "mel_dim": 40})"));
  EXPECT_EQ(c.encChannels, (std::vector<int>{8, 8, 8}));
  EXPECT_EQ(c.encDim, 1024);
  EXPECT_EQ(c.melDim, 40);
  EXPECT_EQ(Qwen3TTSSpeakerEncoderConfig::decode(c.encode()), c);
  EXPECT_EQ(c.encode().size(), 9u);
  EXPECT_THROW(Qwen3TTSSpeakerEncoderConfig::decode(json::parse(R"({"enc_channels": 8})")),
               DecodingError);
}

TEST(Qwen3TTSSpeakerEncoderConfig, BuildingRefusesInconsistentLists) {
  using Edit = std::function<void(Qwen3TTSSpeakerEncoderConfig&)>;
  struct Case {
    Edit edit;
    const char* named;
  } cases[] = {
      {[](auto& c) { c.encChannels.clear(); }, "enc_channels"},
      {[](auto& c) { c.encKernelSizes = {5, 3}; }, "enc_kernel_sizes"},
      {[](auto& c) { c.encDilations = {}; }, "enc_dilations"},
      {[](auto& c) { c.encRes2netScale = 0; }, "enc_res2net_scale"},
      {[](auto& c) { c.encRes2netScale = 7; }, "enc_res2net_scale"},
      {[](auto& c) { c.encChannels = {512, 256, 256, 256, 768}; }, "must equal"},
      {[](auto& c) { c.encChannels = {512, 512, 512, 512, 1024}; }, "add up"},
      {[](auto& c) { c.encChannels = {96, 128}; }, "enc_channels[0]"},
      {[](auto& c) { c.encKernelSizes[1] = 0; }, "enc_kernel_sizes[1]"},
      {[](auto& c) { c.melDim = 0; }, "mel_dim"},
      {[](auto& c) { c.encDim = -1; }, "enc_dim"},
  };
  for (const auto& c : cases) {
    Qwen3TTSSpeakerEncoderConfig config;
    c.edit(config);
    try {
      Qwen3TTSSpeakerEncoder encoder(config);
      ADD_FAILURE() << "built despite " << c.named;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
