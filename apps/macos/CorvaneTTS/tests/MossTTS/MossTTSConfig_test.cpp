#include <gtest/gtest.h>

#include <fstream>
#include <variant>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/MossTTS/MossTTSConfig.h"
#include "CorvaneTTS/tests/MossTTS/MossTTSTestSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

nlohmann::json mossConfigTiny() {
  return nlohmann::json::parse(testing::readFile(testing::mossFixtures() / "delay" / "config.json"));
}

TEST(MossTTSConfig, DefaultsAndDerivedValues) {
  const auto c = MossTTSConfig::decode(nlohmann::json::object());
  EXPECT_EQ(c.modelType, "moss_tts_delay");
  EXPECT_FALSE(c.modelPath || c.audioTokenizerPretrainedNameOrPath);
  EXPECT_EQ(c.nVQ, 32);
  EXPECT_EQ(c.audioVocabSize, 1024);
  EXPECT_EQ(c.audioPadCode, 1024);
  EXPECT_FLOAT_EQ(c.initializerRange, 0.02f);
  EXPECT_EQ(std::vector<int>({c.audioUserSlotTokenID, c.audioAssistantGenSlotTokenID,
                              c.audioAssistantDelaySlotTokenID, c.audioStartTokenID, c.audioEndTokenID,
                              c.padTokenID, c.imStartTokenID, c.imEndTokenID}),
            std::vector<int>({151654, 151656, 151662, 151652, 151653, 151643, 151644, 151645}));
  EXPECT_EQ(c.samplingRate, 24000);
  EXPECT_EQ(c.languageConfig.numHiddenLayers, 36);
  EXPECT_EQ(c.languageConfig.headDim, 128);
  EXPECT_EQ(c.hiddenSize(), 4096);
  EXPECT_EQ(c.vocabSize(), 155648);
  EXPECT_FALSE(c.isLocalTransformer());
  EXPECT_FALSE(c.usesDialogueScenePrompt());
  EXPECT_NO_THROW(c.validate());

  EXPECT_EQ(MossTTSConfig::decode({{"sampling_rate", 16000}, {"sample_rate", 8000}}).samplingRate, 16000);
  EXPECT_EQ(MossTTSConfig::decode({{"sample_rate", 8000}}).samplingRate, 8000);
  EXPECT_EQ(MossTTSConfig::decode({{"sampling_rate", nullptr}}).samplingRate, 24000);
  EXPECT_TRUE(MossTTSConfig::decode({{"n_vq", 16}}).usesDialogueScenePrompt());
  EXPECT_THROW(MossTTSConfig::decode({{"n_vq", "4"}}), DecodingError);
  try {
    MossTTSConfig::decode({{"language_config", {{"hidden_size", true}}}});
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "language_config.hidden_size");
  }
  // The tiny fixture's rope base comes from a text entry of "rope_parameters".
  EXPECT_EQ(MossTTSConfig::decode(mossConfigTiny()).languageConfig.ropeTheta, 250000.0f);
}

TEST(MossTTSConfig, FlexibleValues) {
  using V = FlexibleJSONValue;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(V::decode(nullptr).value));
  EXPECT_EQ(std::get<std::int64_t>(V::decode(250000).value), 250000);
  EXPECT_EQ(std::get<double>(V::decode(2.5).value), 2.5);
  EXPECT_EQ(std::get<bool>(V::decode(true).value), true);
  EXPECT_EQ(std::get<std::string>(V::decode("x").value), "x");
  struct Case {
    nlohmann::json json;
    std::optional<double> number;
  } cases[] = {{250000, 250000.0}, {2.5, 2.5}, {"1e4", 1e4}, {"250000", 250000.0}, {" 5", std::nullopt},
               {"5x", std::nullopt}, {"", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(V::decode(c.json).number(), c.number) << c.json.dump();
  for (const auto& bad : {nlohmann::json::array({1}), nlohmann::json::object()}) {
    try {
      V::decode(bad, "rope_parameters.rope_theta");
      ADD_FAILURE() << bad.dump();
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), "rope_parameters.rope_theta");
    }
  }
}

TEST(MossTTSConfig, LocalSizes) {
  const nlohmann::json four = {{"local_hidden_size", 32}, {"local_num_layers", 1},
                               {"local_ffn_hidden_size", 64}, {"additional_mlp_ffn_hidden_size", 48}};
  const auto local = MossTTSConfig::decode(four);
  EXPECT_TRUE(local.isLocalTransformer());
  const auto lc = local.localTransformerConfig();
  EXPECT_EQ(std::make_tuple(lc.hiddenSize, lc.numHiddenLayers, lc.intermediateSize), std::make_tuple(32, 1, 64));
  EXPECT_EQ(std::make_tuple(lc.numAttentionHeads, lc.numKeyValueHeads, lc.headDim, lc.vocabSize),
            std::make_tuple(32, 8, 128, 155648));
  // Three of four: the delay variant; the local settings need only the three local sizes.
  auto noMLP = four;
  noMLP.erase("additional_mlp_ffn_hidden_size");
  EXPECT_FALSE(MossTTSConfig::decode(noMLP).isLocalTransformer());
  EXPECT_NO_THROW(MossTTSConfig::decode(noMLP).localTransformerConfig());
  for (const char* key : {"local_hidden_size", "local_num_layers", "local_ffn_hidden_size"}) {
    auto three = four;
    three.erase(key);
    const auto c = MossTTSConfig::decode(three);
    EXPECT_FALSE(c.isLocalTransformer()) << key;
    try {
      c.localTransformerConfig();
      ADD_FAILURE() << key;
    } catch (const AudioGenerationError& e) {
      EXPECT_STREQ(e.what(), "Invalid input: local transformer configuration is not initialized");
    }
  }
}

TEST(MossTTSConfig, ValidationNamesTheKey) {
  struct Case {
    nlohmann::json edit;
    const char* key;
  } cases[] = {
      {{{"n_vq", 0}}, "n_vq"},
      {{{"audio_vocab_size", 0}}, "audio_vocab_size"},
      {{{"audio_pad_code", 17}}, "audio_pad_code"},
      {{{"audio_pad_code", -1}}, "audio_pad_code"},
      {{{"audio_start_token_id", 300}}, "audio_start_token_id"},
      {{{"im_end_token_id", -1}}, "im_end_token_id"},
      {{{"pad_token_id", 1 << 20}}, "pad_token_id"},
      {{{"audio_vocab_size", 1 << 26}, {"audio_pad_code", 0}}, "audio_vocab_size"},
      {{{"local_hidden_size", 0}}, "local_hidden_size"},
      {{{"local_num_layers", -2}}, "local_num_layers"},
      {{{"local_hidden_size", 32}, {"local_num_layers", 1}, {"local_ffn_hidden_size", 1 << 30},
        {"additional_mlp_ffn_hidden_size", 48}},
       "local_ffn_hidden_size"},
      {{{"language_config", {{"num_key_value_heads", 3}}}}, "language_config.num_key_value_heads"},
      {{{"language_config", {{"head_dim", 15}}}}, "language_config.head_dim"},
  };
  for (const auto& c : cases) {
    auto json = mossConfigTiny();
    for (const auto& [k, v] : c.edit.items()) {
      if (k == "language_config")
        json[k].update(v);
      else
        json[k] = v;
    }
    try {
      MossTTSConfig::decode(json).validate();
      ADD_FAILURE() << c.edit.dump();
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.key) << c.edit.dump();
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
  }
  auto pad16 = mossConfigTiny();
  pad16["audio_pad_code"] = 16;  // the extra embedding row
  EXPECT_NO_THROW(MossTTSConfig::decode(pad16).validate());
  // Zero heads without a head dimension cannot be decoded at all.
  EXPECT_THROW(MossTTSConfig::decode({{"language_config", {{"num_attention_heads", 0}}}}), DecodingError);
}

TEST(MossTTSConfig, GenerationConfigFromFile) {
  const auto g = MossTTSGenerationConfig::fromFileIfPresent(testing::mossFixtures() / "delay" / "generation_config.json");
  EXPECT_EQ(g.maxNewTokens, 16);
  EXPECT_EQ(g.temperature, 0.0f);
  EXPECT_EQ(g.topP, 0.9f);
  EXPECT_EQ(g.topK, 5);
  EXPECT_EQ(g.repetitionPenalty, 1.3f);
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / "moss_tts_scratch" / ("gen-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"missing", nullptr}, {"not json", "{"}, {"wrong type", R"({"top_k": "5"})"}, {"an array", "[1]"}};
  for (const auto& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".json");
    if (c.text) std::ofstream(file) << c.text;
    const auto empty = MossTTSGenerationConfig::fromFileIfPresent(file);
    EXPECT_FALSE(empty.maxNewTokens || empty.temperature || empty.topP || empty.topK || empty.repetitionPenalty)
        << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
