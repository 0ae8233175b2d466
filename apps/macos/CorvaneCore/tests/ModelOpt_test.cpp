#include "CorvaneCore/Quantization/ModelOpt.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;
using Weights = std::map<std::string, Array>;

template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const ModelOptError& e) {
    EXPECT_EQ(e.domain(), "ModelOpt");
    EXPECT_EQ(e.code(), 1);
    return e.what();
  }
  ADD_FAILURE() << "expected a ModelOptError";
  return "";
}

Array bytes(const std::vector<uint8_t>& values, tensor::Shape shape) {
  return Array(values, shape);
}
Array zerosU8(tensor::Shape shape) {
  return tensor::zeros(shape, tensor::uint8);
}

json modelOpt(const std::string& algorithm) {
  return {{"quantization_config", {{"quant_method", "modelopt"}, {"quant_algo", algorithm}}}};
}

TEST(ModelOptFP8, DecodesE4M3Codes) {
  // Hand values of OCP E4M3 "FN": 0x7E = 1.75·2^8, 0x38 = 1.0, 0x3C = 1.5, 0x01 = 2^-9 (subnormal),
  // 0x08 = 2^-6 (smallest normal), 0x80 = -0, 0x7F/0xFF NaN.
  Array w = bytes({0x7E, 0xFE, 0x7F, 0xFF, 0x01, 0x08, 0x38, 0x3C, 0x80, 0x00}, {2, 5});
  auto out = tensor::astype(ModelOpt::decodeFP8(w, Array(1.0f, tensor::float16)), tensor::float32)
                 .to_vector<float>();
  EXPECT_EQ(out[0], 448.0f);
  EXPECT_EQ(out[1], -448.0f);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_TRUE(std::isnan(out[3]));
  EXPECT_EQ(out[4], std::ldexp(1.0f, -9));
  EXPECT_EQ(out[5], std::ldexp(1.0f, -6));
  EXPECT_EQ(out[6], 1.0f);
  EXPECT_EQ(out[7], 1.5f);
  EXPECT_EQ(out[8], 0.0f);
  EXPECT_TRUE(std::signbit(out[8]));
  EXPECT_EQ(out[9], 0.0f);
}

TEST(ModelOptFP8, ScaleShapesAndResultType) {
  Array w = bytes({0x38, 0x3C, 0x38, 0x3C, 0x40, 0x40, 0x40, 0x40}, {2, 4});  // 1, 1.5 / 2
  struct Case {
    Array scale;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {Array({3.0f}), {3, 4.5, 3, 4.5, 6, 6, 6, 6}},
      {Array({2.0f, 0.5f}), {2, 3, 2, 3, 1, 1, 1, 1}},          // one per row
      {Array({2.0f, 0.5f}, {2, 1}), {2, 3, 2, 3, 1, 1, 1, 1}},  // last axis 1
      {Array(4.0f, tensor::float32), {4, 6, 4, 6, 8, 8, 8, 8}},
  };
  for (const auto& c : cases) {
    Array out = ModelOpt::decodeFP8(w, c.scale);
    EXPECT_EQ(out.dtype(), tensor::bfloat16);
    EXPECT_EQ(out.shape(), w.shape());
    EXPECT_EQ(tensor::astype(out, tensor::float32).to_vector<float>(), c.expected);
  }
  EXPECT_EQ(ModelOpt::decodeFP8(w, Array(1.0f, tensor::float16)).dtype(), tensor::float16);

  // One scale per expert of a 3-axis weight.
  Array experts = bytes({0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38}, {2, 2, 2});
  EXPECT_EQ(tensor::astype(ModelOpt::decodeFP8(experts, Array({2.0f, 3.0f})), tensor::float32)
                .to_vector<float>(),
            (std::vector<float>{2, 2, 2, 2, 3, 3, 3, 3}));

  EXPECT_EQ(errorOf([&] {
              ModelOpt::decodeFP8(w, Array({1.0f, 2.0f, 3.0f}));
            }),
            "Invalid ModelOpt FP8 scale shape for [2, 4]");
  EXPECT_EQ(errorOf([&] {
              ModelOpt::decodeFP8(tensor::zeros({2, 4}), Array(1.0f));
            }),
            "Expected FP8 byte matrices and floating-point scales");
  EXPECT_EQ(errorOf([&] { ModelOpt::decodeFP8(zerosU8({8}), Array(1.0f)); }),
            "Expected FP8 byte matrices and floating-point scales");
  EXPECT_EQ(errorOf([&] {
              ModelOpt::decodeFP8(w, Array({1, 2}));
            }),
            "Expected FP8 byte matrices and floating-point scales");
}

TEST(ModelOptPrepare, LeavesOtherCheckpointsUnchanged) {
  Weights weights{{"a.weight", zerosU8({2, 4})}, {"a.weight_scale", Array(1.0f)}};
  std::vector<json> configs = {
      json{{"quantization", {{"bits", 4}, {"group_size", 64}}},
           {"quantization_config", {{"quant_method", "modelopt"}, {"quant_algo", "FP8"}}}},
      json{{"quantization_config", {{"quant_method", "awq"}, {"quant_algo", "FP8"}}}},
      json{{"quantization_config", {{"quant_algo", "FP8"}}}},
      json{{"model_type", "x"}},
  };
  for (auto config : configs) {
    json before = config;
    Weights w = weights;
    ModelOpt::prepare(w, config);
    EXPECT_EQ(config, before);
    EXPECT_EQ(w.at("a.weight").dtype(), tensor::uint8);
  }
  json noAlgorithm = {{"quantization_config", {{"quant_method", "modelopt"}}}};
  EXPECT_EQ(errorOf([&] { ModelOpt::prepare(weights, noAlgorithm); }),
            "Unsupported ModelOpt quantization algorithm: ");
  json unknown = modelOpt("INT8");
  EXPECT_EQ(errorOf([&] { ModelOpt::prepare(weights, unknown); }),
            "Unsupported ModelOpt quantization algorithm: INT8");
}

TEST(ModelOptPrepare, FP8CheckpointIsDequantizedAndUnquantized) {
  Weights w{{"layers.0.q.weight", bytes({0x38, 0x40, 0x3C, 0x44}, {2, 2})},
            {"layers.0.q.weight_scale", Array({0.5f})},
            {"layers.0.q.input_scale", Array({1.0f})},
            {"layers.0.attn.k_scale", Array({1.0f})},
            {"layers.0.attn.v_scale", Array({1.0f})},
            {"norm.weight", tensor::ones({2})}};
  json config = {{"quantization", {{"group_size", 64}}},
                 {"text_config",
                  {{"quantization_config", {{"quant_method", "modelopt"}, {"quant_algo", "FP8"}}},
                   {"hidden_size", 2}}}};
  ModelOpt::prepare(w, config);
  Array q = w.at("layers.0.q.weight");
  EXPECT_EQ(q.dtype(), tensor::bfloat16);
  EXPECT_EQ(tensor::astype(q, tensor::float32).to_vector<float>(),
            (std::vector<float>{0.5, 1, 0.75, 1.5}));
  EXPECT_TRUE(w.count("layers.0.q.weight_scale"));
  EXPECT_FALSE(w.count("layers.0.q.input_scale") || w.count("layers.0.attn.k_scale") ||
               w.count("layers.0.attn.v_scale"));
  EXPECT_TRUE(w.count("norm.weight"));
  EXPECT_EQ(config, (json{{"text_config", {{"hidden_size", 2}}}}));
}

TEST(ModelOptPrepare, NVFP4LayersAreRewritten) {
  // Two rows of 16 inputs: 8 bytes each, one block scale each.
  std::vector<uint8_t> packed(16, 0);
  packed[0] = 0x01;
  packed[4] = 0x02;
  packed[8] = 0xFF;
  Weights w{{"mlp.up.weight", bytes(packed, {2, 8})},
            {"mlp.up.weight_scale", bytes({0x7F, 0x38}, {2, 1})},
            {"mlp.up.weight_scale_2", Array({0.25f}, {1, 1}, tensor::float16)},
            {"mlp.up.input_scale", Array({1.0f})},
            {"mlp.down.weight", bytes({0x38, 0x38}, {1, 2})},
            {"mlp.down.weight_scale", Array({2.0f}, {1}, tensor::float16)}};
  json config = {
      {"quantization_config", {{"quant_method", "modelopt_mixed"}, {"quant_algo", "NVFP4_AWQ"}}},
      {"llm_config", {{"quantization_config", json::object()}}}};
  ModelOpt::prepare(w, config);
  Array up = w.at("mlp.up.weight");
  EXPECT_EQ(up.dtype(), tensor::uint32);
  EXPECT_EQ(up.shape(), (tensor::Shape{2, 2}));
  EXPECT_EQ(up.to_vector<uint32_t>(),
            (std::vector<uint32_t>{1, 2, 0xFF, 0}));  // little-endian words
  EXPECT_EQ(w.at("mlp.up.scales").to_vector<uint8_t>(),
            (std::vector<uint8_t>{0, 0x38}));  // NaN code zeroed
  EXPECT_EQ(w.at("mlp.up.weight_scale").to_vector<uint8_t>(), (std::vector<uint8_t>{0x7F, 0x38}));
  Array global = w.at("mlp.up.weight_scale_2");
  EXPECT_EQ(global.dtype(), tensor::float32);
  EXPECT_EQ(global.ndim(), 0);
  EXPECT_EQ(global.item<float>(), 0.25f);
  EXPECT_FALSE(w.count("mlp.up.input_scale"));
  EXPECT_EQ(w.at("mlp.down.weight").dtype(), tensor::float16);  // FP8 layer beside it
  EXPECT_EQ(config, (json{{"llm_config", json::object()},
                          {"quantization", {{"group_size", 16}, {"bits", 4}, {"mode", "nvfp4"}}}}));

  // Without AWQ the NaN codes stay.
  Weights plain{{"x.weight", bytes(packed, {2, 8})},
                {"x.weight_scale", bytes({0xFF, 0x38}, {2, 1})},
                {"x.weight_scale_2", Array({1.0f})}};
  json nvfp4 = modelOpt("NVFP4");
  ModelOpt::prepare(plain, nvfp4);
  EXPECT_EQ(plain.at("x.scales").to_vector<uint8_t>(), (std::vector<uint8_t>{0xFF, 0x38}));
}

TEST(ModelOptPrepare, NVFP4ShapeChecks) {
  struct Case {
    tensor::Shape weight, scales;
    int globalCount;
    bool valid;
  };
  const Case cases[] = {
      {{64, 32}, {64, 4}, 1, true},
      {{64, 32}, {64, 5}, 1, false},
      {{64, 8}, {64, 1}, 1, true},
      {{8, 4, 8}, {8, 4, 1}, 1, true},
      {{8, 4, 8}, {8, 4, 1}, 8, true},
      {{8, 4, 8}, {8, 4, 1}, 4, false},
      {{64, 8}, {32, 1}, 1, false},
      {{64, 8}, {64, 1}, 2, false},
      {{16}, {2}, 1, false},
      {{64, 4}, {64, 1}, 1, false},  // last axis not 8 times the scales'
      {{64, 8}, {64}, 1, false},
  };
  for (const auto& c : cases) {
    Weights w{{"l.weight", zerosU8(c.weight)},
              {"l.weight_scale", zerosU8(c.scales)},
              {"l.weight_scale_2", tensor::ones({c.globalCount})}};
    json config = modelOpt("NVFP4");
    if (c.valid) {
      EXPECT_NO_THROW(ModelOpt::prepare(w, config));
    } else {
      EXPECT_EQ(errorOf([&] { ModelOpt::prepare(w, config); }),
                "Invalid ModelOpt NVFP4 tensors for l");
    }
  }
  Weights intGlobal{{"l.weight", zerosU8({4, 8})},
                    {"l.weight_scale", zerosU8({4, 1})},
                    {"l.weight_scale_2", Array({1})}};
  json config = modelOpt("NVFP4");
  EXPECT_EQ(errorOf([&] { ModelOpt::prepare(intGlobal, config); }),
            "Invalid ModelOpt NVFP4 tensors for l");
}

TEST(ModelOptPrepare, MissingTensors) {
  Weights none{{"a.weight", zerosU8({2, 2})}};
  json config = modelOpt("FP8");
  EXPECT_EQ(errorOf([&] { ModelOpt::prepare(none, config); }),
            "ModelOpt checkpoint has no weight scales");
  Weights orphan{{"a.weight_scale", Array(1.0f)}};
  EXPECT_EQ(errorOf([&] { ModelOpt::prepare(orphan, config); }), "Missing ModelOpt tensors for a");
}

class ModelOptDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("modelopt_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& text) { std::ofstream(dir / "hf_quant_config.json") << text; }
  std::filesystem::path dir;
};

TEST_F(ModelOptDirectory, QuantConfigFileIsConsultedWithoutConfigSettings) {
  auto fp8 = [] {
    return Weights{{"a.weight", bytes({0x38, 0x38}, {1, 2})}, {"a.weight_scale", Array({1.0f})}};
  };
  write(R"({"producer": {"name": "modelopt"}, "quantization": {"quant_algo": "FP8"}})");
  {
    Weights w = fp8();
    json config = json::object();
    ModelOpt::prepare(w, config);  // no directory given
    EXPECT_EQ(w.at("a.weight").dtype(), tensor::uint8);
    ModelOpt::prepare(w, config, dir);
    EXPECT_EQ(w.at("a.weight").dtype(), tensor::bfloat16);
  }
  {
    // A quantization_config in the configuration wins over the file.
    Weights w = fp8();
    json config = {{"quantization_config", {{"quant_method", "gptq"}}}};
    ModelOpt::prepare(w, config, dir);
    EXPECT_EQ(w.at("a.weight").dtype(), tensor::uint8);
  }
  {
    Weights w{{"a.weight", zerosU8({1, 2})}};  // no weight scales: not a ModelOpt checkpoint
    json config = json::object();
    ModelOpt::prepare(w, config, dir);
    EXPECT_EQ(w.at("a.weight").dtype(), tensor::uint8);
  }
  write(R"({"producer": {"name": "other"}, "quantization": {"quant_algo": "FP8"}})");
  {
    Weights w = fp8();
    json config = json::object();
    ModelOpt::prepare(w, config, dir);
    EXPECT_EQ(w.at("a.weight").dtype(), tensor::uint8);
  }
  write(R"({"producer": {"name": "modelopt"}, )");
  {
    Weights w = fp8();
    json config = json::object();
    EXPECT_THROW(ModelOpt::prepare(w, config, dir), json::parse_error);
  }
}

}  // namespace
}  // namespace corvane
