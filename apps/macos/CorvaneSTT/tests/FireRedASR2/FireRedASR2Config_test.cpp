// FireRedASR2's configuration records, "cmvn.json", "dict.txt", the tokenizer's decoding and the
// checkpoint clean-up.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Config.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Model.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Tokenizer.h"
#include "CorvaneSTT/tests/FireRedASR2/FireRedASR2Fixtures.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;

TEST(FireRedASR2Config, AnEmptyDocumentIsTheReleasedModel) {
  std::ifstream in(testing::kFireRedData / "config_defaults.json");
  const FireRedASR2Config c = FireRedASR2Config::decode(json::parse(in));
  EXPECT_EQ(c, FireRedASR2Config{});
  EXPECT_EQ(c.modelType, "fireredasr2");
  EXPECT_EQ(std::vector<int64_t>({c.idim, c.odim, c.dModel, c.sosID, c.eosID, c.padID, c.blankID}),
            std::vector<int64_t>({80, 8667, 1280, 3, 4, 2, 0}));
  EXPECT_EQ(c.encoder, (FireRedASR2EncoderConfig{16, 20, 1280, 33, 5000}));
  EXPECT_EQ(c.decoder, (FireRedASR2DecoderConfig{16, 20, 1280, 5000}));
}

TEST(FireRedASR2Config, ASectionKeepsTheDefaultsOfTheKeysItLacks) {
  const FireRedASR2Config c =
      FireRedASR2Config::decode(json::parse(R"({"encoder": {"n_layers": 2}})"));
  EXPECT_EQ(c.encoder, (FireRedASR2EncoderConfig{2, 20, 1280, 33, 5000}));
  EXPECT_EQ(c.decoder, FireRedASR2DecoderConfig{});
  EXPECT_EQ(c.odim, 8667);
}

TEST(FireRedASR2Config, TheFixtureReadsEveryKeyAndEncodesBackToIt) {
  std::ifstream in(testing::kFireRedData / "untied" / "config.json");
  const json document = json::parse(in);
  const FireRedASR2Config c = FireRedASR2Config::decode(document);
  const FireRedASR2Config want{"fireredasr2",
                               80,
                               40,
                               64,
                               3,
                               4,
                               2,
                               0,
                               FireRedASR2EncoderConfig{2, 4, 64, 5, 32},
                               FireRedASR2DecoderConfig{2, 4, 64, 32}};
  EXPECT_EQ(c, want);
  EXPECT_EQ(json::parse(c.encode().dump()), document);
  EXPECT_EQ(FireRedASR2Config::decode(json::parse(c.encode().dump())), c);
}

TEST(FireRedASR2Config, ValuesTheNetworksCannotTakeAreRefusedNamingTheKey) {
  struct Case {
    const char* document;
    const char* path;
  };
  const Case cases[] = {
      {R"({"idim": 6})", "idim"},
      {R"({"idim": 0})", "idim"},
      {R"({"odim": -3})", "odim"},
      {R"({"odim": 4})", "eos_id"},
      {R"({"sos_id": 8667})", "sos_id"},
      {R"({"eos_id": -1})", "eos_id"},
      {R"({"encoder": {"d_model": 100, "n_head": 8}})", "encoder.n_head"},
      {R"({"encoder": {"kernel_size": 32}})", "encoder.kernel_size"},
      {R"({"encoder": {"n_layers": 0}})", "encoder.n_layers"},
      {R"({"encoder": {"pe_maxlen": 1048576}})", "encoder.pe_maxlen"},
      {R"({"decoder": {"d_model": 1000000}})", "decoder.d_model"},
      {R"({"decoder": {"d_model": 1280, "n_head": 7}})", "decoder.n_head"},
      {R"({"decoder": {"pe_maxlen": -5}})", "decoder.pe_maxlen"},
      {R"({"odim": 1000000})", "odim"},
      {R"({"idim": 5000})", "idim"},
      {R"({"idim": "80"})", "idim"},
      {R"({"encoder": []})", "encoder"},
      {R"({"model_type": 3})", "model_type"},
      {R"({"pad_id": 2.5})", "pad_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    try {
      FireRedASR2Config::decode(json::parse(c.document));
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
    }
  }
  // Unused ids are not checked.
  EXPECT_EQ(FireRedASR2Config::decode(json::parse(R"({"pad_id": -7, "blank_id": 99999})")).padID,
            -7);
}

TEST(FireRedASR2Config, StatisticsNeedBothLists) {
  const FireRedASR2CMVN c =
      FireRedASR2CMVN::decode(json::parse(R"({"means": [1, 2.5], "istd": [0.5, 2]})"));
  EXPECT_EQ(c.means, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(c.istd, (std::vector<float>{0.5f, 2.0f}));
  for (const char* bad :
       {R"({"means": [1]})", R"({"istd": [1]})", R"({"means": [1], "istd": ["x"]})", R"([1, 2])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(FireRedASR2CMVN::decode(json::parse(bad)), DecodingError);
  }
}

TEST(FireRedASR2Tokenizer, DictionaryLines) {
  struct Case {
    std::string text;
    std::vector<std::string> vocabulary;
  };
  const Case cases[] = {
      {"<blank> 0\n<space> 1\n\xe4\xbd\xa0 2\n", {"<blank>", " ", "\xe4\xbd\xa0"}},
      {"<blank> 0\n\n<space> 1\n\n\n\xe4\xbd\xa0 2", {"<blank>", " ", "\xe4\xbd\xa0"}},
      {"a\r\nb\rc\x0b"
       "d\x0c"
       "e",
       {"a", "b", "c", "d", "e"}},
      // U+0085, U+2028 and U+2029 break lines too.
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       {"a", "b", "c", "d"}},
      {"  lead   1  2\n", {"lead"}},
      {"   \nx\n", {" ", "x"}},
      {"tab\tinside 3\n", {"tab\tinside"}},
      {"\xe2\x96\x81the 7\n", {"\xe2\x96\x81the"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FireRedASR2Tokenizer::parseDictionary(c.text), c.vocabulary);
  }
  EXPECT_THROW(FireRedASR2Tokenizer::parseDictionary("ok\n\xff\xfe"), std::invalid_argument);
}

TEST(FireRedASR2Tokenizer, TheFixtureDictionaryKeepsItsIds) {
  const FireRedASR2Tokenizer t(testing::kFireRedData / "untied");
  ASSERT_EQ(t.vocabulary.size(), 40u);
  EXPECT_EQ(t.vocabulary[0], "<blank>");
  EXPECT_EQ(t.vocabulary[5], " ");
  EXPECT_EQ(t.vocabulary[10], "\xe2\x96\x81ON");
  EXPECT_EQ(t.vocabulary[20], "\xe4\xbd\xa0");
  EXPECT_EQ(t.vocabulary[39], "\xe2\x96\x81\xc3\x89T\xc3\x89");
  EXPECT_THROW(FireRedASR2Tokenizer(testing::fireRedFolderWithoutDictionary()),
               std::filesystem::filesystem_error);
}

TEST(FireRedASR2Tokenizer, Decoding) {
  const FireRedASR2Tokenizer t(testing::kFireRedData / "untied");
  struct Case {
    std::vector<int64_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {{7, 8, 9}, "the cat sat"},
      {{0, 7, 6, 13, 14, 0}, "the dogs"},
      {{5, 7, 5}, "the"},
      {{-1, 40, 1000, 8}, "cat"},
      {{3, 20, 21}, "<sos>\xe4\xbd\xa0\xe5\xa5\xbd"},
      {{39}, "\xc3\xa9t\xc3\xa9"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids), c.text);
}

TEST(FireRedASR2Sanitize, RenamesAndLayouts) {
  struct Case {
    std::string key;
    tensor::Shape shape;
    std::string want;
    tensor::Shape wantShape;
  };
  const Case cases[] = {
      {"encoder.input_preprocessor.conv.0.weight",
       {32, 1, 3, 3},
       "encoder.input_preprocessor.conv1.weight",
       {32, 3, 3, 1}},
      {"encoder.input_preprocessor.conv.0.bias",
       {32},
       "encoder.input_preprocessor.conv1.bias",
       {32}},
      {"encoder.input_preprocessor.conv.2.weight",
       {32, 32, 3, 3},
       "encoder.input_preprocessor.conv2.weight",
       {32, 3, 3, 32}},
      {"encoder.input_preprocessor.out.weight",
       {64, 608},
       "encoder.input_preprocessor.out.weight",
       {64, 608}},
      {"encoder.layer_stack.3.ffn1.net.4.bias", {8}, "encoder.layer_stack.3.ffn1.net_4.bias", {8}},
      {"encoder.layer_stack.0.ffn2.net.0.weight",
       {8},
       "encoder.layer_stack.0.ffn2.net_0.weight",
       {8}},
      // Matches do not overlap: the second one's leading dot ends the first.
      {"x.net.12.net.3.y", {2}, "x.net_12.net.3.y", {2}},
      {"x.net.12.a.net.3.y", {2}, "x.net_12.a.net_3.y", {2}},
      {"x.net.a.y", {2}, "x.net.a.y", {2}},
      {"encoder.layer_stack.0.conv.depthwise_conv.weight",
       {2560, 1, 33},
       "encoder.layer_stack.0.conv.depthwise_conv.weight",
       {2560, 33, 1}},
      {"encoder.layer_stack.0.conv.pointwise_conv1.weight",
       {256, 64, 1},
       "encoder.layer_stack.0.conv.pointwise_conv1.weight",
       {256, 1, 64}},
      {"encoder.layer_stack.0.conv.pointwise_conv2.weight",
       {64, 128, 1},
       "encoder.layer_stack.0.conv.pointwise_conv2.weight",
       {64, 1, 128}},
      {"encoder.layer_stack.0.conv.pointwise_conv1.weight.two",
       {256, 64},
       "encoder.layer_stack.0.conv.pointwise_conv1.weight.two",
       {256, 64}},
      {"encoder.layer_stack.1.conv.pointwise_conv1.weight",
       {256, 64},
       "encoder.layer_stack.1.conv.pointwise_conv1.weight",
       {256, 64}},
      {"encoder.layer_stack.0.conv.batch_norm.weight",
       {128},
       "encoder.layer_stack.0.conv.batch_norm.weight",
       {128}},
      {"decoder.layer_stack.0.mlp.w_1.weight",
       {256, 64},
       "decoder.layer_stack.0.mlp.w_1.weight",
       {256, 64}},
  };
  std::map<std::string, Array> weights;
  for (const auto& c : cases) weights.emplace(c.key, tensor::zeros(c.shape));
  const auto out = FireRedASR2Model::sanitize(weights);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(out.count(c.want));
    EXPECT_EQ(out.at(c.want).shape(), c.wantShape);
  }
  EXPECT_FALSE(out.count("decoder.tgt_word_prj.weight"));
  // An array transposed [out, in, k] -> [out, k, in] keeps its values.
  const Array w = tensor::reshape(tensor::arange(0, 6), {1, 2, 3});
  const auto moved = FireRedASR2Model::sanitize({{"a.depthwise_conv.weight", w}});
  EXPECT_EQ(moved.at("a.depthwise_conv.weight").to_vector<int32_t>(),
            (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
}

TEST(FireRedASR2Sanitize, TheEmbeddingStandsInForAMissingProjection) {
  const Array emb = tensor::ones({4, 2}), prj = tensor::zeros({4, 2});
  const auto tied = FireRedASR2Model::sanitize({{"decoder.tgt_word_emb.weight", emb}});
  ASSERT_TRUE(tied.count("decoder.tgt_word_prj.weight"));
  EXPECT_EQ(tied.at("decoder.tgt_word_prj.weight").to_vector<float>(), emb.to_vector<float>());
  const auto own = FireRedASR2Model::sanitize(
      {{"decoder.tgt_word_emb.weight", emb}, {"decoder.tgt_word_prj.weight", prj}});
  EXPECT_EQ(own.at("decoder.tgt_word_prj.weight").to_vector<float>(), prj.to_vector<float>());
  EXPECT_EQ(own.size(), 2u);
}

}  // namespace
}  // namespace corvane
