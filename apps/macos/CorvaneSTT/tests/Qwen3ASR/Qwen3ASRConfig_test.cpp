// Qwen3-ASR's configuration records: lenient decoding in the flat and nested layouts, the three
// swallowed errors, free-form rotary values, encoding, and the checks run before a model is built.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

using nlohmann::json;

Qwen3ASRConfig decoded(const std::string& text) {
  return Qwen3ASRConfig::decode(json::parse(text));
}

// Small sections that pass every check; cases change one key.
json validRoot() {
  return json::parse(R"({
    "audio_config": {"d_model": 64, "encoder_layers": 2, "encoder_attention_heads": 4,
      "encoder_ffn_dim": 128, "num_mel_bins": 16, "downsample_hidden_size": 8, "n_window": 4,
      "n_window_infer": 16, "output_dim": 32, "max_source_positions": 64},
    "text_config": {"hidden_size": 32, "num_hidden_layers": 2, "num_attention_heads": 4,
      "num_key_value_heads": 2, "head_dim": 8, "intermediate_size": 64},
    "support_languages": ["English", "Chinese"]})");
}

TEST(Qwen3ASRConfig, AnEmptyObjectTakesEveryDefault) {
  const Qwen3ASRConfig c = decoded("{}");
  EXPECT_EQ(c.modelType, "qwen3_asr");
  EXPECT_EQ(std::vector<int64_t>({c.audioTokenId, c.audioStartTokenId, c.audioEndTokenId}),
            std::vector<int64_t>({151676, 151669, 151670}));
  EXPECT_TRUE(c.supportLanguages.empty());
  EXPECT_FALSE(c.modelRepo || c.timestampTokenId || c.timestampSegmentTime || c.classifyNum);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_FALSE(c.isForcedAligner());
  const auto& a = c.audioConfig;
  EXPECT_EQ(
      std::vector<int64_t>({a.numMelBins, a.encoderLayers, a.encoderAttentionHeads, a.encoderFfnDim,
                            a.dModel, a.maxSourcePositions, a.nWindow, a.outputDim, a.nWindowInfer,
                            a.convChunksize, a.downsampleHiddenSize}),
      std::vector<int64_t>({128, 24, 16, 4096, 1024, 1500, 50, 2048, 800, 500, 480}));
  EXPECT_EQ(a.activationFunction, "gelu");
  EXPECT_FALSE(a.scaleEmbedding);
  EXPECT_EQ(a.downsampledMelBins(), 16);
  const auto& t = c.textConfig;
  EXPECT_EQ(t.modelType, "qwen3");
  EXPECT_EQ(std::vector<int64_t>({t.vocabSize, t.hiddenSize, t.intermediateSize, t.numHiddenLayers,
                                  t.numAttentionHeads, t.numKeyValueHeads, t.headDim,
                                  t.maxPositionEmbeddings}),
            std::vector<int64_t>({151936, 1024, 3072, 28, 16, 8, 128, 65536}));
  EXPECT_FLOAT_EQ(t.rmsNormEps, 1e-6f);
  EXPECT_FLOAT_EQ(t.ropeTheta, 1000000.0f);
  EXPECT_TRUE(t.tieWordEmbeddings && t.useCache);
  EXPECT_FALSE(t.attentionBias || t.ropeScaling);
  // The defaults disagree (2048 against 1024): the record decodes but does not load.
  EXPECT_THROW(c.validate(), STTError);
}

TEST(Qwen3ASRConfig, TheNestedLayoutReadsItsSectionsFromThinkerConfigOnly) {
  const Qwen3ASRConfig c = decoded(R"({
    "audio_config": {"d_model": 8}, "text_config": {"hidden_size": 8}, "audio_token_id": 1,
    "model_repo": "a/b", "support_languages": ["English"],
    "thinker_config": {"text_config": {"hidden_size": 16}, "audio_token_id": 2,
                       "support_languages": ["German"], "model_repo": "c/d"}})");
  EXPECT_EQ(c.audioConfig.dModel, 1024);  // not the root's
  EXPECT_EQ(c.textConfig.hiddenSize, 16);
  EXPECT_EQ(c.audioTokenId, 2);
  EXPECT_EQ(c.modelRepo, "a/b");  // always the root's
  EXPECT_EQ(c.supportLanguages, std::vector<std::string>{"English"});
}

TEST(Qwen3ASRConfig, ModelTypeTimestampsAndTheAlignerFlag) {
  struct Case {
    const char* json;
    std::string modelType;
    bool aligner;
    std::optional<int64_t> timestampTokenId;
  };
  const Case cases[] = {
      {R"({"thinker_config": {"model_type": "qwen3_forced_aligner"}})", "qwen3_forced_aligner",
       true, std::nullopt},
      {R"({"thinker_config": {"model_type": "qwen3"}})", "qwen3_asr", false, std::nullopt},
      // A nested type that is no string is ignored, not an error.
      {R"({"thinker_config": {"model_type": 5}})", "qwen3_asr", false, std::nullopt},
      {R"({"model_type": "qwen3_forced_aligner"})", "qwen3_forced_aligner", true, std::nullopt},
      {R"({"model_type": "x", "classify_num": 5000})", "x", true, std::nullopt},
      {R"({"timestamp_token_id": 7, "thinker_config": {}})", "qwen3_asr", false, 7},
      {R"({"timestamp_token_id": 7, "thinker_config": {"timestamp_token_id": 9}})", "qwen3_asr",
       false, 9},
      // A thinker_config that is a number is the flat layout.
      {R"({"thinker_config": 3, "classify_num": 2, "timestamp_token_id": 4})", "qwen3_asr", true,
       4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    const Qwen3ASRConfig c = decoded(k.json);
    EXPECT_EQ(c.modelType, k.modelType);
    EXPECT_EQ(c.isForcedAligner(), k.aligner);
    EXPECT_EQ(c.timestampTokenId, k.timestampTokenId);
  }
}

TEST(Qwen3ASRConfig, RopeScalingKeepsEveryKindAndNeverFails) {
  const Qwen3ASRConfig c = decoded(
      R"({"text_config": {"rope_scaling": {"s": "x", "d": 1.5, "n": null, "l": [3, "y"],
          "b": true, "m": {"k": 2}}}})");
  ASSERT_TRUE(c.textConfig.ropeScaling);
  const auto& r = *c.textConfig.ropeScaling;
  using K = AnyCodableValue::Kind;
  EXPECT_EQ(r.at("s").value.kind(), K::string);
  EXPECT_EQ(r.at("d").value.kind(), K::double_);
  EXPECT_EQ(r.at("n").value.kind(), K::null);
  EXPECT_EQ(r.at("b").value.kind(), K::bool_);
  EXPECT_EQ(r.at("m").value.kind(), K::dictionary);
  EXPECT_EQ(r.at("l"), StringAnyCodable::array({StringAnyCodable(3), StringAnyCodable("y")}));
  EXPECT_EQ(r.at("l").encode().dump(), R"([3,"y"])");
  EXPECT_EQ(StringAnyCodable().encode().dump(), "null");
}

TEST(Qwen3ASRConfig, MistypedKeysAreDecodingErrors) {
  for (const char* text :
       {R"({"audio_token_id": "x"})", R"({"thinker_config": {"audio_config": {"d_model": 1.5}}})",
        R"({"text_config": {"tie_word_embeddings": 1}})", R"({"support_languages": "English"})",
        R"({"text_config": {"rope_scaling": 3}})", R"({"model_repo": 4})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decoded(text), DecodingError);
  }
}

TEST(Qwen3ASRConfig, QuantizationComesFromTheRootAndIsAbsentWhenItCannotBeRead) {
  EXPECT_TRUE(
      decoded(R"({"model_type": "qwen3_asr", "quantization": {"group_size": 32, "bits": 4}})")
          .perLayerQuantization);
  EXPECT_FALSE(decoded(R"({"model_type": "qwen3_asr", "quantization": {"bits": "four"}})")
                   .perLayerQuantization);
}

TEST(Qwen3ASRConfig, EncodingWritesTheFlatLayoutAndReadsBackTheSameValues) {
  const Qwen3ASRConfig c = decoded(R"({"model_repo": "a/b", "thinker_config": {
      "model_type": "qwen3_forced_aligner", "classify_num": 5000, "timestamp_token_id": 9,
      "timestamp_segment_time": 80, "audio_config": {"d_model": 64},
      "text_config": {"hidden_size": 32, "rope_scaling": {"a": [1]}}}})");
  const json written = json::parse(c.encode().dump());
  EXPECT_FALSE(written.contains("thinker_config") || written.contains("quantization"));
  std::vector<std::string> keys;
  const auto encoded = c.encode();
  for (const auto& [k, v] : encoded.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "audio_config", "text_config", "model_type", "model_repo", "audio_token_id",
                      "audio_start_token_id", "audio_end_token_id", "support_languages",
                      "timestamp_token_id", "timestamp_segment_time", "classify_num"}));
  EXPECT_EQ(Qwen3ASRConfig::decode(written), c);
  EXPECT_FALSE(decoded("{}").encode().contains("model_repo"));
}

TEST(Qwen3ASRConfig, ValidationNamesTheKeyThatCannotBeBuilt) {
  EXPECT_NO_THROW(Qwen3ASRConfig::decode(validRoot()).validate());
  // The 1.7B release's decoder: its tied table of 151,936 x 2048 is larger than any matrix.
  json release = validRoot();
  release["audio_config"]["output_dim"] = 2048;
  release["text_config"] = {{"hidden_size", 2048}, {"intermediate_size", 6144}};
  EXPECT_NO_THROW(Qwen3ASRConfig::decode(release).validate());
  struct Case {
    const char* pointer;
    json value;
    const char* key;
  };
  const Case cases[] = {
      {"/audio_config/d_model", 62, "audio_config.d_model"},  // not a multiple of 4 heads
      {"/audio_config/d_model", 0, "audio_config.d_model"},
      {"/audio_config/encoder_attention_heads", 3, "audio_config.d_model"},
      {"/audio_config/n_window", 0, "audio_config.n_window"},
      {"/audio_config/n_window", 2000,
       "audio_config.n_window"},  // 500 rows per chunk, 64 positions
      {"/audio_config/num_mel_bins", -1, "audio_config.num_mel_bins"},
      {"/audio_config/output_dim", 64, "audio_config.output_dim"},
      {"/audio_config/downsample_hidden_size", 1 << 16, "audio_config.downsample_hidden_size"},
      {"/text_config/head_dim", 7, "text_config.head_dim"},
      {"/text_config/num_key_value_heads", 3, "text_config.num_attention_heads"},
      {"/text_config/vocab_size", int64_t{1} << 40, "text_config.vocab_size"},
      {"/text_config/hidden_size", 0, "text_config.hidden_size"},
      {"/text_config/rope_theta", -1.0, "text_config.rope_theta"},
      {"/text_config/num_hidden_layers", 0, "text_config.num_hidden_layers"},
      {"/audio_token_id", int64_t{1} << 31, "audio_token_id"},
      {"/audio_end_token_id", -1, "audio_end_token_id"},
      {"/classify_num", int64_t{1} << 33, "classify_num"},
      {"/timestamp_token_id", int64_t{1} << 32, "timestamp_token_id"},
      {"/support_languages", json::array({"English", "english"}), "support_languages"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pointer);
    json root = validRoot();
    root[json::json_pointer(k.pointer)] = k.value;
    try {
      Qwen3ASRConfig::decode(root).validate();
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_NE(std::string(e.what()).find(k.key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
