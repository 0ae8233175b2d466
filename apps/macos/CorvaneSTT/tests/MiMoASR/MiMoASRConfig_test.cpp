// MiMo ASR configuration decoding, encoding and checks, the prompt's building steps, the
// transcript clean-up and the weight renaming: tables of cases on the real key names.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/MiMoASR/MiMoASRConfig.h"
#include "CorvaneSTT/MiMoASR/MiMoASRModel.h"
#include "CorvaneSTT/MiMoASR/MiMoASRPrompt.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using nlohmann::json;

MiMoASRConfig mimoDecoded(const std::string& text) {
  return MiMoASRConfig::decode(json::parse(text));
}

bool mimoValid(const MiMoASRConfig& c) {
  try {
    c.validate();
    return true;
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_EQ(e.payload(), "Inconsistent MiMo ASR configuration");
    return false;
  }
}

TEST(MiMoASRConfig, AnEmptyObjectDecodesToTheDefaultsAndPasses) {
  const MiMoASRConfig c = mimoDecoded("{}");
  EXPECT_EQ(c, MiMoASRConfig());
  EXPECT_EQ(c.modelType, "mimo_v2_asr");
  EXPECT_EQ(c.languageModel.hiddenSize, 4096);
  EXPECT_EQ(c.languageModel.hiddenLayers, 36);
  EXPECT_EQ(c.languageModel.vocabularySize, 151680);
  EXPECT_EQ(c.languageModel.ropeTheta, 640000.0f);
  EXPECT_EQ(c.delayPattern, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.speechVocabSizes, (std::vector<int>{1025, 1025, 129, 129, 129, 129, 129, 129}));
  EXPECT_EQ(c.localStepCount(), 11);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_TRUE(mimoValid(c));
}

TEST(MiMoASRConfig, ListKeysTakeThreeForms) {
  struct Case {
    std::string json;
    std::vector<int> delays, vocab;
  };
  const std::vector<int> defaultVocab{1025, 1025, 129, 129, 129, 129, 129, 129};
  const std::vector<Case> cases = {
      {R"({"speech_vocab_size": "1025-1025-129-129-129-129-129-129"})", {0, 1, 2, 3, 4, 5, 6, 7}, defaultVocab},
      {R"({"speech_vocab_size": "1025--1025"})", {0, 1, 2, 3, 4, 5, 6, 7}, {1025, 1025}},
      {R"({"speech_vocab_size": "a-1025"})", {0, 1, 2, 3, 4, 5, 6, 7}, {1025}},
      {R"({"speech_vocab_size": "words"})", {0, 1, 2, 3, 4, 5, 6, 7}, {}},
      {R"({"speech_vocab_size": "99999999999-5"})", {0, 1, 2, 3, 4, 5, 6, 7}, {5}},
      {R"({"audio_channels": 3, "delay_pattern": 0})", {0, 0, 0}, defaultVocab},
      {R"({"audio_channels": 3, "delay_pattern": [2, 1, 0], "speech_vocab_size": 17})", {2, 1, 0}, {17, 17, 17}},
      {R"({"audio_channels": 4})", {0, 1, 2, 3}, defaultVocab},
      {R"({"audio_channels": -2, "speech_vocab_size": 5})", {}, {}},
      {R"({"audio_channels": 2000000000, "speech_vocab_size": 5})", {}, {}},
      {R"({"delay_pattern": null})", {0, 1, 2, 3, 4, 5, 6, 7}, defaultVocab},
  };
  for (const Case& c : cases) {
    const MiMoASRConfig d = mimoDecoded(c.json);
    EXPECT_EQ(d.delayPattern, c.delays) << c.json;
    EXPECT_EQ(d.speechVocabSizes, c.vocab) << c.json;
  }
  // Four channels with the eight-entry default vocabularies is inconsistent.
  EXPECT_FALSE(mimoValid(mimoDecoded(R"({"audio_channels": 4})")));
  for (const char* bad : {R"({"delay_pattern": {}})", R"({"delay_pattern": true})", R"({"delay_pattern": 1.5})",
                          R"({"speech_vocab_size": ["a"]})", R"({"audio_channels": "3"})",
                          R"({"group_size": 2.5})", R"({"input_full_attention": 1})", R"({"audio_config": null})",
                          R"({"audio_config": 3})", R"({"hidden_size": 8})", R"({"local_rotary_base": "x"})"})
    EXPECT_THROW(mimoDecoded(bad), DecodingError) << bad;
}

TEST(MiMoASRConfig, SpeechKeysAlsoComeFromTheNestedObjectAndTheTopLevelWins) {
  const MiMoASRConfig c = mimoDecoded(R"({
    "group_size": 2,
    "audio_config": {"audio_channels": 2, "group_size": 8, "speech_vocab_size": "9-9",
                     "speech_zeroemb_idx": [8, 8], "local_dim": 32, "local_rotary_base": 5.0,
                     "model_type": "other", "empty_idx": 7}})");
  EXPECT_EQ(c.audioChannels, 2);
  EXPECT_EQ(c.groupSize, 2);
  EXPECT_EQ(c.speechVocabSizes, (std::vector<int>{9, 9}));
  EXPECT_EQ(c.speechEmptyIds, (std::vector<int>{8, 8}));
  EXPECT_EQ(c.delayPattern, (std::vector<int>{0, 1}));
  EXPECT_EQ(c.localDim, 32);
  EXPECT_EQ(c.emptyId, 7);
  EXPECT_EQ(c.localRopeTheta, 640000.0f);
  EXPECT_EQ(c.modelType, "mimo_v2_asr");
  // Without "hidden_size" the backbone keys are not read at all.
  EXPECT_EQ(mimoDecoded(R"({"num_hidden_layers": 2})").languageModel.hiddenLayers, 36);
  const MiMoASRConfig own = mimoDecoded(R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 8,
    "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 151680, "num_key_value_heads": 2})");
  EXPECT_EQ(own.languageModel.hiddenSize, 64);
  EXPECT_EQ(own.languageModel.ropeTheta, 1000000.0f);
  EXPECT_TRUE(mimoValid(own));
}

TEST(MiMoASRConfig, EncodingWritesDashListsAndDecodesBack) {
  const json written = json::parse(MiMoASRConfig().encode().dump());
  EXPECT_EQ(written.at("speech_vocab_size"), "1025-1025-129-129-129-129-129-129");
  EXPECT_EQ(written.at("speech_zeroemb_idx"), "1024-1024-128-128-128-128-128-128");
  EXPECT_TRUE(written.at("delay_pattern").is_array());
  EXPECT_EQ(written.at("hidden_size"), 4096);
  EXPECT_FALSE(written.contains("audio_config"));
  EXPECT_FALSE(written.contains("quantization"));
  EXPECT_EQ(MiMoASRConfig::decode(written), MiMoASRConfig());
  MiMoASRConfig other;
  other.audioChannels = 2;
  other.delayPattern = {0, 3};
  other.speechVocabSizes = {9, 17};
  other.speechEmptyIds = {8, 16};
  other.localRopeTheta = 12.5f;
  other.inputFullAttention = false;
  EXPECT_EQ(MiMoASRConfig::decode(json::parse(other.encode().dump())), other);
  // A negative id has no dash-joined form ("16--8" reads back otherwise): it is written as a list.
  other.speechEmptyIds = {16, -8};
  const json negative = json::parse(other.encode().dump());
  EXPECT_EQ(negative.at("speech_zeroemb_idx"), json::array({16, -8}));
  EXPECT_EQ(negative.at("speech_vocab_size"), "9-17");
  EXPECT_EQ(MiMoASRConfig::decode(negative), other);
}

TEST(MiMoASRConfig, QuantizationIsReadAndABrokenSectionIsDropped) {
  EXPECT_TRUE(mimoDecoded(R"({"model_type": "qwen2", "quantization": {"group_size": 32, "bits": 4}})").perLayerQuantization);
  EXPECT_FALSE(mimoDecoded(R"({"quantization": {"group_size": "x"}})").perLayerQuantization);
  EXPECT_FALSE(mimoDecoded(R"({"quantization": 7})").perLayerQuantization);
}

TEST(MiMoASRConfig, ValidationRefusesEveryInconsistency) {
  using Edit = std::function<void(MiMoASRConfig&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"no channels", [](MiMoASRConfig& c) { c.audioChannels = 0; }},
      {"no group", [](MiMoASRConfig& c) { c.groupSize = 0; }},
      {"short delays", [](MiMoASRConfig& c) { c.delayPattern.pop_back(); }},
      {"short vocab", [](MiMoASRConfig& c) { c.speechVocabSizes.pop_back(); }},
      {"short empty ids", [](MiMoASRConfig& c) { c.speechEmptyIds.pop_back(); }},
      {"empty id at vocab", [](MiMoASRConfig& c) { c.speechEmptyIds[2] = 129; }},
      {"negative empty id", [](MiMoASRConfig& c) { c.speechEmptyIds[0] = -1; }},
      {"negative delay", [](MiMoASRConfig& c) { c.delayPattern[3] = -1; }},
      // One speech group would run a billion local steps.
      {"huge delay", [](MiMoASRConfig& c) { c.delayPattern[3] = 1000000000; }},
      {"steps above 256", [](MiMoASRConfig& c) { c.delayPattern[3] = 253; }},
      {"no input layers", [](MiMoASRConfig& c) { c.inputLocalLayers = 0; }},
      {"no local layers", [](MiMoASRConfig& c) { c.localLayers = 0; }},
      {"no local heads", [](MiMoASRConfig& c) { c.localHeads = 0; }},
      {"odd head width", [](MiMoASRConfig& c) { c.inputLocalDim = 960; }},
      {"uneven local heads", [](MiMoASRConfig& c) { c.localDim = 1000; }},
      {"backbone heads", [](MiMoASRConfig& c) { c.languageModel.attentionHeads = 0; }},
      {"backbone kv", [](MiMoASRConfig& c) { c.languageModel.kvHeads = 5; }},
      {"backbone width", [](MiMoASRConfig& c) { c.languageModel.hiddenSize = 4095; }},
      {"backbone layers", [](MiMoASRConfig& c) { c.languageModel.hiddenLayers = 0; }},
      {"huge vocabulary", [](MiMoASRConfig& c) { c.languageModel.vocabularySize = 2000000000; }},
      {"huge width", [](MiMoASRConfig& c) { c.localDim = 1 << 30; }},
      {"huge speech vocab", [](MiMoASRConfig& c) { c.speechVocabSizes[0] = 1 << 30; }},
      {"eot outside", [](MiMoASRConfig& c) { c.endOfTurnId = 151680; }},
      {"empty outside", [](MiMoASRConfig& c) { c.emptyId = -1; }},
      {"sosp outside", [](MiMoASRConfig& c) { c.startOfSpeechId = 200000; }},
      {"eosp outside", [](MiMoASRConfig& c) { c.endOfSpeechId = 200000; }},
      {"eostm outside", [](MiMoASRConfig& c) { c.endOfTextSpeechId = 200000; }},
  };
  for (const auto& [name, edit] : cases) {
    MiMoASRConfig c;
    edit(c);
    EXPECT_FALSE(mimoValid(c)) << name;
  }
  MiMoASRConfig largestSteps;
  largestSteps.delayPattern[3] = 252;
  EXPECT_TRUE(mimoValid(largestSteps));
}

// ---------------------------------------------------------------- prompt

class MiMoPromptTokenizer : public kestro::PretrainedTokenizer {
 public:
  std::vector<int> encode(const std::string& text) const override {
    return {static_cast<int>(text.size())};
  }
  std::string decode(const std::vector<int>&) const override { return ""; }
  std::string decode(const std::vector<int>&, kestro::SpecialTokens) const override { return ""; }
  std::optional<int> tokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<int> eosTokenId() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const nlohmann::json&, kestro::GenerationPrompt) const override { return {}; }
};

MiMoASRPrompt mimoPrompt() {
  MiMoASRConfig c;
  c.audioChannels = 2;
  c.groupSize = 4;
  c.delayPattern = {0, 1};
  c.speechVocabSizes = {17, 9};
  c.speechEmptyIds = {16, 8};
  return MiMoASRPrompt{c, std::make_shared<MiMoPromptTokenizer>()};
}

std::vector<int32_t> mimoRow(const tensor::Array& a, int row) {
  const int W = a.shape(1);
  return tensor::slice(a, {row, 0}, {row + 1, W}).to_vector<int32_t>();
}

TEST(MiMoASRPrompt, LanguagesMapAfterLowerCasing) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"EN", "en"}, {"en-US", "en"}, {"English", "en"}, {"Zh-CN", "zh"}, {"mandarin", "zh"},
      {"CHINESE", "zh"}, {"zh", "zh"}, {" en", std::nullopt}, {"fr", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(MiMoASRPrompt::normalizedLanguage(in), want) << in.value_or("none");
}

TEST(MiMoASRPrompt, SegmentsAreWholeGroups) {
  const MiMoASRPrompt p = mimoPrompt();
  const tensor::Array seg = p.textSegment({5, 6});
  EXPECT_EQ(seg.shape(), (tensor::Shape{3, 8}));
  EXPECT_EQ(mimoRow(seg, 0), (std::vector<int32_t>{5, -100, -100, -100, 6, -100, -100, -100}));
  EXPECT_EQ(mimoRow(seg, 1), std::vector<int32_t>(8, 16));
  EXPECT_EQ(mimoRow(seg, 2), std::vector<int32_t>(8, 8));

  std::vector<int32_t> nine;
  for (int i = 0; i < 18; ++i) nine.push_back(i);
  const tensor::Array padded = p.paddedCodes(tensor::Array(nine, {2, 9}));
  EXPECT_EQ(mimoRow(padded, 0), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8}));
  EXPECT_EQ(mimoRow(padded, 1), (std::vector<int32_t>{9, 10, 11, 12, 13, 14, 15, 16, 17, 17, 17, 17}));

  std::vector<int32_t> eight(16, 3);
  const tensor::Array ids = p.inputIds(tensor::Array(eight, {2, 8}), std::nullopt);
  const MiMoASRConfig& c = p.config;
  // User header, audio (four groups), instruction, end, assistant header, suffix.
  EXPECT_EQ(ids.shape(), (tensor::Shape{3, 4 * 9}));
  const std::vector<int32_t> text = mimoRow(ids, 0);
  EXPECT_EQ(text[0], static_cast<int32_t>(std::string("<|im_start|>user\n").size()));
  const std::vector<int32_t> audio(text.begin() + 4, text.begin() + 20);
  std::vector<int32_t> want(16, -100);
  want[0] = c.startOfSpeechId;
  want[4] = want[8] = c.emptyId;
  want[12] = c.endOfSpeechId;
  EXPECT_EQ(audio, want);
  EXPECT_EQ(text[20], static_cast<int32_t>(std::string("将音频内容转换成文字格式").size()));
  EXPECT_EQ(text[32], static_cast<int32_t>(std::string(" thinking\n\n response\n<chinese>").size()));
  const std::vector<int32_t> channel = mimoRow(ids, 1);
  EXPECT_EQ(std::vector<int32_t>(channel.begin() + 4, channel.begin() + 8), std::vector<int32_t>(4, 16));
  EXPECT_EQ(std::vector<int32_t>(channel.begin() + 8, channel.begin() + 16), std::vector<int32_t>(8, 3));
  EXPECT_EQ(std::vector<int32_t>(channel.begin() + 16, channel.begin() + 20), std::vector<int32_t>(4, 16));
  const tensor::Array english = p.inputIds(tensor::Array(eight, {2, 8}), std::string("en"));
  EXPECT_EQ(mimoRow(english, 0)[20], static_cast<int32_t>(std::string("Please transcribe this audio file").size()));
  EXPECT_EQ(mimoRow(english, 0)[32], static_cast<int32_t>(std::string("<think>\n\n</think>\n<english>").size()));

  for (const tensor::Array& bad : {tensor::zeros({2, 0}, tensor::Dtype::Int32), tensor::zeros({3, 4}, tensor::Dtype::Int32),
                                   tensor::zeros({8}, tensor::Dtype::Int32)})
    EXPECT_THROW(p.paddedCodes(bad), STTError);
}

// ---------------------------------------------------------------- text and weight names

TEST(MiMoASRText, CleanTranscriptDropsMarkersAndPartialOnes) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"  <|empty|>hello<|eot|> world<english>\n", false, "hello world"},
      {"<chinese>你好<|eostm|>", false, "你好"},
      {"hello <|eo", true, "hello"},
      {"hello <|eo", false, "hello <|eo"},
      {"hello<", true, "hello"},
      {"hello <chin", true, "hello"},
      {"hello <|empty|", true, "hello"},
      {"a < b", true, "a < b"},
      {"x<|em<|empty|>", true, "x"},
      {"", true, ""},
  };
  for (const auto& [in, partial, want] : cases) EXPECT_EQ(cleanMiMoTranscript(in, partial), want) << in;
}

TEST(MiMoASRText, SanitizeUnwrapsAndDropsRotaryTables) {
  const tensor::Array x = tensor::zeros({1});
  const std::map<std::string, tensor::Array> wrapped = {
      {"model.model.embed_tokens.weight", x}, {"model.model.norm.weight", x}, {"model.lm_head.weight", x},
      {"model.speech_embeddings.0.weight", x}, {"model.model.layers.0.self_attn.rotary_emb.inv_freq", x},
      {"other.weight", x}};
  std::set<std::string> names;
  for (const auto& [k, v] : MiMoASRModel::sanitize(wrapped)) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"model.embed_tokens.weight", "model.norm.weight", "lm_head.weight",
                                          "speech_embeddings.0.weight", "other.weight"}));
  const std::map<std::string, tensor::Array> plain = {
      {"model.embed_tokens.weight", x}, {"lm_head.weight", x}, {"local_transformer.layers.0.rotary_emb.inv_freq", x}};
  names.clear();
  for (const auto& [k, v] : MiMoASRModel::sanitize(plain)) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"model.embed_tokens.weight", "lm_head.weight"}));
  // Two checkpoint names on one model name fail the load instead of one silently winning.
  try {
    MiMoASRModel::sanitize({{"model.model.embed_tokens.weight", x}, {"model.lm_head.weight", x}, {"lm_head.weight", x}});
    FAIL();
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_NE(e.payload().find("lm_head.weight"), std::string::npos);
    EXPECT_NE(e.payload().find("model.lm_head.weight"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
