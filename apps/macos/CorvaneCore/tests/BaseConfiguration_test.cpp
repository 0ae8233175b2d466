#include "CorvaneCore/Configuration/BaseConfiguration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using Quantization = BaseConfiguration::Quantization;

TEST(BaseConfiguration, MinimalConfiguration) {
  const auto c = BaseConfiguration::decode(std::string_view(R"({"model_type": "qwen2"})"));
  EXPECT_EQ(c.modelType, "qwen2");
  EXPECT_FALSE(c.quantizationContainer);
  EXPECT_FALSE(c.textConfiguration);
  EXPECT_FALSE(c.eosTokenIds);
  EXPECT_TRUE(c.effectiveEOSTokenIds().empty());
  EXPECT_FALSE(c.perLayerQuantization());
}

TEST(BaseConfiguration, EndOfSequenceIds) {
  struct Case {
    const char* json;
    std::set<int> expected;
  };
  const std::vector<Case> cases = {
      {R"({"model_type": "m", "eos_token_id": 2})", {2}},
      {R"({"model_type": "m", "eos_token_id": [1, 2, 2]})", {1, 2}},
      {R"({"model_type": "m", "text_config": {"eos_token_id": [7]}})", {7}},
      {R"({"model_type": "m", "eos_token_id": 3, "text_config": {"eos_token_id": [7]}})", {3}},
      {R"({"model_type": "m", "eos_token_id": null, "text_config": {"hidden": 2}})", {}},
      {R"({"model_type": "m", "eos_token_id": 2.0})", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(BaseConfiguration::decode(std::string_view(c.json)).effectiveEOSTokenIds(),
              c.expected);
  }
}

TEST(BaseConfiguration, QuantizationWithPerLayerEntries) {
  const auto c = BaseConfiguration::decode(std::string_view(R"({
    "model_type": "qwen2", "vocab_size": 10,
    "quantization": {"group_size": 64, "bits": 4, "quant_method": "mlx", "linear_class": "x",
                     "quantization_mode": "y",
                     "model.embed_tokens": false,
                     "lm_head": {"group_size": 32, "bits": 8},
                     "model.layers.0.mlp": {"group_size": 16, "bits": 4, "mode": "nvfp4"},
                     "model.norm": true}})"));
  ASSERT_TRUE(c.quantizationContainer);
  EXPECT_EQ(c.quantizationContainer->quantization, Quantization(64, 4));
  const auto perLayer = c.perLayerQuantization();
  ASSERT_TRUE(perLayer);
  EXPECT_EQ(perLayer->quantization, Quantization(64, 4));
  EXPECT_EQ(perLayer->perLayerQuantization.size(), 3u);  // "model.norm": true adds no entry
  EXPECT_TRUE(perLayer->perLayerQuantization.at("model.embed_tokens").isSkip());
  EXPECT_FALSE(perLayer->quantizationFor("model.embed_tokens"));
  EXPECT_EQ(perLayer->quantizationFor("lm_head"), Quantization(32, 8));
  EXPECT_EQ(perLayer->quantizationFor("model.layers.0.mlp")->mode(), QuantizationMode::Nvfp4);
  EXPECT_EQ(perLayer->quantizationFor("model.norm"), Quantization(64, 4));
  // Exact paths only: no prefix matching.
  EXPECT_EQ(perLayer->quantizationFor("model.layers.0.mlp.up_proj"), Quantization(64, 4));
  EXPECT_EQ(perLayer->quantizationFor("model.embed"), Quantization(64, 4));
}

TEST(BaseConfiguration, ExplicitAffineModeIsStored) {
  const auto withMode = Quantization::decode(
      nlohmann::json::parse(R"({"group_size": 64, "bits": 4, "mode": "affine"})"), "q");
  const auto without =
      Quantization::decode(nlohmann::json::parse(R"({"group_size": 64, "bits": 4})"), "q");
  EXPECT_EQ(withMode.storedMode, QuantizationMode::Affine);
  EXPECT_EQ(withMode.mode(), QuantizationMode::Affine);
  EXPECT_EQ(without.mode(), QuantizationMode::Affine);
  EXPECT_NE(withMode, without);
  // Built values never hold an explicit affine.
  EXPECT_EQ(Quantization(64, 4, QuantizationMode::Affine), without);
  EXPECT_EQ(Quantization(32, 4, QuantizationMode::Mxfp4).asTuple(),
            std::make_tuple(32, 4, QuantizationMode::Mxfp4));
}

TEST(BaseConfiguration, EncodingRoundTrips) {
  const std::string text = R"({"model_type": "llama",
    "quantization": {"group_size": 32, "bits": 8, "mode": "mxfp8", "a.b": false,
                     "c": {"group_size": 64, "bits": 4}, "d": true},
    "text_config": {"eos_token_id": [5, 6]}, "eos_token_id": 9})";
  const auto c = BaseConfiguration::decode(std::string_view(text));
  const auto encoded = c.encode();
  EXPECT_EQ(encoded.begin().key(), "model_type");
  EXPECT_EQ(encoded["eos_token_id"], 9);  // one id is written bare
  EXPECT_EQ(encoded["text_config"]["eos_token_id"], nlohmann::ordered_json::parse("[5, 6]"));
  EXPECT_EQ(encoded["quantization"]["a.b"], false);
  EXPECT_FALSE(encoded["quantization"].contains("d"));
  EXPECT_EQ(encoded["quantization"]["mode"], "mxfp8");
  EXPECT_FALSE(encoded["quantization"]["c"].contains("mode"));
  const auto again = BaseConfiguration::decode(std::string_view(encoded.dump()));
  EXPECT_EQ(again.encode(), encoded);
  EXPECT_EQ(again.perLayerQuantization(), c.perLayerQuantization());

  const auto bare = BaseConfiguration::decode(std::string_view(R"({"model_type": "m"})")).encode();
  EXPECT_EQ(bare.dump(), R"({"model_type":"m"})");
}

TEST(BaseConfiguration, DecodingErrorsNameTheKey) {
  struct Case {
    const char* json;
    DecodingError::Kind kind;
    std::string path;
    std::string message;
  };
  using K = DecodingError::Kind;
  const std::vector<Case> cases = {
      {R"({"eos_token_id": 1})", K::keyNotFound, "", "Missing key \"model_type\" at the top level"},
      {R"({"model_type": 3})", K::typeMismatch, "model_type",
       "Type mismatch at model_type: expected a string, found number"},
      {R"({"model_type": "m", "quantization": {"bits": 4}})", K::keyNotFound, "quantization",
       "Missing key \"group_size\" at quantization"},
      {R"({"model_type": "m", "quantization": {"group_size": 64}})", K::keyNotFound, "quantization",
       "Missing key \"bits\" at quantization"},
      {R"({"model_type": "m", "quantization": {"group_size": 64.5, "bits": 4}})", K::typeMismatch,
       "quantization.group_size",
       "Type mismatch at quantization.group_size: expected an integer, found number"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "mode": "int4"}})",
       K::dataCorrupted, "quantization.mode",
       "Invalid value at quantization.mode: unknown quantization mode \"int4\""},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": 8}})",
       K::typeMismatch, "quantization.lm_head",
       "Type mismatch at quantization.lm_head: expected an object, found number"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": {"bits": 8}}})",
       K::keyNotFound, "quantization.lm_head",
       "Missing key \"group_size\" at quantization.lm_head"},
      {R"({"model_type": "m", "eos_token_id": "2"})", K::typeMismatch, "eos_token_id",
       "Type mismatch at eos_token_id: Expected Int or [Int]"},
      {R"({"model_type": "m", "eos_token_id": [1, true]})", K::typeMismatch, "eos_token_id",
       "Type mismatch at eos_token_id: Expected Int or [Int]"},
      {R"({"model_type": "m", "text_config": {"eos_token_id": [1.5]}})", K::typeMismatch,
       "text_config.eos_token_id",
       "Type mismatch at text_config.eos_token_id: Expected Int or [Int]"},
      {R"({"model_type": "m", "text_config": []})", K::typeMismatch, "text_config",
       "Type mismatch at text_config: expected an object, found array"},
      {R"({"model_type": null})", K::valueNotFound, "model_type",
       "Missing value at model_type: found null"},
      {R"([1, 2])", K::typeMismatch, "",
       "Type mismatch at the top level: expected an object, found array"},
      {R"({"model_type": "m",)", K::dataCorrupted, "",
       "Invalid value at the top level: the text is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      BaseConfiguration::decode(std::string_view(c.json));
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.codingPath(), c.path);
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
}

TEST(BaseConfiguration, LoadsAFileAndReportsAMissingOne) {
  const auto path = std::filesystem::path(KESTRO_TEST_BINARY_DIR) / "base_config_test.json";
  std::ofstream(path) << R"({"model_type": "pocket_tts", "eos_token_id": [0]})";
  EXPECT_EQ(BaseConfiguration::load(path).modelType, "pocket_tts");
  EXPECT_THROW(BaseConfiguration::load(path.string() + ".missing"),
               std::filesystem::filesystem_error);
}

TEST(IntOrIntArray, BroadcastAndPositions) {
  const IntOrIntArray single(5);
  EXPECT_EQ(single[0], 5);
  EXPECT_EQ(single[17], 5);
  const IntOrIntArray pair(std::vector<int>{5, 6});
  EXPECT_EQ(pair[1], 6);
  EXPECT_THROW(pair[2], std::out_of_range);
  EXPECT_EQ(pair.encode(), nlohmann::json::parse("[5, 6]"));
  EXPECT_EQ(IntOrIntArray(std::vector<int>{}).encode(), nlohmann::json::array());
}

TEST(StringOrNumber, DecodingPicksTheFirstFittingCase) {
  using K = StringOrNumber::Kind;
  const std::vector<std::pair<const char*, K>> cases = {
      {"2", K::int_},     {"2.5", K::float_},        {"[1, 2]", K::ints}, {"[0.5, 1]", K::floats},
      {"true", K::bool_}, {"\"linear\"", K::string}, {"[]", K::ints},     {"-7", K::int_},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    const auto value = StringOrNumber::decode(nlohmann::json::parse(text), "rope_scaling.type");
    EXPECT_EQ(value.kind(), kind);
    EXPECT_EQ(value.encode(), nlohmann::json::parse(text));
  }
  EXPECT_THROW(StringOrNumber::decode(nlohmann::json::parse("{}"), "x"), DecodingError);
  EXPECT_THROW(StringOrNumber::decode(nlohmann::json::parse("[true]"), "x"), DecodingError);
}

TEST(StringOrNumber, ConversionTable) {
  using F = std::vector<float>;
  using I = std::vector<int>;
  struct Row {
    StringOrNumber value;
    std::optional<int> asInt;
    std::optional<I> asInts;
    std::optional<float> asFloat;
    std::optional<F> asFloats;
  };
  const std::vector<Row> rows = {
      {StringOrNumber::string("x"), {}, {}, {}, {}},
      {StringOrNumber::int_(3), 3, I{3}, 3.0f, F{3.0f}},
      {StringOrNumber::float_(1.5f), {}, {}, 1.5f, F{1.5f}},
      {StringOrNumber::ints({3}), 3, I{3}, 3.0f, F{3.0f}},
      {StringOrNumber::ints({3, 4}), {}, I{3, 4}, {}, F{3.0f, 4.0f}},
      {StringOrNumber::floats({0.5f}), {}, {}, 0.5f, F{0.5f}},
      {StringOrNumber::floats({0.5f, 2.0f}), {}, {}, {}, F{0.5f, 2.0f}},
      {StringOrNumber::bool_(true), 1, {}, 1.0f, F{1.0f}},
      {StringOrNumber::bool_(false), 0, {}, 0.0f, F{0.0f}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].value.asInt(), rows[i].asInt);
    EXPECT_EQ(rows[i].value.asInts(), rows[i].asInts);
    EXPECT_EQ(rows[i].value.asFloat(), rows[i].asFloat);
    EXPECT_EQ(rows[i].value.asFloats(), rows[i].asFloats);
  }
}

TEST(StringOrNumber, Equality) {
  EXPECT_EQ(StringOrNumber::floats({1.0f, 2.0f}), StringOrNumber::floats({1.0f, 2.0f}));
  EXPECT_NE(StringOrNumber::int_(1), StringOrNumber::float_(1.0f));
  EXPECT_NE(StringOrNumber::float_(NAN), StringOrNumber::float_(NAN));
  EXPECT_NE(StringOrNumber::ints({1}), StringOrNumber::ints({1, 1}));
  EXPECT_EQ(StringOrNumber::string("a"), StringOrNumber::string("a"));
}

}  // namespace
}  // namespace corvane
