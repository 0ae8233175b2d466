#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/IndexTTS/IndexTTSBigVGANConditioning.h"
#include "CorvaneTTS/IndexTTS/IndexTTSConfig.h"
#include "CorvaneTTS/IndexTTS/IndexTTSCore.h"

namespace corvane {
namespace {

using nlohmann::json;

json requiredGPT() {
  return {{"model_dim", 64},
          {"heads", 4},
          {"layers", 2},
          {"max_mel_tokens", 40},
          {"max_text_tokens", 30},
          {"number_text_tokens", 200},
          {"number_mel_codes", 66},
          {"start_mel_token", 64},
          {"stop_mel_token", 65},
          {"start_text_token", 198},
          {"stop_text_token", 199}};
}

TEST(IndexTTSConfig, DecodesTheRequiredKeysAndDefaultsTheRest) {
  const IndexTTSConfig c = IndexTTSConfig::decode({{"gpt", requiredGPT()}});
  EXPECT_EQ(c.modelType, "indextts");
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.tokenizerName, "");
  EXPECT_EQ(c.bigvgan.upsampleRates, (std::vector<int>{8, 8, 2, 2}));
  EXPECT_EQ(c.bigvgan.upsampleKernelSizes, (std::vector<int>{16, 16, 4, 4}));
  EXPECT_EQ(c.bigvgan.resblockDilationSizes,
            (std::vector<std::vector<int>>{{1, 3, 5}, {1, 3, 5}, {1, 3, 5}}));
  EXPECT_EQ(c.bigvgan.activation, "snakebeta");
  EXPECT_EQ(c.bigvgan.gptDim, 1);
  EXPECT_EQ(c.bigvgan.speakerEmbeddingDim, 1);
  EXPECT_TRUE(c.bigvgan.condDVectorInEachUpsamplingLayer);
  const auto& g = c.gpt;
  EXPECT_EQ(g.modelDim, 64);
  EXPECT_EQ(g.stopTextToken, 199);
  EXPECT_TRUE(g.useMelCodesAsInput);
  EXPECT_EQ(g.melLengthCompression, 1024);
  EXPECT_EQ(g.conditionType, "conformer_perceiver");
  EXPECT_EQ(g.maxConditioningInputs, 1);
  EXPECT_EQ(g.conditionNumLatent, 32);
  const auto& m = g.conditionModule;
  EXPECT_EQ(m, IndexTTSConformerConfig{});
  EXPECT_EQ(m.inputSize, 100);
  EXPECT_EQ(m.outputSize, 256);
  EXPECT_EQ(m.numBlocks, 6);
  EXPECT_EQ(m.linearUnits, 2048);
  EXPECT_EQ(m.attentionHeads, 4);
  EXPECT_EQ(m.posEncLayerType, "rel_pos");
  EXPECT_EQ(m.inputLayer, "conv2d");
  EXPECT_EQ(m.cnnModuleKernel, 15);
  EXPECT_EQ(m.posEmbMaxLen, 2048);
  EXPECT_FALSE(m.causalDownsampling);
  EXPECT_TRUE(m.useBias);
  EXPECT_TRUE(m.xscaling);
  EXPECT_FALSE(m.macaronStyle);
  EXPECT_EQ(m.perceiverMult, 2);
}

TEST(IndexTTSConfig, RefusesMissingKeysAndWrongTypes) {
  EXPECT_THROW(IndexTTSConfig::decode(json::object()), DecodingError);
  for (const auto& key : {"model_dim", "heads", "layers", "max_mel_tokens", "max_text_tokens",
                          "number_text_tokens", "number_mel_codes", "start_mel_token",
                          "stop_mel_token", "start_text_token", "stop_text_token"}) {
    SCOPED_TRACE(key);
    json gpt = requiredGPT();
    gpt.erase(key);
    try {
      IndexTTSConfig::decode({{"gpt", gpt}});
      ADD_FAILURE() << "decoded without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    }
  }
  const std::vector<std::pair<std::string, json>> wrong = {
      {"gpt", {{"heads", "4"}}},
      {"gpt", {{"use_mel_codes_as_input", 1}}},
      {"gpt", {{"condition_module", {{"use_bias", "yes"}}}}},
      {"gpt", {{"condition_module", 3}}},
      {"bigvgan", {{"upsample_rates", {1.5}}}},
      {"bigvgan", {{"resblock_dilation_sizes", {1, 3}}}},
      {"sample_rate", "24000"},
  };
  for (const auto& [section, patch] : wrong) {
    SCOPED_TRACE(patch.dump());
    json doc = {{"gpt", requiredGPT()}};
    if (section == "sample_rate") {
      doc["sample_rate"] = patch;
    } else if (section == "gpt") {
      doc["gpt"].update(patch);
    } else {
      doc[section] = patch;
    }
    EXPECT_THROW(IndexTTSConfig::decode(doc), DecodingError);
  }
}

TEST(IndexTTSConfig, HonoursGivenValuesAndRoundTrips) {
  json gpt = requiredGPT();
  gpt["condition_module"] = {{"output_size", 128}};
  IndexTTSConfig c = IndexTTSConfig::decode({{"gpt", gpt}});
  IndexTTSConformerConfig onlyWidth;
  onlyWidth.outputSize = 128;
  EXPECT_EQ(c.gpt.conditionModule, onlyWidth);
  gpt["condition_module"] = {{"use_bias", false}, {"xscaling", false}, {"input_layer", nullptr}};
  c = IndexTTSConfig::decode({{"gpt", gpt}, {"tokenizer_name", nullptr}});
  EXPECT_FALSE(c.gpt.conditionModule.useBias);
  EXPECT_FALSE(c.gpt.conditionModule.xscaling);
  EXPECT_EQ(c.gpt.conditionModule.inputLayer, "conv2d");

  const IndexTTSConfig custom{
      "index_tts",
      IndexTTSBigVGANConditioningConfig{
          80, {4, 2}, {8, 4}, 32, "2", {3}, {{1, 2}}, "snake", false, false, false, 64, 16, false},
      IndexTTSGPTConfig{64, 4, 2, 40, 30, 200, 66, 64, 65, 198, 199, true, 256,
                        "conformer_perceiver",
                        IndexTTSConformerConfig{20, 32, 2, 64, 2, "abs_pos", "conv2d6", 7, 100,
                                                true, false, false, true, 3},
                        2, 4},
      "owner/tok", 16000};
  const json encoded = custom.encode();
  EXPECT_EQ(encoded["gpt"]["condition_module"].size(), 14u);
  EXPECT_EQ(encoded["bigvgan"].size(), 14u);
  EXPECT_EQ(encoded["gpt"].size(), 17u);
  EXPECT_EQ(encoded.size(), 5u);
  EXPECT_EQ(IndexTTSConfig::decode(encoded), custom);
  EXPECT_EQ(IndexTTSConfig::decode(IndexTTSConfig::decode({{"gpt", requiredGPT()}}).encode()),
            IndexTTSConfig::decode({{"gpt", requiredGPT()}}));
}

TEST(IndexTTSConfig, ValidatesTheSwitchesInOrder) {
  IndexTTSConfig c = IndexTTSConfig::decode({{"gpt", requiredGPT()}});
  EXPECT_NO_THROW(validateIndexTTSConfig(c));
  c.gpt.conditionType = "perceiver";
  c.gpt.useMelCodesAsInput = false;
  try {
    validateIndexTTSConfig(c);
    ADD_FAILURE();
  } catch (const IndexTTSError& e) {
    EXPECT_EQ(e.kind(), IndexTTSError::Kind::unsupportedFullPipeline);
    EXPECT_NE(std::string(e.what()).find("use_mel_codes_as_input=true"), std::string::npos);
  }
  c.gpt.useMelCodesAsInput = true;
  try {
    validateIndexTTSConfig(c);
    ADD_FAILURE();
  } catch (const IndexTTSError& e) {
    EXPECT_EQ(e.kind(), IndexTTSError::Kind::unsupportedFullPipeline);
    EXPECT_NE(std::string(e.what()).find("condition_type=conformer_perceiver"), std::string::npos);
  }
}

TEST(IndexTTSConfig, DescribesEveryError) {
  const std::vector<std::pair<IndexTTSError, std::string>> cases = {
      {IndexTTSError::invalidRepositoryID("a b"), "Invalid IndexTTS repository ID: a b"},
      {IndexTTSError::missingWeights("/m"), "No IndexTTS safetensors weights found in /m"},
      {IndexTTSError::missingTokenizer("/m"), "No IndexTTS tokenizer.model found in /m"},
      {IndexTTSError::invalidInput("bad"), "Invalid IndexTTS input: bad"},
      {IndexTTSError::unsupportedFullPipeline("Only this."), "Only this."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
  EXPECT_EQ(IndexTTSError::missingTokenizer("/m").payload(), "/m");
}

// Sizes the networks cannot be built or run with, refused before any layer exists.
TEST(IndexTTSConfig, RefusesSizesTheNetworksCannotHold) {
  const auto base = [] {
    IndexTTSConfig c = IndexTTSConfig::decode({{"gpt", requiredGPT()}});
    c.gpt.conditionModule = IndexTTSConformerConfig{20, 32, 1,     64,   2,    "rel_pos", "conv2d",
                                                    7,  64, false, true, true, false,     2};
    c.gpt.conditionNumLatent = 4;
    c.bigvgan = IndexTTSBigVGANConditioningConfig{20,      {4, 2}, {8, 4}, 32,    "1", {3}, {{1}},
                                                  "snake", false,  true,   false, 64,  16,  true};
    return c;
  };
  EXPECT_NO_THROW(base().checkSizes());
  EXPECT_NO_THROW(base().bigvgan.checkSizes());
  const std::vector<std::pair<std::string, std::function<void(IndexTTSConfig&)>>> cases = {
      {"gpt.model_dim", [](auto& c) { c.gpt.modelDim = 0; }},
      {"gpt.heads", [](auto& c) { c.gpt.heads = 0; }},
      {"gpt.heads", [](auto& c) { c.gpt.heads = 5; }},
      {"gpt.layers", [](auto& c) { c.gpt.layers = 0; }},
      {"gpt.number_text_tokens", [](auto& c) { c.gpt.numberTextTokens = 0; }},
      {"gpt.number_mel_codes", [](auto& c) { c.gpt.numberMelCodes = 0; }},
      {"gpt.max_mel_tokens", [](auto& c) { c.gpt.maxMelTokens = -1; }},
      {"gpt.max_text_tokens", [](auto& c) { c.gpt.maxTextTokens = -1; }},
      {"gpt.max_conditioning_inputs", [](auto& c) { c.gpt.maxConditioningInputs = -1; }},
      {"gpt.max_mel_tokens", [](auto& c) { c.gpt.maxMelTokens = 2147483647; }},
      {"gpt.start_mel_token", [](auto& c) { c.gpt.startMelToken = 66; }},
      {"gpt.stop_mel_token", [](auto& c) { c.gpt.stopMelToken = -1; }},
      {"gpt.start_text_token", [](auto& c) { c.gpt.startTextToken = 201; }},
      {"gpt.stop_text_token", [](auto& c) { c.gpt.stopTextToken = -2; }},
      {"gpt.condition_num_latent", [](auto& c) { c.gpt.conditionNumLatent = 0; }},
      {"gpt.model_dim",
       [](auto& c) {
         c.gpt.modelDim = 1 << 30;
         c.gpt.heads = 1;
       }},
      {"gpt.condition_module.output_size",
       [](auto& c) {
         c.gpt.conditionModule.outputSize = 31;
         c.gpt.conditionModule.attentionHeads = 1;
       }},
      {"gpt.condition_module.attention_heads",
       [](auto& c) { c.gpt.conditionModule.attentionHeads = 0; }},
      {"gpt.condition_module.attention_heads",
       [](auto& c) { c.gpt.conditionModule.attentionHeads = 3; }},
      {"gpt.condition_module.num_blocks", [](auto& c) { c.gpt.conditionModule.numBlocks = -1; }},
      {"gpt.condition_module.cnn_module_kernel",
       [](auto& c) { c.gpt.conditionModule.cnnModuleKernel = 6; }},
      {"gpt.condition_module.cnn_module_kernel",
       [](auto& c) { c.gpt.conditionModule.cnnModuleKernel = -1; }},
      {"gpt.condition_module.input_size", [](auto& c) { c.gpt.conditionModule.inputSize = 0; }},
      {"gpt.condition_module.perceiver_mult",
       [](auto& c) { c.gpt.conditionModule.perceiverMult = 0; }},
      {"gpt.condition_module.input_size",
       [](auto& c) { c.gpt.conditionModule.inputSize = 1 << 28; }},
  };
  for (const auto& [key, change] : cases) {
    SCOPED_TRACE(key);
    IndexTTSConfig c = base();
    change(c);
    try {
      IndexTTSCore core(c);
      ADD_FAILURE() << "built";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(e.codingPath(), key);
    }
  }
  // An odd width is fine without relative positions.
  IndexTTSConfig odd = base();
  odd.gpt.conditionModule.posEncLayerType = "abs_pos";
  odd.gpt.conditionModule.outputSize = 31;
  odd.gpt.conditionModule.attentionHeads = 1;
  EXPECT_NO_THROW(odd.checkSizes());

  const std::vector<std::pair<std::string, std::function<void(IndexTTSBigVGANConditioningConfig&)>>>
      vocoder = {
          {"bigvgan.upsample_kernel_sizes", [](auto& v) { v.upsampleKernelSizes = {8}; }},
          {"bigvgan.resblock_dilation_sizes", [](auto& v) { v.resblockDilationSizes = {}; }},
          {"bigvgan.resblock_kernel_sizes",
           [](auto& v) {
             v.resblockKernelSizes = {};
             v.resblockDilationSizes = {};
           }},
          {"bigvgan.upsample_rates.1",
           [](auto& v) {
             v.upsampleRates = {4, 0};
           }},
          {"bigvgan.upsample_kernel_sizes.0",
           [](auto& v) {
             v.upsampleKernelSizes = {3, 4};
           }},
          {"bigvgan.upsample_initial_channel", [](auto& v) { v.upsampleInitialChannel = 3; }},
          {"bigvgan.resblock_kernel_sizes.0", [](auto& v) { v.resblockKernelSizes = {0}; }},
          {"bigvgan.resblock_dilation_sizes.0.0", [](auto& v) { v.resblockDilationSizes = {{0}}; }},
          {"bigvgan.gpt_dim", [](auto& v) { v.gptDim = 0; }},
          {"bigvgan.speaker_embedding_dim", [](auto& v) { v.speakerEmbeddingDim = 0; }},
          {"bigvgan.num_mels", [](auto& v) { v.numMels = 0; }},
      };
  for (const auto& [key, change] : vocoder) {
    SCOPED_TRACE(key);
    IndexTTSBigVGANConditioningConfig v = base().bigvgan;
    change(v);
    try {
      IndexTTSBigVGANConditioning built(v);
      ADD_FAILURE() << "built";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), key);
    }
  }
}

}  // namespace
}  // namespace corvane
