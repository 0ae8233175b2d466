// Granite Speech NAR's configuration: lenient nested and flat decoding, encoding, and each
// consistency rule of validate().

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
const fs::path kData = fs::path(KESTRO_TEST_DATA_DIR) / "granite_nar";

nlohmann::json file(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

GraniteSpeechNARConfig configFixture() {
  return GraniteSpeechNARConfig::decode(file(kData / "model" / "config.json"));
}

TEST(GraniteSpeechNARConfig, AModelTypeAloneGivesTheDefaults) {
  const auto c = GraniteSpeechNARConfig::decode({{"model_type", "granite_speech_nar"}});
  EXPECT_EQ(c.modelType, "granite_speech_nar");
  EXPECT_EQ(c.encoderConfig.conformer.numLayers, 16);
  EXPECT_EQ(c.encoderConfig.conformer.outputDim, 348);
  EXPECT_EQ(c.encoderConfig.conformer.hiddenDim, 1024);
  EXPECT_EQ(c.encoderConfig.conformer.contextSize, 200);
  EXPECT_EQ(c.encoderConfig.bpeOutputDim, 100352);
  EXPECT_EQ(c.encoderConfig.bpePoolingWindow, 4);
  EXPECT_EQ(c.encoderConfig.selfConditioningLayer, 8);
  EXPECT_EQ(c.projectorConfig, GraniteSpeechNARProjectorConfig{});
  EXPECT_EQ(c.projectorConfig.layerNormEps, 1e-6f);
  // A section read from the top level takes the top level's model type too.
  EXPECT_EQ(c.textConfig.modelType, "granite_speech_nar");
  auto text = c.textConfig;
  text.modelType = GraniteSpeechTextConfig{}.modelType;
  EXPECT_EQ(text, GraniteSpeechTextConfig{});
  EXPECT_EQ(c.blankTokenId, 100257);
  EXPECT_EQ(c.minEditSequenceLength, 8);
  EXPECT_EQ(c.encoderLayerIndices, (std::vector<int64_t>{4, 8, 12, -1}));
  EXPECT_TRUE(c.scaleProjectedEmbeddings);
  EXPECT_FALSE(c.perLayerQuantization);
  // The text vocabulary's default is one more than the BPE head's.
  EXPECT_THROW(c.validate(), STTError);
  EXPECT_EQ(GraniteSpeechNARConfig::decode(nlohmann::json::object()), GraniteSpeechNARConfig{});
}

TEST(GraniteSpeechNARConfig, FlatAndNestedFilesDecodeAlike) {
  const auto nested = configFixture();
  auto flat = GraniteSpeechNARConfig::decode(file(kData / "flat_config.json"));
  // The flat file's top-level model type also feeds the text section.
  EXPECT_EQ(flat.textConfig.modelType, "granite_speech_nar");
  flat.textConfig.modelType = nested.textConfig.modelType;
  // So does the language model's "mlp_bias" to the projector's.
  EXPECT_FALSE(flat.projectorConfig.mlpBias);
  flat.projectorConfig.mlpBias = nested.projectorConfig.mlpBias;
  EXPECT_EQ(flat, nested);
  EXPECT_EQ(nested.encoderConfig.conformer.numLayers, 4);
  EXPECT_EQ(nested.projectorConfig.numLayers, 4);
  EXPECT_EQ(nested.encoderLayerIndices, (std::vector<int64_t>{1, 2, 3, -1}));
  EXPECT_NO_THROW(nested.validate());
  // Null sections are read from the top level too.
  auto json = file(kData / "flat_config.json");
  json["encoder_config"] = nullptr;
  EXPECT_EQ(GraniteSpeechNARConfig::decode(json).encoderConfig, nested.encoderConfig);
  json["projector_config"] = nested.projectorConfig.encode();
  EXPECT_EQ(GraniteSpeechNARConfig::decode(json).projectorConfig, nested.projectorConfig);
}

TEST(GraniteSpeechNARConfig, EncodingWritesTheNestedFormAndDecodesBack) {
  auto c = GraniteSpeechNARConfig::decode(file(kData / "model_q4" / "config.json"));
  ASSERT_TRUE(c.perLayerQuantization);
  const auto json = c.encode();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model_type", "encoder_config", "projector_config",
                                      "text_config", "blank_token_id", "min_edit_sequence_length",
                                      "encoder_layer_indices", "scale_projected_embeddings"}));
  std::vector<std::string> projectorKeys;
  for (const auto& [k, v] : json["projector_config"].items()) projectorKeys.push_back(k);
  EXPECT_EQ(projectorKeys.size(), 12u);
  EXPECT_EQ(projectorKeys.front(), "num_layers");
  EXPECT_EQ(projectorKeys.back(), "layernorm_eps");
  const auto& encoder = json["encoder_config"];
  EXPECT_EQ(std::prev(encoder.end()).key(), "self_conditioning_layer");
  auto back = GraniteSpeechNARConfig::decode(nlohmann::json::parse(json.dump()));
  EXPECT_FALSE(back.perLayerQuantization);
  c.perLayerQuantization.reset();
  EXPECT_EQ(back, c);
}

TEST(GraniteSpeechNARConfig, AMistypedKeyFailsTheDecoding) {
  for (const auto& json : std::vector<nlohmann::json>{
           {{"blank_token_id", "1"}},
           {{"encoder_config", {{"bpe_pooling_window", 2.5}}}},
           {{"projector_config", {{"mlp_bias", 1}}}},
           {{"encoder_layer_indices", {1, "2"}}},
           {{"encoder_config", 3}},
           {{"text_config", {{"vocab_size", true}}}},
       }) {
    SCOPED_TRACE(json.dump());
    EXPECT_THROW(GraniteSpeechNARConfig::decode(json), DecodingError);
  }
}

TEST(GraniteSpeechNARConfig, EachRuleRefusesItsViolation) {
  using Edit = std::function<void(GraniteSpeechNARConfig&)>;
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"no layers", [](auto& c) { c.encoderConfig.conformer.numLayers = 0; }},
      {"encoder heads", [](auto& c) { c.encoderConfig.conformer.numHeads = 0; }},
      {"context", [](auto& c) { c.encoderConfig.conformer.contextSize = 0; }},
      {"kernel", [](auto& c) { c.encoderConfig.conformer.convKernelSize = 0; }},
      {"pooling", [](auto& c) { c.encoderConfig.bpePoolingWindow = 0; }},
      {"positions", [](auto& c) { c.encoderConfig.conformer.maxPosEmb = 6; }},
      {"input", [](auto& c) { c.encoderConfig.conformer.inputDim = 80; }},
      {"self-conditioning", [](auto& c) { c.encoderConfig.selfConditioningLayer = 5; }},
      {"projector layers", [](auto& c) { c.projectorConfig.numLayers = 0; }},
      {"projector heads", [](auto& c) { c.projectorConfig.numHeads = 5; }},
      {"block", [](auto& c) { c.projectorConfig.blockSize = 16; }},
      {"downsample", [](auto& c) { c.projectorConfig.downsampleRate = 0; }},
      {"state count", [](auto& c) { c.projectorConfig.numEncoderLayers = 3; }},
      {"encoder width", [](auto& c) { c.projectorConfig.encoderDim = 32; }},
      {"index too high", [](auto& c) { c.encoderLayerIndices[0] = 5; }},
      {"index too low", [](auto& c) { c.encoderLayerIndices[0] = -6; }},
      {"editor width", [](auto& c) { c.projectorConfig.llmDim = 32; }},
      {"key-value heads", [](auto& c) { c.textConfig.numKeyValueHeads = 3; }},
      {"vocabulary", [](auto& c) { c.textConfig.vocabSize = 301; }},
      {"blank", [](auto& c) { c.blankTokenId = 300; }},
      {"negative", [](auto& c) { c.blankTokenId = -1; }},
      {"untied", [](auto& c) { c.textConfig.tieWordEmbeddings = false; }},
      {"multiplier", [](auto& c) { c.textConfig.embeddingMultiplier = 0; }},
      {"scaling", [](auto& c) { c.textConfig.logitsScaling = -1; }},
      {"edit length", [](auto& c) { c.minEditSequenceLength = 0; }},
      {"huge width", [](auto& c) { c.encoderConfig.conformer.hiddenDim = int64_t{1} << 40; }},
      {"huge vocabulary",
       [](auto& c) { c.encoderConfig.bpeOutputDim = c.textConfig.vocabSize = int64_t{1} << 40; }},
      {"huge ratio", [](auto& c) { c.projectorConfig.mlpRatio = int64_t{1} << 40; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    auto c = configFixture();
    edit(c);
    try {
      c.validate();
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
      EXPECT_EQ(std::string(e.what()).find("Inconsistent Granite Speech NAR configuration") !=
                    std::string::npos,
                true)
          << e.what();
    }
  }
  // Both ends of the index range and a self-conditioning layer at the top pass.
  for (int64_t index : {-5, 4, 0}) {
    auto c = configFixture();
    c.encoderLayerIndices[0] = index;
    EXPECT_NO_THROW(c.validate()) << index;
  }
  auto top = configFixture();
  top.encoderConfig.selfConditioningLayer = 4;
  EXPECT_NO_THROW(top.validate());
}

}  // namespace
}  // namespace corvane
