#include "CorvaneCore/Quantization/ModelOptLinear.h"

#include <gtest/gtest.h>

#include "CorvaneCore/Quantization/ModelOpt.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;
namespace nn = tensor::nn;
using Weights = std::map<std::string, Array>;

struct Net : nn::Module {
  nn::Child<nn::Linear> proj;
  nn::List<nn::Linear> layers;
  Net(int inputs = 16) : proj(inputs, 2, nn::Linear::Bias::No) {
    for (int i = 0; i < 3; ++i) layers.emplace_back(inputs, 2, nn::Linear::Bias::No);
    register_module("proj", proj);
    register_module("layers", layers);
  }
};

// Row 0: sixteen FP4 codes 2 (1.0) with block scale 0x38 (1.0); row 1: codes 4 (2.0) with block
// scale 0x40 (2.0). So the layer stands for rows of ones and fours, and x = 1..16 gives
// (136, 544) before the global scale.
Weights nvfp4Layer(const std::string& path) {
  return {
      {path + ".weight",
       Array(std::vector<uint32_t>{0x22222222u, 0x22222222u, 0x44444444u, 0x44444444u}, {2, 2})},
      {path + ".scales", Array(std::vector<uint8_t>{0x38, 0x40}, {2, 1})}};
}

nn::QuantizationFilter scalesFilter(const Weights& weights) {
  return [&weights](const std::string& path,
                    const nn::Module&) -> std::optional<nn::QuantizationSpec> {
    if (!weights.count(path + ".scales")) return std::nullopt;
    return nn::QuantizationSpec{16, 4, "nvfp4"};
  };
}

std::vector<float> run(Net& net, const std::string& which) {
  Array x = tensor::reshape(tensor::arange(1.0, 17.0, 1.0), {1, 16});
  nn::Linear& layer = which == "proj" ? *net.proj : net.layers[1];
  return tensor::astype(layer(x), tensor::float32).to_vector<float>();
}

std::string errorOf(Net& net, const Weights& weights) {
  try {
    ModelOpt::installScaledLinears(net, weights);
  } catch (const ModelOptError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ModelOptLinear, GlobalScaleMultipliesOrDivides) {
  struct Case {
    std::string key;
    std::optional<Array> pre;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"weight_scale_2", std::nullopt, {272, 1088}},
      {"weight_global_scale", std::nullopt, {68, 272}},
      {"weight_scale_2", tensor::full({16}, Array(0.5f)), {136, 544}},
  };
  for (const auto& c : cases) {
    Net net;
    auto first = net.layers.shared(0);
    auto third = net.layers.shared(2);
    Weights weights = nvfp4Layer("layers.1");
    weights["layers.1." + c.key] = Array(2.0f, tensor::float32);
    if (c.pre) weights["layers.1.pre_quant_scale"] = *c.pre;
    ModelOpt::quantize(net, scalesFilter(weights));
    ASSERT_NE(dynamic_cast<nn::QuantizedLinear*>(&net.layers[1]), nullptr);
    ModelOpt::installScaledLinears(net, weights);
    auto* scaled = dynamic_cast<ModelOptLinear*>(&net.layers[1]);
    ASSERT_NE(scaled, nullptr) << c.key;
    EXPECT_EQ(scaled->shape(), (std::pair<int, int>{2, 16}));
    EXPECT_EQ(scaled->mode(), tensor::QuantizationMode::Nvfp4);
    EXPECT_TRUE(scaled->trainable_parameters().empty());
    EXPECT_EQ(net.layers.shared(0), first);  // list positions keep their layers
    EXPECT_EQ(net.layers.shared(2), third);
    EXPECT_EQ(dynamic_cast<nn::QuantizedLinear*>(net.proj.get()), nullptr);
    net.update(weights, nn::Verify::NoUnusedKeys);
    EXPECT_EQ(run(net, "layers.1"), c.expected) << c.key;
  }
}

TEST(ModelOptLinear, KeepsTheInputType) {
  Net net;
  Weights weights = nvfp4Layer("proj");
  weights["proj.weight_scale_2"] = Array(1.0f);
  ModelOpt::quantize(net, scalesFilter(weights));
  ModelOpt::installScaledLinears(net, weights);
  net.update(weights);
  Array x =
      tensor::astype(tensor::reshape(tensor::arange(1.0, 17.0, 1.0), {1, 16}), tensor::float16);
  Array y = (*net.proj)(x);
  EXPECT_EQ(y.dtype(), tensor::float16);
  EXPECT_EQ(tensor::astype(y, tensor::float32).to_vector<float>(), (std::vector<float>{136, 544}));
}

TEST(ModelOptLinear, InstallationErrors) {
  auto prepared = [] {
    auto net = std::make_unique<Net>();
    Weights weights = nvfp4Layer("layers.1");
    ModelOpt::quantize(*net, scalesFilter(weights));
    return net;
  };
  struct Case {
    const char* name;
    Weights extra;
    const char* message;
  };
  const Case cases[] = {
      {"both keys",
       {{"layers.1.weight_scale_2", Array(1.0f)}, {"layers.1.weight_global_scale", Array(1.0f)}},
       "Conflicting NVFP4 scales: layers.1"},
      {"integer global",
       {{"layers.1.weight_scale_2", Array(1)}},
       "Conflicting NVFP4 scales: layers.1"},
      {"two-element global",
       {{"layers.1.weight_scale_2", Array({1.0f, 2.0f})}},
       "Invalid NVFP4 global scale: layers.1"},
      {"pre [1, in]",
       {{"layers.1.weight_scale_2", Array(1.0f)},
        {"layers.1.pre_quant_scale", tensor::ones({1, 16})}},
       "Invalid NVFP4 pre-quant scale: layers.1"},
      {"integer pre",
       {{"layers.1.weight_scale_2", Array(1.0f)},
        {"layers.1.pre_quant_scale", tensor::ones({16}, tensor::int32)}},
       "Invalid NVFP4 pre-quant scale: layers.1"},
      // layers.1 is valid, but proj (unquantized, later in order) fails: nothing is applied.
      {"plain linear",
       {{"layers.1.weight_scale_2", Array(1.0f)}, {"proj.weight_scale_2", Array(1.0f)}},
       "NVFP4 scales require a quantized linear: proj"},
  };
  for (const auto& c : cases) {
    auto net = prepared();
    Weights weights = nvfp4Layer("layers.1");
    for (const auto& [k, v] : c.extra) weights.insert_or_assign(k, v);
    EXPECT_EQ(errorOf(*net, weights), c.message) << c.name;
    EXPECT_EQ(dynamic_cast<ModelOptLinear*>(&net->layers[1]), nullptr) << c.name;
  }

  // An affine quantized layer with a global scale.
  Net affine(32);
  ModelOpt::quantize(
      affine,
      [](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        if (path != "proj") return std::nullopt;
        return nn::QuantizationSpec{32, 4, "affine"};
      });
  ASSERT_NE(dynamic_cast<nn::QuantizedLinear*>(affine.proj.get()), nullptr);
  EXPECT_EQ(errorOf(affine, {{"proj.weight_scale_2", Array(1.0f)}}),
            "NVFP4 scales require a quantized linear: proj");
}

TEST(ModelOptLinear, NoGlobalScalesLeavesTheModelAlone) {
  Net net;
  auto proj = net.proj.shared();
  Weights weights = nvfp4Layer("layers.1");
  ModelOpt::quantize(net, scalesFilter(weights));
  auto quantized = net.layers.shared(1);
  ModelOpt::installScaledLinears(net, weights);
  EXPECT_EQ(net.proj.shared(), proj);
  EXPECT_EQ(net.layers.shared(1), quantized);
}

struct ExpertNet : nn::Module {
  nn::Child<ExpertLinear> fc;
  ExpertNet() : fc(nn::make<ExpertLinear>(16, 2, 3)) { register_module("fc", fc); }
};

TEST(ModelOptExpertLinear, ScalesPerExpertOrShared) {
  using tensor::testing::test_array;
  Array x = test_array({4, 1, 1, 16}, 1);
  Array indices = Array({2, 0, 1, 1, 0, 2, 2, 1}, {4, 2});
  struct Case {
    const char* name;
    Weights extra;
    std::vector<float> global;  // per expert
    bool divides;
    std::optional<Array> pre;   // [3, 16]
  };
  Array preRows = tensor::abs(test_array({3, 16}, 5)) + Array(0.5f);
  const Case cases[] = {
      {"shared multiplier", {{"fc.weight_scale_2", Array({2.0f})}}, {2, 2, 2}, false, std::nullopt},
      {"shared divisor", {{"fc.weight_global_scale", Array(2.0f)}}, {2, 2, 2}, true, std::nullopt},
      {"per expert with per-expert pre",
       {{"fc.weight_scale_2", Array({1.0f, 3.0f, 0.5f})}, {"fc.pre_quant_scale", preRows}},
       {1, 3, 0.5f}, false, preRows},
      {"shared pre row",
       {{"fc.weight_global_scale", Array({4.0f})},
        {"fc.pre_quant_scale", tensor::take(preRows, 1, 0)}},
       {4, 4, 4}, true, tensor::broadcast_to(tensor::take(preRows, 1, 0), {3, 16})},
  };
  for (const auto& c : cases) {
    ExpertNet net;
    net.fc->weight = test_array({3, 2, 16}, 2);
    auto packed = tensor::quantize(net.fc->weight, 16, 4, tensor::QuantizationMode::Nvfp4);
    Weights weights{{"fc.weight", packed.wq}, {"fc.scales", packed.scales}};
    ModelOpt::quantize(net, scalesFilter(weights));
    for (const auto& [k, v] : c.extra) weights.insert_or_assign(k, v);
    ModelOpt::installScaledLinears(net, weights);
    auto* layer = dynamic_cast<ModelOptExpertLinear*>(net.fc.get());
    ASSERT_NE(layer, nullptr) << c.name;
    EXPECT_TRUE(layer->trainable_parameters().empty());
    Array dense = tensor::dequantize(packed.wq, packed.scales, std::nullopt, 16, 4,
                                     tensor::QuantizationMode::Nvfp4, std::nullopt, tensor::float32);
    Array y = (*layer)(x, indices);
    ASSERT_EQ(y.shape(), (tensor::Shape{4, 2, 1, 2}));
    auto got = y.to_vector<float>();
    auto xs = x.to_vector<float>(), ws = dense.to_vector<float>();
    auto ids = indices.to_vector<int>();
    auto pres = c.pre ? c.pre->to_vector<float>() : std::vector<float>(48, 1.0f);
    for (int row = 0; row < 8; ++row) {
      const int e = ids[row], t = row / 2;
      for (int o = 0; o < 2; ++o) {
        double acc = 0;
        for (int i = 0; i < 16; ++i) acc += xs[t * 16 + i] * pres[e * 16 + i] * ws[(e * 2 + o) * 16 + i];
        const double expected = c.divides ? acc / c.global[e] : acc * c.global[e];
        EXPECT_NEAR(got[row * 2 + o], expected, 1e-4) << c.name << " " << row;
      }
    }
  }
}

TEST(ModelOptExpertLinear, RejectsMismatchedScales) {
  struct Case { Weights extra; const char* message; };
  const Case cases[] = {
      {{{"fc.weight_scale_2", Array({1.0f, 2.0f})}}, "Invalid NVFP4 expert scale: fc"},
      {{{"fc.weight_scale_2", Array(1.0f)}, {"fc.pre_quant_scale", tensor::ones({2, 16})}},
       "Invalid NVFP4 pre-quant scale: fc"},
  };
  for (const auto& c : cases) {
    ExpertNet net;
    auto packed = tensor::quantize(net.fc->weight, 16, 4, tensor::QuantizationMode::Nvfp4);
    Weights weights{{"fc.weight", packed.wq}, {"fc.scales", packed.scales}};
    ModelOpt::quantize(net, scalesFilter(weights));
    for (const auto& [k, v] : c.extra) weights.insert_or_assign(k, v);
    try {
      ModelOpt::installScaledLinears(net, weights);
      ADD_FAILURE() << c.message;
    } catch (const ModelOptError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(dynamic_cast<ModelOptExpertLinear*>(net.fc.get()), nullptr);
  }
}

}  // namespace
}  // namespace corvane
