#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/PocketTTS/PocketTTSConfig.h"

namespace corvane {
namespace {

using nlohmann::json;

json nestedRoot() {
  return json::parse(R"({
    "flow_lm": {"flow": {"dim": 64, "depth": 2},
                "transformer": {"hidden_scale": 4, "max_period": 10000, "d_model": 64,
                                "num_heads": 4, "num_layers": 2},
                "lookup_table": {"dim": 64, "n_bins": 96, "tokenizer": "sentencepiece",
                                 "tokenizer_path": "tokenizer.model"}},
    "mimi": {"sample_rate": 24000, "channels": 1, "frame_rate": 12.5,
             "seanet": {"dimension": 32, "channels": 1, "n_filters": 4, "n_residual_layers": 1,
                        "ratios": [8, 6, 5, 4], "kernel_size": 7, "residual_kernel_size": 3,
                        "last_kernel_size": 3, "dilation_base": 2, "pad_mode": "constant",
                        "compress": 2},
             "transformer": {"d_model": 32, "input_dimension": 32, "output_dimensions": [32],
                             "num_heads": 2, "num_layers": 2, "layer_scale": 0.01, "context": 16,
                             "dim_feedforward": 64, "max_period": 10000},
             "quantizer": {"dimension": 16, "output_dimension": 32}}})");
}

json flatFlowLM() {
  return json::parse(R"({"d_model": 1024, "num_heads": 16, "num_layers": 6, "dim_feedforward": 3000,
                         "max_period": 10000, "n_bins": 4000, "lut_dim": 1024, "flow_dim": 512,
                         "flow_depth": 6})");
}

json flatMimi() {
  return json::parse(R"({"sample_rate": 24000, "channels": 1, "frame_rate": 12.5, "dimension": 512,
                         "ratios": [8, 6, 5, 4], "compress": 2, "n_filters": 64,
                         "n_residual_layers": 1, "kernel_size": 7, "residual_kernel_size": 3,
                         "last_kernel_size": 3, "dilation_base": 2, "transformer_d_model": 512,
                         "transformer_num_heads": 8, "transformer_num_layers": 2,
                         "transformer_layer_scale": 0.01, "transformer_context": 250,
                         "transformer_dim_feedforward": 2048, "quantizer_dimension": 32,
                         "quantizer_output_dimension": 512})");
}

TEST(PocketTTSConfig, NestedDefaults) {
  const auto c = PocketTTSModelConfig::decode(nestedRoot());
  EXPECT_EQ(c.modelType, "pocket_tts");
  EXPECT_FLOAT_EQ(c.temp, 0.7f);
  EXPECT_EQ(c.lsdDecodeSteps, 1);
  EXPECT_FLOAT_EQ(c.eosThreshold, -4.0f);
  EXPECT_FALSE(c.noiseClamp);
  EXPECT_EQ(c.audioPromptMinDuration, 0.0);
  EXPECT_FALSE(c.audioPromptMaxDuration);
  EXPECT_TRUE(c.conditioners.empty());
  EXPECT_EQ(c.fuser, PocketTTSFuserConfig());
  EXPECT_FALSE(c.weightsName);
  EXPECT_FALSE(c.tokenizerName);
  EXPECT_EQ(c.flowLM.transformer.gelu, "erf");
  EXPECT_EQ(c.flowLM.timeRmsNorm, "rms_var");
  EXPECT_EQ(c.mimi.gelu, "tanh");
  EXPECT_TRUE(c.mimi.encoderEnabled);
  EXPECT_EQ(c.mimi.seanet.ratios, (std::vector<int>{8, 6, 5, 4}));
}

TEST(PocketTTSConfig, FlatLayoutsDeriveTheNestedRecords) {
  json root = nestedRoot();
  root["flow_lm"] = flatFlowLM();
  root["mimi"] = flatMimi();
  const auto c = PocketTTSModelConfig::decode(root);
  EXPECT_DOUBLE_EQ(c.flowLM.transformer.hiddenScale, 2.9296875);
  EXPECT_EQ(c.flowLM.transformer.gelu, "erf");
  EXPECT_EQ(c.flowLM.lookupTable.tokenizer, "huggingface");
  EXPECT_EQ(c.flowLM.lookupTable.tokenizerPath, "tokenizer.json");
  EXPECT_EQ(c.flowLM.flow.dim, 512);
  EXPECT_EQ(c.mimi.seanet.padMode, "constant");
  EXPECT_EQ(c.mimi.transformer.maxPeriod, 10000.0);
  EXPECT_EQ(c.mimi.transformer.inputDimension, 512);
  EXPECT_EQ(c.mimi.transformer.outputDimensions, std::vector<int>{512});
  EXPECT_EQ(c.mimi.seanet.channels, 1);
  EXPECT_EQ(c.mimi.gelu, "tanh");

  // Written back nested, the derived values stay and the flat keys are gone.
  const nlohmann::ordered_json written = c.encode();
  EXPECT_EQ(written["flow_lm"]["transformer"]["hidden_scale"], 2.9296875);
  EXPECT_FALSE(written["flow_lm"].contains("dim_feedforward"));
  EXPECT_FALSE(written["mimi"].contains("transformer_d_model"));
  EXPECT_EQ(PocketTTSModelConfig::decode(json::parse(written.dump())), c);
}

TEST(PocketTTSConfig, WrittenBackNestedReadsEqual) {
  json root = nestedRoot();
  root["noise_clamp"] = nullptr;
  root["temp"] = 0.5;
  root["audio_prompt_max_duration"] = 4.5;
  root["quantization"] = {{"group_size", 32}, {"bits", 4}};
  root["conditioners"] = json::parse(
      R"([{"name": "num_speakers", "type": "lut", "lut": {"n_bins": 4, "dim": 16}},
          {"name": "duration_delta", "type": "continuous", "continuous": {"dim": 8, "scale_factor": 2}}])");
  root["fuser"] = {{"sum", {"num_speakers"}}};
  root["weights_name"] = "w.safetensors";
  const auto c = PocketTTSModelConfig::decode(root);
  EXPECT_FALSE(c.noiseClamp);
  EXPECT_EQ(c.conditioners[1].continuous->maxPeriod, 10000.0f);
  const nlohmann::ordered_json written = c.encode();
  EXPECT_FALSE(written.contains("noise_clamp"));
  EXPECT_FALSE(written.contains("quantization"));
  EXPECT_EQ(written["conditioners"][1]["continuous"]["max_period"], 10000.0f);
  EXPECT_EQ(written["fuser"]["cross"], json::array());
  EXPECT_EQ(PocketTTSModelConfig::decode(json::parse(written.dump())), c);
}

TEST(PocketTTSConfig, RefusesWhatIsMissingOrMistyped) {
  using Kind = DecodingError::Kind;
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    Kind kind;
    std::string path;
  } cases[] = {
      {"no flow_lm", [](json& r) { r.erase("flow_lm"); }, Kind::keyNotFound, ".flow_lm"},
      {"no mimi", [](json& r) { r.erase("mimi"); }, Kind::keyNotFound, ".mimi"},
      {"flat wins over nested objects",
       [](json& r) { r["flow_lm"]["d_model"] = 64; }, Kind::keyNotFound, "flow_lm.flow_dim"},
      {"nested seanet needs pad_mode",
       [](json& r) { r["mimi"]["seanet"].erase("pad_mode"); }, Kind::keyNotFound,
       "mimi.seanet.pad_mode"},
      {"temp as a string", [](json& r) { r["temp"] = "0.7"; }, Kind::typeMismatch, "temp"},
      {"required null",
       [](json& r) { r["mimi"]["sample_rate"] = nullptr; }, Kind::valueNotFound, "mimi.sample_rate"},
      {"continuous without scale_factor",
       [](json& r) {
         r["conditioners"] = json::parse(R"([{"name": "d", "type": "continuous", "continuous": {"dim": 8}}])");
       },
       Kind::keyNotFound, "conditioners.0.continuous.scale_factor"},
      {"negative minimum", [](json& r) { r["audio_prompt_min_duration"] = -0.5; }, Kind::dataCorrupted,
       "audio_prompt_min_duration"},
      {"maximum below minimum",
       [](json& r) {
         r["audio_prompt_min_duration"] = 2.0;
         r["audio_prompt_max_duration"] = 1.0;
       },
       Kind::dataCorrupted, "audio_prompt_min_duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json root = nestedRoot();
    c.edit(root);
    try {
      PocketTTSModelConfig::decode(root);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // A missing key is reported at its object, naming the key.
      const std::string path = c.kind == Kind::keyNotFound
                                   ? e.codingPath() + "." + e.description().substr(5, e.description().size() - 6)
                                   : e.codingPath();
      EXPECT_EQ(path, c.path) << e.what();
      if (c.kind == Kind::dataCorrupted) {
        EXPECT_EQ(e.description(), "Invalid audio prompt duration limits");
      }
    }
  }
}

TEST(PocketTTSConfig, AcceptedDurationLimitsAndLoaderOnlyValues) {
  const std::pair<double, std::optional<double>> accepted[] = {{-0.0, std::nullopt}, {2.0, 2.0}, {2.0, std::nullopt}};
  for (const auto& [lo, hi] : accepted) {
    json root = nestedRoot();
    root["audio_prompt_min_duration"] = lo;
    if (hi) root["audio_prompt_max_duration"] = *hi;
    EXPECT_NO_THROW(PocketTTSModelConfig::decode(root)) << lo;
  }
  json root = nestedRoot();
  root["flow_lm"]["time_rms_norm"] = "layer";
  EXPECT_EQ(PocketTTSModelConfig::decode(root).flowLM.timeRmsNorm, "layer");
}

}  // namespace
}  // namespace corvane
