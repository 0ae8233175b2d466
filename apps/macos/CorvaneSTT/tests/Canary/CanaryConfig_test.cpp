// Canary's configuration decoding, language mapping and tokenizer.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Canary/CanaryConfig.h"
#include "CorvaneSTT/Canary/CanaryTokenizer.h"
#include "CorvaneSTT/tests/Canary/CanaryFixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

CanaryConfig decoded(const char* text) {
  return CanaryConfig::decode(json::parse(text));
}

TEST(CanaryConfig, AnEmptyDocumentIsTheReleasedModel) {
  const CanaryConfig c = decoded("{}");
  EXPECT_EQ(c.modelType, "canary");
  EXPECT_EQ(c.preprocessor, CanaryPreprocessConfig{});
  EXPECT_EQ(c.preprocessor.features, 128);
  EXPECT_EQ(c.encoder, CanaryEncoderConfig{});
  EXPECT_EQ(c.encoder.nLayers, 32);
  EXPECT_TRUE(c.encoder.xscaling);
  EXPECT_EQ(c.decoder, CanaryDecoderConfig{});
  EXPECT_EQ(c.decoder.innerSize, 4096);
  EXPECT_EQ(c.vocabSize, 16384);
  EXPECT_EQ(c.encoderOutputDim, 1024);
  EXPECT_EQ(std::vector<int64_t>(
                {c.startOfContextId, c.startOfTranscriptId, c.emotionUndefinedId, c.endOfTextId}),
            std::vector<int64_t>({0, 1, 2, 3}));
  EXPECT_EQ(c.supportedLanguages.size(), 25u);
  EXPECT_EQ(c.supportedLanguages[5], "en");
  EXPECT_EQ(c.supportedLanguages.back(), "uk");
  EXPECT_FALSE(c.tokenizerModelBase64);
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
  const ParakeetConformerConfig conformer = c.encoder.conformerConfig();
  EXPECT_EQ(conformer.dModel, 1024);
  EXPECT_EQ(conformer.convKernelSize, 9);
  EXPECT_FALSE(conformer.maskPadding);
}

TEST(CanaryConfig, SectionsAndQuantizationReadings) {
  struct Case {
    const char* document;
    int64_t numLayers;
    std::optional<std::tuple<int, int, bool>> quantization;  // group, bits, has a mode
  };
  const Case cases[] = {
      {R"({"transf_decoder": {"num_layers": 2}, "decoder": {"num_layers": 6}})", 2, std::nullopt},
      {R"({"transf_decoder": {"decoder": {"num_layers": 4}}})", 4, std::nullopt},
      {R"({"decoder": {"decoder": {"num_layers": 4}}})", 4, std::nullopt},
      {R"({"transf_decoder": null, "decoder": {"num_layers": 3}})", 3, std::nullopt},
      {R"({"quantization": {"bits": 4}})", 8, std::tuple{64, 4, false}},
      {R"({"quantization": {"bits": 4, "group_size": 32}, "quantization_config": {"bits": 8, "group_size": 64}})",
       8, std::tuple{32, 4, false}},
      {R"({"quantization_config": {"bits": 8, "group_size": 64, "mode": "mxfp8"}})", 8,
       std::tuple{64, 8, true}},
      {R"({"quantization": {"bits": 4, "group_size": 32, "mode": "fancy"}})", 8,
       std::tuple{32, 4, false}},
      {R"({"quantization": "four bits"})", 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const CanaryConfig config = decoded(c.document);
    EXPECT_EQ(config.decoder.numLayers, c.numLayers);
    EXPECT_EQ(config.decoder.hiddenSize, 1024);
    ASSERT_EQ(config.quantization.has_value(), c.quantization.has_value());
    if (c.quantization) {
      EXPECT_EQ(config.quantization->groupSize, std::get<0>(*c.quantization));
      EXPECT_EQ(config.quantization->bits, std::get<1>(*c.quantization));
      EXPECT_EQ(config.quantization->storedMode.has_value(), std::get<2>(*c.quantization));
    }
  }
  EXPECT_EQ(decoded(R"({"tokenizer": "spm"})").tokenizerModelBase64, std::nullopt);
  EXPECT_EQ(decoded(R"({"tokenizer": {"model_base64": "QUJD"}})").tokenizerModelBase64,
            std::optional<std::string>("QUJD"));
  EXPECT_TRUE(decoded(R"({"supported_languages": []})").supportedLanguages.empty());
  // The per-layer table needs the base configuration, which needs "model_type".
  const char* perLayer =
      R"({"quantization": {"group_size": 32, "bits": 4, "decoder.blocks.0.ff1": false}})";
  EXPECT_FALSE(decoded(perLayer).perLayerQuantization);
  EXPECT_TRUE(decoded(perLayer).quantization);
  json typed = json::parse(perLayer);
  typed["model_type"] = "canary";
  EXPECT_TRUE(CanaryConfig::decode(typed).perLayerQuantization);
}

TEST(CanaryConfig, RefusesMistypedValuesAndUnbuildableSizes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"vocab_size": "big"})", "vocab_size"},
      {R"({"preprocessor": 5})", "preprocessor"},
      {R"({"supported_languages": ["en", 5]})", "supported_languages.1"},
      {R"({"preprocessor": {"n_fft": "512"}})", "preprocessor.n_fft"},
      {R"({"tokenizer": {"model_base64": 5}})", "tokenizer.model_base64"},
      {R"({"transf_decoder": 7, "decoder": {"num_layers": 2}})", "transf_decoder"},
      // Sizes the networks or the front end cannot be built with.
      {R"({"transf_decoder": {"num_attention_heads": 0}})", "transf_decoder.num_attention_heads"},
      {R"({"transf_decoder": {"num_attention_heads": 5}})", "transf_decoder.num_attention_heads"},
      {R"({"transf_decoder": {"hidden_size": 512}})", "enc_output_dim"},
      {R"({"transf_decoder": {"inner_size": -1}})", "transf_decoder.inner_size"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"vocab_size": 4000000000000})", "vocab_size"},
      {R"({"encoder": {"n_heads": 0}})", "encoder.n_heads"},
      {R"({"encoder": {"d_model": 1000, "n_heads": 16}})", "encoder.n_heads"},
      {R"({"encoder": {"n_layers": 100000}})", "encoder.n_layers"},
      {R"({"preprocessor": {"sample_rate": 0}})", "preprocessor.sample_rate"},
      {R"({"preprocessor": {"sample_rate": -16000}})", "preprocessor.sample_rate"},
      {R"({"preprocessor": {"features": 80}})", "preprocessor.features"},
      {R"({"endoftext_id": 16384})", "endoftext_id"},
      {R"({"startofcontext_id": -1})", "startofcontext_id"},
  };
  for (const auto& [document, key] : cases) {
    SCOPED_TRACE(document);
    try {
      decoded(document);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), key);
    }
  }
}

TEST(CanaryConfig, LanguageCodes) {
  const CanaryConfig c = decoded("{}");
  const std::pair<const char*, const char*> cases[] = {
      {"EN", "en"},      {"en-US", "en"},   {"pt_BR", "pt"}, {"-de", "de"},      {"German", "de"},
      {"sWEDISH", "sv"}, {"Maltese", "mt"}, {"zz", "zz"},    {"Zz-Yy", "Zz-Yy"}, {"", ""},
  };
  for (const auto& [input, code] : cases) EXPECT_EQ(c.languageCode(input), code) << input;
  const CanaryConfig none = decoded(R"({"supported_languages": []})");
  EXPECT_EQ(none.languageCode("EN"), "EN");
  EXPECT_EQ(none.languageCode("German"), "German");
}

class CanaryTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("canary-tok-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  void copyModel() {
    fs::copy_file(testing::kCanaryData / "nemo" / "tokenizer.model", dir_ / "tokenizer.model");
  }
  fs::path dir_;
};

TEST_F(CanaryTokenizerTest, TokenListLines) {
  const auto entries = CanaryTokenizer::parseTokenList(
      "42\n ab 7\nab\nx y 3\ncd nine\n\t<|en|>\t64\r\n\xE2\x80\xA8"
      "ef -2\xC2\x85gh +5\x0Bij 6\x0Ckl 8\rmn 9");
  const std::vector<std::pair<std::string, int64_t>> want = {{" ", 42},  {" ab", 7}, {"<|en|>", 64},
                                                             {"ef", -2}, {"gh", 5},  {"ij", 6},
                                                             {"kl", 8},  {"mn", 9}};
  EXPECT_EQ(entries, want);
  EXPECT_THROW(CanaryTokenizer::parseTokenList("ab 1\n\xFF\xFE"), std::invalid_argument);
}

TEST_F(CanaryTokenizerTest, SourcesAndTheirPrecedence) {
  const CanaryConfig config = decoded(R"({"supported_languages": ["en", "de"]})");
  EXPECT_EQ(CanaryTokenizer::fromModelDirectory(dir_, config), nullptr);

  write("tokens.txt", "\xE2\x96\x81he 5\nllo 6\n<|endoftext|> 7\n<|startofcontext|> 1\n");
  auto listOnly = CanaryTokenizer::fromModelDirectory(dir_, config);
  ASSERT_TRUE(listOnly);
  EXPECT_FALSE(listOnly->tokenizer);
  EXPECT_EQ(listOnly->decode({5, 6, 7, 99}), "hello");
  EXPECT_EQ(listOnly->decode({}), "");
  EXPECT_EQ(listOnly->eosTokenId(config), 7);
  // Without the optional tokens the prompt is three ids, the missing two from the configuration.
  EXPECT_EQ(listOnly->buildPromptTokens(config, "en", "en", true), (std::vector<int64_t>{1, 1, 2}));

  // A listed token wins over the model's piece.
  write("tokens.txt", "<|en|> 64\n");
  copyModel();
  auto both = CanaryTokenizer::fromModelDirectory(dir_, config);
  ASSERT_TRUE(both && both->tokenizer);
  const auto modelEn = both->tokenizer->tokenID("<|en|>");
  ASSERT_TRUE(modelEn);
  EXPECT_NE(*modelEn, 64);
  EXPECT_EQ(both->tokenId("<|en|>"), 64);
  const auto pnc = both->buildPromptTokens(config, "en", "de", true);
  const auto nopnc = both->buildPromptTokens(config, "en", "de", false);
  ASSERT_EQ(pnc.size(), 9u);
  EXPECT_EQ(pnc[3], 64);
  EXPECT_EQ(pnc[4], *both->tokenizer->tokenID("<|de|>"));
  EXPECT_EQ(pnc[5], *both->tokenizer->tokenID("<|pnc|>"));
  EXPECT_EQ(nopnc[5], *both->tokenizer->tokenID("<|nopnc|>"));

  // A corrupt model file is an error although a good "tokenizer.json" is beside it.
  write("tokenizer.json", R"({"model": {"type": "Unigram", "vocab": [["a", 0.0]]}})");
  write("tokenizer.model", "\xFF\xFF\xFF\xFF garbage");
  EXPECT_ANY_THROW(CanaryTokenizer::fromModelDirectory(dir_, config));
}

TEST_F(CanaryTokenizerTest, TheConfigurationsStrictBase64Model) {
  std::ifstream in(testing::kCanaryData / "nemo" / "tokenizer.model", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  CanaryConfig config = decoded(R"({"supported_languages": ["en"]})");
  config.tokenizerModelBase64 = text;
  auto t = CanaryTokenizer::fromModelDirectory(dir_, config);
  ASSERT_TRUE(t && t->tokenizer);
  EXPECT_TRUE(t->tokenToId.count("<|en|>"));
  EXPECT_FALSE(t->tokenToId.count("<|de|>"));
  // Line breaks make it invalid, which counts as no model.
  config.tokenizerModelBase64 = text.substr(0, 76) + "\n" + text.substr(76);
  EXPECT_EQ(CanaryTokenizer::fromModelDirectory(dir_, config), nullptr);
}

TEST_F(CanaryTokenizerTest, AnEmptyLanguageListRegistersNoLanguageTokens) {
  copyModel();
  const CanaryConfig config = decoded(R"({"supported_languages": []})");
  auto t = CanaryTokenizer::fromModelDirectory(dir_, config);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->tokenToId.count("<|en|>"));
  EXPECT_TRUE(t->tokenToId.count("<|endoftext|>"));
}

}  // namespace
}  // namespace corvane
