// The VibeVoice-ASR configuration values, their checks, the checkpoint key mapping, and the
// model's text helpers that need no weights: context merging and transcript parsing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRConfig.h"
#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRModel.h"

namespace corvane {
namespace {

using nlohmann::json;

json vibeVoiceTinyConfig() {
  const json section = {
      {"encoder_n_filters", 4}, {"encoder_ratios", {4, 2}}, {"encoder_depths", {1, 1, 2}}};
  json a = section, s = section;
  a["vae_dim"] = 8;
  s["vae_dim"] = 16;
  return {{"acoustic_tokenizer_config", a},
          {"semantic_tokenizer_config", s},
          {"speech_tok_compress_ratio", 8},
          {"decoder_config",
           {{"hidden_size", 32},
            {"num_hidden_layers", 2},
            {"intermediate_size", 48},
            {"num_attention_heads", 4},
            {"num_key_value_heads", 2},
            {"rms_norm_eps", 1e-6},
            {"vocab_size", 1000}}}};
}

std::string vibeVoiceValidationMessage(const json& j) {
  try {
    validateConfiguration(VibeVoiceConfig::decode(j));
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    return e.payload();
  }
  return "";
}

TEST(VibeVoiceASRConfig, EmptyObjectDecodesToTheDefaults) {
  const VibeVoiceConfig decoded = VibeVoiceConfig::decode(json::object());
  const VibeVoiceConfig defaults;
  EXPECT_EQ(decoded.encode().dump(), defaults.encode().dump());
  EXPECT_EQ(defaults.acousticTokenizerConfig.hopLength(), 3200);
  EXPECT_EQ(defaults.semanticTokenizerConfig.vaeDim, 128);
  EXPECT_EQ(defaults.decoderConfig.hiddenSize, 3584);
  EXPECT_EQ(defaults.decoderConfig.vocabularySize, 152064);
  EXPECT_FALSE(decoded.perLayerQuantization);
  EXPECT_EQ(VibeVoiceTokenizerConfig(5).encode()["encoder_depths"], json({3, 3, 3, 3, 3, 3, 8}));
  EXPECT_NO_THROW(validateConfiguration(defaults));
  // A present section without vae_dim takes 64, the semantic one included.
  const auto c = VibeVoiceConfig::decode(json{{"semantic_tokenizer_config", json::object()}});
  EXPECT_EQ(c.semanticVaeDim, 64);
}

TEST(VibeVoiceASRConfig, EncoderDepthForms) {
  struct Case {
    json value;
    std::vector<int64_t> depths;
  };
  for (const auto& c : std::vector<Case>{{"3-3-x-8", {3, 3, 8}},
                                         {"3--3", {3, 3}},
                                         {json({2, 2}), {2, 2}},
                                         {"3-3-3-3-3-3-8", {3, 3, 3, 3, 3, 3, 8}},
                                         {nullptr, {3, 3, 3, 3, 3, 3, 8}}}) {
    const auto t = VibeVoiceTokenizerConfig::decode(json{{"encoder_depths", c.value}});
    EXPECT_EQ(t.encoderDepths, c.depths) << c.value.dump();
  }
  EXPECT_THROW(VibeVoiceTokenizerConfig::decode(json{{"encoder_depths", 7}}), DecodingError);
  EXPECT_THROW(VibeVoiceTokenizerConfig::decode(json{{"encoder_ratios", "8-5"}}), DecodingError);
  EXPECT_THROW(VibeVoiceConfig::decode(json{{"normalize_audio", "yes"}}), DecodingError);
  EXPECT_THROW(VibeVoiceConfig::decode(json{{"decoder_config", json::object()}}), DecodingError);
}

TEST(VibeVoiceASRConfig, SampleRateKeysAndVaeDims) {
  EXPECT_EQ(VibeVoiceConfig::decode(json{{"target_sample_rate", 16000}, {"sample_rate", 24000}})
                .sampleRate,
            16000);
  EXPECT_EQ(VibeVoiceConfig::decode(json{{"sample_rate", 22050}}).sampleRate, 22050);
  json j = {{"semantic_tokenizer_config", {{"vae_dim", 32}}}};
  EXPECT_EQ(VibeVoiceConfig::decode(j).semanticVaeDim, 32);
  EXPECT_EQ(vibeVoiceValidationMessage(j), "");
  j["semantic_vae_dim"] = 128;
  EXPECT_EQ(vibeVoiceValidationMessage(j), "Inconsistent VibeVoice configuration");
}

TEST(VibeVoiceASRConfig, ValidationTable) {
  const std::string unsupported = "Unsupported VibeVoice encoder configuration";
  const std::string inconsistent = "Inconsistent VibeVoice configuration";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases{
      {"tiny", [](json&) {}, ""},
      {"compress ratio", [](json& j) { j["speech_tok_compress_ratio"] = 1600; }, unsupported},
      {"mixer", [](json& j) { j["acoustic_tokenizer_config"]["mixer_layer"] = "conv"; },
       unsupported},
      {"norm name", [](json& j) { j["semantic_tokenizer_config"]["layernorm"] = "BatchNorm"; },
       unsupported},
      {"layer norm", [](json& j) { j["semantic_tokenizer_config"]["layernorm"] = "LayerNorm"; },
       ""},
      {"not causal", [](json& j) { j["acoustic_tokenizer_config"]["causal"] = false; },
       unsupported},
      {"stereo", [](json& j) { j["acoustic_tokenizer_config"]["channels"] = 2; }, unsupported},
      {"depth count",
       [](json& j) {
         j["acoustic_tokenizer_config"]["encoder_depths"] = {1, 1};
       },
       unsupported},
      {"negative depth",
       [](json& j) {
         j["acoustic_tokenizer_config"]["encoder_depths"] = {1, -1, 2};
       },
       unsupported},
      {"zero depth",
       [](json& j) {
         j["acoustic_tokenizer_config"]["encoder_depths"] = {1, 0, 2};
       },
       ""},
      {"zero ratio",
       [](json& j) {
         j["acoustic_tokenizer_config"]["encoder_ratios"] = {8, 0};
       },
       unsupported},
      {"no ratios",
       [](json& j) { j["acoustic_tokenizer_config"]["encoder_ratios"] = json::array(); },
       unsupported},
      {"chunk alone", [](json& j) { j["chunk_frames"] = 8; }, inconsistent},
      {"chunk and zero look-ahead",
       [](json& j) { j["chunk_frames"] = 8, j["lookahead_frames"] = 0; }, ""},
      {"zero chunk", [](json& j) { j["chunk_frames"] = 0, j["lookahead_frames"] = 0; },
       inconsistent},
      {"sample rate", [](json& j) { j["sample_rate"] = 0; }, inconsistent},
      {"heads", [](json& j) { j["decoder_config"]["num_attention_heads"] = 5; }, inconsistent},
      {"kv heads", [](json& j) { j["decoder_config"]["num_key_value_heads"] = 3; }, inconsistent},
      {"ratio overflow",
       [](json& j) {
         j["acoustic_tokenizer_config"]["encoder_ratios"] = {int64_t{1} << 40, int64_t{1} << 40};
       },
       "Invalid VibeVoice configuration: acoustic_tokenizer_config.encoder_ratios product exceeds "
       "64 bits"},
      {"huge rate", [](json& j) { j["sample_rate"] = int64_t{1} << 60; },
       "Invalid VibeVoice configuration: sample_rate is too large"},
      {"huge window",
       [](json& j) {
         j["chunk_frames"] = int64_t{1} << 62, j["lookahead_frames"] = int64_t{1} << 62;
       },
       "Invalid VibeVoice configuration: chunk_frames and lookahead_frames make too long a window"},
      {"wide filters",
       [](json& j) { j["semantic_tokenizer_config"]["encoder_n_filters"] = 1 << 20; },
       "Invalid VibeVoice configuration: semantic_tokenizer_config.encoder_n_filters is too large"},
      {"huge vocabulary", [](json& j) { j["decoder_config"]["vocab_size"] = 1 << 30; },
       "Invalid VibeVoice configuration: decoder_config.vocab_size is out of range"},
  };
  for (const auto& c : cases) {
    json j = vibeVoiceTinyConfig();
    c.edit(j);
    EXPECT_EQ(vibeVoiceValidationMessage(j), c.message) << c.name;
  }
}

TEST(VibeVoiceASRConfig, PreprocessorOverrides) {
  const auto dir = std::filesystem::path(KESTRO_TEST_BINARY_DIR) / "vibevoice_preprocessor";
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& text) {
    std::ofstream(dir / "preprocessor_config.json") << text;
  };
  VibeVoiceConfig c;
  std::filesystem::remove(dir / "preprocessor_config.json");
  applyPreprocessorOverrides(c, dir);
  EXPECT_EQ(c.encode().dump(), VibeVoiceConfig().encode().dump());
  write(R"({"target_sample_rate": 16000, "speech_tok_compress_ratio": 8, "normalize_audio": false,
            "chunk_frames": 4, "lookahead_frames": 1})");
  applyPreprocessorOverrides(c, dir);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.speechTokenCompressRatio, 8);
  EXPECT_FALSE(c.normalizeAudio);
  EXPECT_EQ(c.chunkFrames, 4);
  EXPECT_EQ(c.lookaheadFrames, 1);
  write(R"({"chunk_frames": "9", "normalize_audio": 1, "target_sample_rate": 1.5})");
  applyPreprocessorOverrides(c, dir);
  EXPECT_EQ(c.chunkFrames, 4);
  EXPECT_FALSE(c.normalizeAudio);
  EXPECT_EQ(c.sampleRate, 16000);
  write("[1, 2]");
  EXPECT_NO_THROW(applyPreprocessorOverrides(c, dir));
  write("{not json");
  EXPECT_THROW(applyPreprocessorOverrides(c, dir), nlohmann::json::parse_error);
}

TEST(VibeVoiceASRConfig, RemapWeightKey) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"model.acoustic_tokenizer.encoder.downsample_layers.2.0.conv.conv.weight",
       "acoustic_tokenizer.encoder.downsample_layers.2.conv.weight"},
      {"model.semantic_tokenizer.encoder.stages.1.0.mixer.conv.conv.conv.bias",
       "semantic_tokenizer.encoder.stages.1.0.mixer.conv.conv.bias"},
      {"model.language_model.norm.weight", "language_model.model.norm.weight"},
      {"lm_head.weight", "language_model.lm_head.weight"},
      {"lm_head", "language_model.lm_head"},
      {"language_model.model.layers.0.mlp.up_proj.weight",
       "language_model.model.layers.0.mlp.up_proj.weight"},
      {"language_model.norm", "language_model.model.norm"},
      {"language_model.normalizer.weight", "language_model.normalizer.weight"},
      {"model.acoustic_tokenizer.encoder.head.conv.conv.weight",
       "acoustic_tokenizer.encoder.head.conv.weight"},
      {"model.language_model.layers.3.mlp.up_proj", "language_model.model.layers.3.mlp.up_proj"},
      {"model.language_model.embed_tokens.weight", "language_model.model.embed_tokens.weight"},
      {"model.acoustic_tokenizer.encoder.downsample_layers.12.0.conv.conv.bias",
       "acoustic_tokenizer.encoder.downsample_layers.12.conv.bias"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remapWeightKey(in), out) << in;
}

TEST(VibeVoiceASRConfig, QuantizationTableIsRemapped) {
  const json q = {{"group_size", 64},
                  {"bits", 4},
                  {"lm_head", {{"group_size", 32}, {"bits", 8}}},
                  {"model.language_model.layers.3.mlp.up_proj", false}};
  const auto c = VibeVoiceConfig::decode(json{{"model_type", "vibevoice"}, {"quantization", q}});
  ASSERT_TRUE(c.perLayerQuantization);
  const auto& table = *c.perLayerQuantization;
  ASSERT_TRUE(table.quantization);
  EXPECT_EQ(table.quantization->groupSize, 64);
  EXPECT_EQ(table.quantizationFor("language_model.lm_head")->bits, 8);
  EXPECT_FALSE(table.quantizationFor("language_model.model.layers.3.mlp.up_proj"));
  EXPECT_EQ(table.quantizationFor("language_model.model.layers.0.mlp.up_proj")->groupSize, 64);
  // Two entries for one module path fail instead of keeping one.
  const json twice = {{"group_size", 64},
                      {"bits", 4},
                      {"lm_head", {{"group_size", 32}, {"bits", 8}}},
                      {"language_model.lm_head", {{"group_size", 64}, {"bits", 4}}}};
  try {
    VibeVoiceConfig::decode(json{{"model_type", "vibevoice"}, {"quantization", twice}});
    ADD_FAILURE() << "no error";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_NE(e.payload().find("\"language_model.lm_head\" and \"lm_head\""), std::string::npos)
        << e.payload();
  }
  // A quantization section that is not one is ignored.
  EXPECT_FALSE(VibeVoiceConfig::decode(json{{"model_type", "vibevoice"}, {"quantization", "none"}})
                   .perLayerQuantization);
}

TEST(VibeVoiceASRText, MergeContext) {
  const std::vector<std::string> words{"  alpha  ", "", "beta"};
  EXPECT_EQ(VibeVoiceASRModel::mergeContext(std::string("Meeting notes"), words),
            "Meeting notes\nalpha, beta");
  EXPECT_EQ(VibeVoiceASRModel::mergeContext(std::nullopt, words), "alpha, beta");
  EXPECT_EQ(VibeVoiceASRModel::mergeContext(std::string(""), words), "alpha, beta");
  EXPECT_EQ(VibeVoiceASRModel::mergeContext(std::string("  "), {}), "  ");
  EXPECT_EQ(VibeVoiceASRModel::mergeContext(std::nullopt, {" \n", ""}), std::nullopt);
}

TEST(VibeVoiceASRText, ParseTranscription) {
  struct Case {
    const char* name;
    std::string text;
    json segments;
  };
  const std::vector<Case> cases{
      {"prose around a list",
       R"(Here: [{"Start time": 0.0, "End time": 1.5, "Speaker ID": 0, "Content": "Hi"}] done.)",
       json::array({{{"start", 0.0}, {"end", 1.5}, {"speaker_id", 0}, {"text", "Hi"}}})},
      {"one object", R"({"Start": 2, "End": 3, "Speaker": "A", "Content": "x"})",
       json::array({{{"start", 2}, {"end", 3}, {"speaker_id", "A"}, {"text", "x"}}})},
      {"unknown keys dropped", R"([{"Content": "ok", "Mood": "calm"}])",
       json::array({{{"text", "ok"}}})},
      {"list of numbers", "[1, 2, 3]", json::array()},
      {"objects without table keys", R"([{"a": 1}, {"b": 2}])", json::array()},
      {"no brackets", "nothing here", json::array()},
      {"truncated answer", R"([{"Start time": 0, "Content": "one"}, {"Start time": 1, "Cont)",
       json::array({{{"start", 0}, {"text", "one"}}})},
      {"brackets inside strings", R"([{"Content": "a ] b } c"}])",
       json::array({{{"text", "a ] b } c"}}})},
      {"long key wins", R"({"Start time": 1, "Start": 2})", json::array({{{"start", 1}}})},
      {"a broken start before a good one", R"({"x": ] [{"Content": "y"}])",
       json::array({{{"text", "y"}}})},
  };
  for (const auto& c : cases) {
    const auto got = VibeVoiceASRModel::parseTranscription(c.text);
    EXPECT_EQ(json(got), c.segments) << c.name;
  }
}

TEST(VibeVoiceASRText, ParseTranscriptionOfALongUnparsableAnswerIsBounded) {
  // A 30 KB answer of objects that never close: every start is tried once.
  std::string text = "[";
  while (text.size() < 30000) text += R"({"Start time": 1.0, "Content": "word [ { ", )";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(VibeVoiceASRModel::parseTranscription(text).empty());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0) << "the parse is quadratic in starts and ends";
}

}  // namespace
}  // namespace corvane
