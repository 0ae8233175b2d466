// Cohere Transcribe's configuration, tokenizer and audio front end; the features against the
// numpy reference of tests/data/make_cohere_fixtures.py.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeConfig.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeTokenizer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;

const fs::path kData = fs::path(KESTRO_TEST_DATA_DIR) / "cohere";

json document() {
  return json::parse(R"({
    "model_type": "cohere_asr", "vocab_size": 96, "sample_rate": 16000, "max_audio_clip_s": 35,
    "encoder": {"d_model": 48, "ff_expansion_factor": 4, "n_heads": 2, "conv_kernel_size": 5, "n_layers": 2,
                "pos_emb_max_len": 32, "subsampling_conv_channels": 16, "subsampling_factor": 8, "feat_in": 64},
    "transf_decoder": {"config_dict": {"hidden_size": 64, "inner_size": 128, "num_attention_heads": 4,
                                       "num_layers": 2, "max_sequence_length": 64}}})");
}

TEST(CohereTranscribeConfig, DecodesItsSectionsAndQuantization) {
  const CohereTranscribeConfig c = CohereTranscribeConfig::decode(document());
  EXPECT_EQ(c.modelType, "cohere_asr");
  EXPECT_EQ(c.vocabSize, 96);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.maxAudioClipS, 35);
  EXPECT_EQ(c.encoder.dModel, 48);
  EXPECT_EQ(c.encoder.featIn, 64);
  EXPECT_EQ(c.decoder().hiddenSize, 64);
  EXPECT_EQ(c.decoder().maxSequenceLength, 64);
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_EQ(CohereTranscribeAudioEncoderConfig::decode(c.encoder.encode()), c.encoder);
  EXPECT_EQ(CohereTranscribeConfig::TransfDecoderWrapper::decode(c.transfDecoder.encode()),
            c.transfDecoder);

  json head = document();
  head.erase("vocab_size");
  head["head"] = {{"num_classes", 80}};
  EXPECT_EQ(CohereTranscribeConfig::decode(head).vocabSize, 80);
  json both = document();
  both["head"] = "not read";
  EXPECT_EQ(CohereTranscribeConfig::decode(both).vocabSize, 96);

  json quantized = document();
  quantized["quantization"] = {
      {"group_size", 32}, {"bits", 4}, {"transf_decoder.core.layers.0.ff", false}};
  quantized["quantization_config"] = {{"group_size", 64}, {"bits", 8}};
  const CohereTranscribeConfig q = CohereTranscribeConfig::decode(quantized);
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->bits, 4);
  ASSERT_TRUE(q.perLayerQuantization);
  EXPECT_FALSE(q.perLayerQuantization->quantizationFor("transf_decoder.core.layers.0.ff"));
}

TEST(CohereTranscribeConfig, RefusesMissingMistypedAndUnbuildableValues) {
  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
      {[](json& j) { j.erase("model_type"); }, "model_type"},
      {[](json& j) { j.erase("vocab_size"); }, "head"},
      {[](json& j) {
         j.erase("vocab_size");
         j["head"] = json::object();
       },
       "head.num_classes"},
      {[](json& j) { j["sample_rate"] = "16k"; }, "sample_rate"},
      {[](json& j) { j["sample_rate"] = 0; }, "sample_rate"},
      {[](json& j) { j["sample_rate"] = -8000; }, "sample_rate"},
      {[](json& j) { j["transf_decoder"] = j["transf_decoder"]["config_dict"]; },
       "transf_decoder.config_dict"},
      {[](json& j) {
         j["quantization"] = {{"bits", 4}};
       },
       "quantization.group_size"},
      {[](json& j) { j["encoder"]["d_model"] = 0; }, "encoder.d_model"},
      {[](json& j) {
         j["encoder"]["d_model"] = 49;
         j["encoder"]["n_heads"] = 7;
       },
       "encoder.d_model"},
      {[](json& j) { j["encoder"]["n_heads"] = 5; }, "encoder.n_heads"},
      {[](json& j) { j["encoder"]["subsampling_factor"] = 4; }, "encoder.subsampling_factor"},
      {[](json& j) { j["encoder"]["feat_in"] = 60; }, "encoder.subsampling_factor"},
      {[](json& j) { j["encoder"]["n_layers"] = 1 << 20; }, "encoder.n_layers"},
      {[](json& j) { j["transf_decoder"]["config_dict"]["hidden_size"] = 66; },
       "transf_decoder.config_dict.num_attention_heads"},
      {[](json& j) {
         j["transf_decoder"]["config_dict"]["hidden_size"] = 63;
         j["transf_decoder"]["config_dict"]["num_attention_heads"] = 7;
       },
       "transf_decoder.config_dict.hidden_size"},
      {[](json& j) { j["transf_decoder"]["config_dict"]["num_attention_heads"] = 0; },
       "transf_decoder.config_dict.num_attention_heads"},
      {[](json& j) { j["transf_decoder"]["config_dict"]["max_sequence_length"] = 8; },
       "transf_decoder.config_dict.max_sequence_length"},
      {[](json& j) { j["vocab_size"] = 1 << 21; }, "vocab_size"},
  };
  for (const auto& [edit, key] : cases) {
    SCOPED_TRACE(key);
    json j = document();
    edit(j);
    try {
      CohereTranscribeConfig::decode(j);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      // A missing key is reported at its parent, naming the key.
      const size_t dot = key.rfind('.');
      const std::string parent = dot == std::string::npos ? "" : key.substr(0, dot);
      if (e.kind() == DecodingError::Kind::keyNotFound) {
        EXPECT_EQ(e.codingPath(), parent);
        EXPECT_NE(std::string(e.what()).find(key.substr(dot + 1)), std::string::npos) << e.what();
      } else {
        EXPECT_EQ(e.codingPath(), key) << e.what();
      }
    }
  }
}

class CohereTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cohere-tok-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(kData / "tokenizer.model", dir_ / "tokenizer.model");
    fs::copy_file(kData / "tokenizer_config.json", dir_ / "tokenizer_config.json");
    ids_ = json::parse(std::ifstream(kData / "expected.json")).at("ids");
  }
  void TearDown() override { fs::remove_all(dir_); }
  CohereTranscribeTokenizer make() {
    return CohereTranscribeTokenizer(dir_, CohereTranscribeConfig::decode(document()));
  }
  int64_t id(const char* token) const { return ids_.at(token).get<int64_t>(); }
  fs::path dir_;
  json ids_;
};

TEST_F(CohereTokenizerTest, PromptsLanguagesAndSpecialIds) {
  const CohereTranscribeTokenizer t = make();
  const std::vector<int64_t> english = {id("<|startofcontext|>"),
                                        id("<|startoftranscript|>"),
                                        id("<|emo:undefined|>"),
                                        id("<|en|>"),
                                        id("<|en|>"),
                                        id("<|pnc|>"),
                                        id("<|noitn|>"),
                                        id("<|notimestamp|>"),
                                        id("<|nodiarize|>")};
  for (const char* language : {"en", "EN", "English", "en-US", "klingon"})
    EXPECT_EQ(t.buildPromptTokens(language, true, false), english) << language;
  const auto german = t.buildPromptTokens("GERMAN", false, true);
  ASSERT_EQ(german.size(), 9u);
  EXPECT_EQ(german[3], id("<|de|>"));
  EXPECT_EQ(german[4], id("<|de|>"));
  EXPECT_EQ(german[5], id("<|nopnc|>"));
  EXPECT_EQ(german[7], id("<|timestamp|>"));
  // French has no added token here: both of its places are left out.
  EXPECT_EQ(t.buildPromptTokens("fr", true, false).size(), 7u);
  EXPECT_EQ(CohereTranscribeTokenizer::languageToken("Vietnamese"), "<|vi|>");
  EXPECT_EQ(CohereTranscribeTokenizer::languageToken("zh"), "<|zh|>");

  EXPECT_EQ(t.decode(english), t.decode({}));
  EXPECT_EQ(t.decode({}), "");
  CohereTranscribeTokenizer encoder = make();
  EXPECT_EQ(encoder.encode("<|endoftext|>"), std::vector<int64_t>{id("<|endoftext|>")});
  const auto pieces = encoder.encode("<|endoftext|> ");
  EXPECT_GT(pieces.size(), 1u);
  EXPECT_NO_THROW(t.checkPromptIds(96));
  EXPECT_THROW(t.checkPromptIds(10), STTError);
}

TEST_F(CohereTokenizerTest, AddedTokenKeys) {
  std::ofstream(dir_ / "tokenizer_config.json") << R"({"added_tokens_decoder": {
      "+7": {"content": "<|en|>"}, "x1": {"content": "<|pnc|>"}, "": {"content": "<|noitn|>"},
      "-": {"content": "<|nodiarize|>"}, "99999999999999999999": {"content": "<|nopnc|>"},
      "5": {"content": "<|startofcontext|>"}, "3": {"content": "<|startofcontext|>"},
      "-9223372036854775808": {"content": "<|timestamp|>"}}})";
  const CohereTranscribeTokenizer t = make();
  const std::map<std::string, int64_t> want = {
      {"<|en|>", 7}, {"<|startofcontext|>", 5}, {"<|timestamp|>", INT64_MIN}};
  EXPECT_EQ(t.specialTokenToID, want);
  EXPECT_EQ(t.specialIDs, (std::set<int64_t>{5, 7, INT64_MIN}));
  EXPECT_THROW(t.checkPromptIds(96), STTError);

  std::ofstream(dir_ / "tokenizer_config.json")
      << R"({"added_tokens_decoder": {"3": {"special": true}}})";
  EXPECT_THROW(make(), DecodingError);
  std::ofstream(dir_ / "tokenizer_config.json") << R"({"model_max_length": 3})";
  EXPECT_THROW(make(), DecodingError);
  fs::remove(dir_ / "tokenizer_config.json");
  EXPECT_THROW(make(), fs::filesystem_error);
}

TEST(CohereFrontEnd, FeaturesMatchTheReference) {
  const Array audio = loadAudioArray(kData / "short.wav").second;
  const Array filters =
      melFilters(16000, 512, 64, 0.0f, 8000.0f, std::string("slaney"), MelScale::slaney);
  const Array features = cohereLogMelFeatures(audio, filters, 512, 400, 160);
  const Array want = tensor::load_safetensors((kData / "expected.safetensors").string())
                         .arrays.at("short.features");
  ASSERT_EQ(features.shape(), (tensor::Shape{1, want.shape(0), want.shape(1)}));
  EXPECT_LT(tensor::max(tensor::abs(tensor::squeeze(features, 0) - want)).item<float>(), 1e-4);
  // [samples, 1] is flattened to the same samples.
  const Array column = cohereLogMelFeatures(tensor::expand_dims(audio, 1), filters, 512, 400, 160);
  EXPECT_EQ(tensor::max(tensor::abs(column - features)).item<float>(), 0.0f);
}

TEST(CohereFrontEnd, ItsStepsAndEdges) {
  const auto window = centeredHannWindow(512, 400).to_vector<float>();
  ASSERT_EQ(window.size(), 512u);
  const auto hann = hanningWindow(400, false).to_vector<float>();
  EXPECT_EQ(std::vector<float>(window.begin(), window.begin() + 56), std::vector<float>(56, 0.0f));
  EXPECT_EQ(std::vector<float>(window.begin() + 56, window.begin() + 456), hann);
  EXPECT_EQ(std::vector<float>(window.begin() + 456, window.end()), std::vector<float>(56, 0.0f));
  EXPECT_EQ(centeredHannWindow(256, 400).shape(0), 256);

  EXPECT_EQ(preEmphasize(Array({0.5f}), 0.97f).to_vector<float>(), std::vector<float>{0.5f});
  const auto y = preEmphasize(Array({1.0f, 2.0f, 4.0f}), 0.5f).to_vector<float>();
  EXPECT_EQ(y, (std::vector<float>{1.0f, 1.5f, 3.0f}));

  const Array filters =
      melFilters(16000, 512, 64, 0.0f, 8000.0f, std::string("slaney"), MelScale::slaney);
  const Array empty = cohereLogMelFeatures(tensor::zeros({0}), filters, 512, 400, 160);
  EXPECT_EQ(empty.shape(), (tensor::Shape{1, 64, 0}));
  EXPECT_THROW(cohereLogMelFeatures(Array(1.0f), filters, 512, 400, 160), std::invalid_argument);
  // One sample makes one frame, whose bands are constant over time and normalise to zero.
  const Array one = cohereLogMelFeatures(Array({0.25f}), filters, 512, 400, 160);
  EXPECT_EQ(one.shape(), (tensor::Shape{1, 64, 1}));
  EXPECT_EQ(tensor::max(tensor::abs(one)).item<float>(), 0.0f);
}

}  // namespace
}  // namespace corvane
