#include <gtest/gtest.h>

#include <climits>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Zonos2/Zonos2Configuration.h"

namespace corvane {
namespace {

using nlohmann::json;

Zonos2Configuration zonos2Config(const std::string& text) {
  return Zonos2Configuration::decode(std::string_view(text));
}

TEST(Zonos2ConfigurationTest, EmptyObjectDecodesToTheDefaultsAndReencodesAllButNHeads) {
  const auto c = zonos2Config("{}");
  EXPECT_EQ(c.nLayers, 28);
  EXPECT_EQ(c.numHeads(), 16);
  EXPECT_EQ(c.numKVHeads(), 4);
  EXPECT_EQ(c.intermediateSize(), 3072);
  EXPECT_EQ(c.audioVocabSize(), 1026);
  EXPECT_EQ(c.speakerLDADim, 1024);
  EXPECT_EQ(c.speakerEncoderPath, "speaker_encoder");
  EXPECT_EQ(c.routerTopK(26), 2);
  EXPECT_EQ(c.routerTopK(25), 1);
  EXPECT_EQ(c.qualityBucketCounts(), (std::vector<std::int64_t>{12, 12, 12, 8, 8, 8}));
  EXPECT_EQ(c.speakerBackgroundCount(), 2);
  EXPECT_EQ(c.accurateModeCount(), 1);
  EXPECT_NO_THROW(c.validate());
  const auto encoded = c.encode();
  EXPECT_EQ(encoded.size(), 37u);
  EXPECT_FALSE(encoded.contains("n_heads"));
  EXPECT_EQ(encoded.begin().key(), "model_type");
  std::string last;
  for (const auto& [key, value] : encoded.items()) last = key;
  EXPECT_EQ(last, "moe_balancing_strategy");
  EXPECT_EQ(Zonos2Configuration::decode(json::parse(encoded.dump())).encode(), encoded);
}

TEST(Zonos2ConfigurationTest, NullClearsThreeKeysWhileAbsenceKeepsTheirDefaults) {
  const auto c = zonos2Config(
      R"({"n_kv_heads": null, "speaker_lda_dim": null, "speaker_encoder_path": null,
          "n_heads": null, "dim": null})");
  EXPECT_FALSE(c.nKVHeads);
  EXPECT_EQ(c.numKVHeads(), 16);
  EXPECT_FALSE(c.speakerLDADim);
  EXPECT_FALSE(c.speakerEncoderPath);
  EXPECT_EQ(c.dim, 2048);  // other nulls take the default
  const auto e = c.encode();
  // Written as null (not left out), so reading it back keeps them cleared.
  EXPECT_TRUE(e.at("n_kv_heads").is_null());
  EXPECT_TRUE(e.at("speaker_lda_dim").is_null());
  EXPECT_TRUE(e.at("speaker_encoder_path").is_null());
  const auto again = Zonos2Configuration::decode(json::parse(e.dump()));
  EXPECT_FALSE(again.nKVHeads);
  EXPECT_FALSE(again.speakerLDADim);
  EXPECT_FALSE(again.speakerEncoderPath);
  EXPECT_THROW(zonos2Config(R"({"dim": "wide"})"), DecodingError);
  EXPECT_THROW(zonos2Config(R"({"quality_buckets": {"lufs": 3}})"), DecodingError);
}

TEST(Zonos2ConfigurationTest, DerivedValues) {
  auto c = zonos2Config(R"({"dim": 1000, "multiple_of": 256,
                            "quality_buckets": {"lufs": ["a", "b", "c", "d", "e"]}})");
  EXPECT_EQ(c.intermediateSize(), 1536);
  EXPECT_EQ(c.qualityBucketCounts(), (std::vector<std::int64_t>{5, 0, 0, 0, 0, 0}));
  c.speakerBackgroundTokenEnabled = false;
  EXPECT_EQ(c.speakerBackgroundCount(), 0);
  EXPECT_EQ(c.accurateModeCount(), 0);
  for (const auto& [text, legacy] :
       std::vector<std::pair<std::string, bool>>{{" Quantile\n", false},
                                                 {"QUANTILE", false},
                                                 {"legacy", true},
                                                 {"", true},
                                                 {"quantiles", true}}) {
    c.moeBalancingStrategy = text;
    EXPECT_EQ(c.legacyBalancing(), legacy) << text;
  }
}

TEST(Zonos2ConfigurationTest, ValidationTable) {
  const std::string dims = Zonos2Configuration::kDimensionsMessage;
  struct Case {
    const char* json;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {R"({"n_codebooks": 0})", dims},
      {R"({"n_codebooks": 10})", dims},
      {R"({"n_codebooks": 9})", ""},
      {R"({"text_vocab": 518})", dims},
      {R"({"head_dim": 7})", dims},
      {R"({"n_heads": 6})", dims},
      {R"({"eoa_id": 1025})", dims},
      {R"({"norm_eps": 0})", dims},
      {R"({"speaker_lda_dim": 0})", dims},
      {R"({"speaker_lda_dim": null})", ""},
      {R"({"speaking_rate_num_buckets": -1})", dims},
      {R"({"special_topk_layers": {"5": 0}})", "Invalid router top-k at layer 5"},
      {R"({"special_topk_layers": {"1": 0}})", ""},
      {R"({"special_topk_layers": {"5": 17}})", "Invalid router top-k at layer 5"},
      {R"({"special_topk_layers": {"7": 0, "4": 0}})", "Invalid router top-k at layer 4"},
      {R"({"moe_router_topk": 0, "special_topk_layers": {"3": 1}})",
       "Invalid router top-k at layer 4"},
      {R"({"moe_n_experts": 1, "moe_router_topk": 0})", ""},
      // Sizes that leave 64 bits or Tensor's int dimensions are refused, never overflowed.
      {R"({"ffn_dim_multiplier": 1e30})", dims},
      {R"({"ffn_dim_multiplier": 1.1e6})", dims},
      {R"({"speaking_rate_num_buckets": 9223372036854775000, "text_vocab": 9223372036854775807})",
       dims},
      {R"({"quality_buckets": {"lufs": ["a"]}, "speaking_rate_num_buckets": 9223372036854775800,
           "text_vocab": 9223372036854775807})",
       dims},
      {R"({"moe_n_experts": 2000000000, "dim": 1000000000, "head_dim": 2, "n_heads": 1,
           "n_kv_heads": 1, "ffn_dim_multiplier": 1.0})",
       dims},
      {R"({"codebook_size": 9223372036854775807, "eoa_id": 9223372036854775807})", dims},
      {R"({"n_layers": 2000000000, "moe_end_from_layer": -9223372036854775807})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto config = zonos2Config(c.json);
    if (c.message.empty()) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const Zonos2Error& e) {
      EXPECT_EQ(e.kind(), Zonos2Error::Kind::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Zonos2ConfigurationTest, OptionsDefaultsAndErrorDescriptions) {
  const Zonos2Options o;
  EXPECT_FALSE(o.speakingRateBucket);
  EXPECT_EQ(o.qualityBuckets, (std::map<std::string, std::int64_t>{{"trailing_silence_s", 3}}));
  EXPECT_FALSE(o.cleanSpeakerBackground);
  EXPECT_TRUE(o.accurateMode);
  EXPECT_TRUE(o.textNormalization);
  EXPECT_EQ(o.repetitionCodebooks, 8);
  EXPECT_FALSE(o.ignoreEOS);
  EXPECT_FALSE(o.referenceSampleRate);
  EXPECT_STREQ(Zonos2Error::missingComponent("gone").what(), "gone");
  EXPECT_EQ(Zonos2Error::invalidInput("x").kind(), Zonos2Error::Kind::invalidInput);
}

}  // namespace
}  // namespace corvane
