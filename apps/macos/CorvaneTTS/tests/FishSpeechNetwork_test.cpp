#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/tests/FishSpeechTestSupport.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;
using testing::expectClose;
using testing::fishExpected;
using testing::fishLoadedTransformer;
using testing::values;

template <class Section>
json fishSectionDoc(const Section& c) {
  return json::parse(c.encode().dump());
}

TEST(FishSpeechConfig, EmptyObjectIsThePublishedLayout) {
  const FishSpeechConfig c = FishSpeechConfig::decode(json::object());
  EXPECT_EQ(c, FishSpeechConfig());
  EXPECT_EQ(c.textConfig.nLayer, 36);
  EXPECT_EQ(c.textConfig.dim, 2560);
  EXPECT_EQ(c.audioDecoderConfig.nLayer, 4);
  EXPECT_EQ(c.audioDecoderConfig.numCodebooks, 10);
  EXPECT_EQ(c.audioDecoderConfig.vocabSize, 4096);
  EXPECT_EQ(c.audioDecoderConfig.maxSeqLen, 11);
  EXPECT_FALSE(c.audioDecoderConfig.tieWordEmbeddings);
  EXPECT_TRUE(c.textConfig.attentionQKNorm);
  EXPECT_FALSE(c.audioDecoderConfig.attentionQKNorm);
  EXPECT_EQ(c.audioDecoderConfig.modelType, "fish_qwen3_audio_decoder");
  EXPECT_FLOAT_EQ(c.textConfig.initializerRange, 0.019764235f);
  EXPECT_EQ(c.sampleRate, 44100);
  EXPECT_EQ(c.semanticEndTokenID - c.semanticStartTokenID + 1, 4096);
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_FALSE(c.modelPath);
}

TEST(FishSpeechConfig, Decoding) {
  const json text = fishSectionDoc(FishTextConfig());
  const json audio = fishSectionDoc(FishAudioDecoderConfig());
  struct Case {
    const char* name;
    json input;
    std::function<void(const FishSpeechConfig&)> check;
  } cases[] = {
      {"nulls take defaults",
       {{"model_path", nullptr}, {"dtype", nullptr}, {"text_config", nullptr}},
       [](const auto& c) {
         EXPECT_FALSE(c.modelPath);
         EXPECT_EQ(c.dtype, "bfloat16");
       }},
      {"quantization wins over quantization_config",
       {{"model_type", "fish_speech"},
        {"quantization", {{"group_size", 32}, {"bits", 4}}},
        {"quantization_config", {{"group_size", 64}, {"bits", 8}}}},
       [](const auto& c) {
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->bits, 4);
         ASSERT_TRUE(c.perLayerQuantization);
       }},
      {"quantization_config alone",
       {{"quantization_config", {{"group_size", 64}, {"bits", 8}}}},
       [](const auto& c) {
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->bits, 8);
         EXPECT_FALSE(c.perLayerQuantization);
       }},
      {"per-layer table",
       {{"model_type", "fish_speech"},
        {"quantization", {{"group_size", 64}, {"bits", 8}, {"model.fast_output", false}}}},
       [](const auto& c) {
         ASSERT_TRUE(c.perLayerQuantization);
         EXPECT_FALSE(c.perLayerQuantization->quantizationFor("model.fast_output"));
         EXPECT_TRUE(c.perLayerQuantization->quantizationFor("model.layers.0.attention.wqkv"));
       }},
      {"a base reading that fails only drops the table",
       {{"model_type", "fish_speech"},
        {"text_config", [&] {
           json t = text;
           t["eos_token_id"] = "none";  // read by the base reader only
           return t;
         }()},
        {"quantization", {{"group_size", 64}, {"bits", 8}}}},
       [](const auto& c) {
         EXPECT_FALSE(c.perLayerQuantization);
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->bits, 8);
       }},
      {"sections as written back",
       {{"text_config", text}, {"audio_decoder_config", audio}, {"semantic_end_token_id", 3}},
       [](const auto& c) {
         EXPECT_EQ(c.textConfig, FishTextConfig());
         EXPECT_EQ(c.audioDecoderConfig, FishAudioDecoderConfig());
         EXPECT_EQ(c.semanticEndTokenID, 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(FishSpeechConfig::decode(c.input));
  }
  json missing = text;
  missing.erase("dropout");
  EXPECT_THROW(FishSpeechConfig::decode(json{{"text_config", missing}}), DecodingError);
  json noCodebooks = audio;
  noCodebooks.erase("num_codebooks");
  EXPECT_THROW(FishSpeechConfig::decode(json{{"audio_decoder_config", noCodebooks}}),
               DecodingError);
  EXPECT_THROW(FishSpeechConfig::decode(json{{"sample_rate", "44100"}}), DecodingError);
}

TEST(FishSpeechTransformer, MatchesTheReference) {
  for (const std::string variant : {"fish", "fish_split"}) {
    SCOPED_TRACE(variant);
    auto network = fishLoadedTransformer(variant);
    const Array grid = fishExpected(variant, "grid");
    expectClose(network->embed(grid), fishExpected(variant, "embedding"), "embedding");
    const auto [logits, hidden] = (*network)(grid, nullptr);
    expectClose(logits, fishExpected(variant, "logits"), "logits");
    expectClose(hidden, fishExpected(variant, "hidden"), "hidden");

    // Cached: the prompt in two calls gives the same rows.
    const KVCacheList caches = network->makeCache();
    const int T = grid.shape(2);
    const auto [l0, h0] = (*network)(tensor::slice(grid, {0, 0, 0}, {1, 11, 5}), &caches);
    const auto [l1, h1] = (*network)(tensor::slice(grid, {0, 0, 5}, {1, 11, T}), &caches);
    expectClose(tensor::concatenate({l0, l1}, 1), fishExpected(variant, "logits"), "cached");

    // The fast stage, one position per call on fresh caches.
    const KVCacheList fast = network->makeFastCache();
    const Array last = tensor::slice(hidden, {0, T - 1, 0}, {1, T, hidden.shape(2)});
    std::vector<Array> rows{network->forwardFast(last, &fast)};
    for (float code : values(fishExpected(variant, "fast_codes"))) {
      const Array e = (*network->fastEmbeddings)(Array({static_cast<int>(code)}, {1}));
      rows.push_back(network->forwardFast(e, &fast));
    }
    expectClose(tensor::concatenate(rows, 0), fishExpected(variant, "fast_logits"), "fast");
  }
}

TEST(FishSpeechTransformer, ModuleTree) {
  FishSpeechConfig c = testing::fishVariantConfig("fish");
  c.textConfig.nLocalHeads = 0;
  FishSpeechDualARTransformer network(c);
  // No key/value head count: as many as query heads.
  EXPECT_EQ(network.layers[0].attention->wqkv->weight.shape(), (tensor::Shape{3 * 4 * 16, 64}));
  EXPECT_TRUE(dynamic_cast<FishSpeechIdentity*>(network.fastProjectIn.get()));
  EXPECT_TRUE(dynamic_cast<FishSpeechIdentity*>(network.fastLayers[0].attention->qNorm.get()));
  EXPECT_EQ(network.makeCache().size(), 2u);
  const FishSpeechDualARTransformer split(testing::fishVariantConfig("fish_split"));
  EXPECT_FALSE(dynamic_cast<FishSpeechIdentity*>(split.fastProjectIn.get()));
}

TEST(FishSpeechWeights, Sanitize) {
  const Array a = tensor::ones({2});
  const std::map<std::string, Array> weights{
      {"model.layers.0.attention.wqkv.weight", a},
      {"text_model.model.norm.weight", a},
      {"audio_decoder.codebook_embeddings.weight", a},
      {"audio_decoder.layers.0.attention.wqkv.weight", a},
      {"audio_decoder.output.weight", a},
      {"encoder.block.0.conv.weight", a},
      {"decoder.model.0.weight", a},
  };
  const auto out = sanitizeFishSpeechWeights(weights);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model.codebook_embeddings.weight",
                                            "model.fast_layers.0.attention.wqkv.weight",
                                            "model.fast_output.weight",
                                            "model.layers.0.attention.wqkv.weight",
                                            "model.norm.weight"}));
  try {
    sanitizeFishSpeechWeights({{"model.norm.weight", a}, {"text_model.model.norm.weight", a}});
    FAIL() << "no error";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.message(),
              "Fish Speech weights model.norm.weight and text_model.model.norm.weight both load "
              "into model.norm.weight");
  }
}

}  // namespace
}  // namespace corvane
