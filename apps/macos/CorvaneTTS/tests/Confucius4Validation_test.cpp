// Checkpoint validation of the three Confucius4 stores and the vocoder conversion.

#include <gtest/gtest.h>

#include "CorvaneTTS/Confucius4/Confucius4Validation.h"
#include "CorvaneTTS/tests/Confucius4TestSupport.h"

namespace corvane::testing {
namespace {

using tensor::Array;

struct Confucius4Stores {
  Confucius4Tensors semantic, t2s, s2a;
};

Confucius4Stores confucius4TinyStores() {
  const auto dir = confucius4Reference() / "tiny";
  return {tensor::load_safetensors((dir / "w2vbert_mlx.safetensors").string()).arrays,
          tensor::load_safetensors((dir / "t2s_model.safetensors").string()).arrays,
          tensor::load_safetensors((dir / "s2a_mlx.safetensors").string()).arrays};
}

std::string confucius4ValidationMessage(const Confucius4Stores& s) {
  try {
    validateCheckpoint(s.semantic, s.t2s, s.s2a, 8, 64, confucius4TinyDims());
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
    return e.message();
  }
  return "";
}

TEST(Confucius4Validation, NameSetsOfTheShippedNetworks) {
  EXPECT_EQ(confucius4SemanticNames().size(), 548u);
  EXPECT_EQ(confucius4TextToSemanticNames().size(), 378u);
  const auto acoustic = confucius4AcousticNames();
  EXPECT_EQ(acoustic.size(), 243u);
  const std::string t = "decoder.estimator.transformer_blocks.";
  EXPECT_TRUE(acoustic.count(t + "7.skip_in_linear.weight"));
  EXPECT_TRUE(acoustic.count(t + "12.skip_in_linear.bias"));
  EXPECT_FALSE(acoustic.count(t + "6.skip_in_linear.weight"));
  EXPECT_FALSE(acoustic.count(t + "0.skip_in_linear.weight"));
}

TEST(Confucius4Validation, TheGeneratedStoresPass) {
  EXPECT_EQ(confucius4ValidationMessage(confucius4TinyStores()), "");
}

TEST(Confucius4Validation, MissingNamesAreReportedSortedFiveAtMost) {
  auto s = confucius4TinyStores();
  s.s2a.erase("prompt_cond");
  EXPECT_EQ(confucius4ValidationMessage(s), "Incomplete Confucius4 S2A: missing prompt_cond");

  s = confucius4TinyStores();
  for (const char* n : {"transformer.ln_f.bias", "final_norm.weight", "semantic_head.bias",
                        "text_projector.embed.weight", "transformer.h.1.ln_2.weight",
                        "speaker_encoder.fc.bias", "semantic_embedding.weight"}) {
    s.t2s.erase(n);
  }
  EXPECT_EQ(confucius4ValidationMessage(s),
            "Incomplete Confucius4 T2S: missing final_norm.weight, semantic_embedding.weight, "
            "semantic_head.bias, speaker_encoder.fc.bias, text_projector.embed.weight");

  // Names come before shapes.
  s = confucius4TinyStores();
  s.semantic.erase("encoder.layers.1.final_layer_norm.bias");
  s.semantic["feature_projection.projection.weight"] = tensor::zeros({64, 80});
  EXPECT_EQ(confucius4ValidationMessage(s),
            "Incomplete Confucius4 W2V-BERT: missing encoder.layers.1.final_layer_norm.bias");
}

TEST(Confucius4Validation, EachQuantizedTripleRefusal) {
  const std::string p = "encoder.layers.0.self_attn.linear_q";
  struct Case {
    const char* what;
    std::function<void(Confucius4Tensors&)> change;
  } cases[] = {
      {"biases missing", [&](Confucius4Tensors& w) { w.erase(p + ".biases"); }},
      {"weight not uint32", [&](Confucius4Tensors& w) {
         w[p + ".weight"] = w[p + ".weight"].astype(tensor::Dtype::Int32);
       }},
      {"weight 3-D", [&](Confucius4Tensors& w) {
         w[p + ".weight"] = tensor::expand_dims(w[p + ".weight"], 0);
       }},
      {"scales 1-D", [&](Confucius4Tensors& w) {
         w[p + ".scales"] = w[p + ".scales"].flatten();
         w[p + ".biases"] = w[p + ".biases"].flatten();
       }},
      {"biases of another shape", [&](Confucius4Tensors& w) {
         w[p + ".biases"] = tensor::zeros({64, 2});
       }},
      {"rows differ", [&](Confucius4Tensors& w) {
         w[p + ".scales"] = tensor::zeros({32, 1});
         w[p + ".biases"] = tensor::zeros({32, 1});
       }},
      {"groups do not cover the columns", [&](Confucius4Tensors& w) {
         w[p + ".scales"] = tensor::zeros({64, 2});
         w[p + ".biases"] = tensor::zeros({64, 2});
       }},
      {"scales without a weight", [&](Confucius4Tensors& w) {
         w["stray.scales"] = tensor::zeros({1, 1});
         w["stray.biases"] = tensor::zeros({1, 1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = confucius4TinyStores();
    c.change(s.semantic);
    const std::string expected = std::string("Invalid Confucius4 quantized tensor ") +
                                 (std::string(c.what) == "scales without a weight" ? "stray" : p);
    EXPECT_EQ(confucius4ValidationMessage(s), expected);
  }
  // 8 bits, group 64: a weight [1024, 256] with scales and biases [1024, 16] is consistent;
  // [1024, 8] is not.
  std::set<std::string> none;
  Confucius4Tensors ok = {{"l.weight", tensor::zeros({1024, 256}, tensor::Dtype::UInt32)},
                          {"l.scales", tensor::zeros({1024, 16})},
                          {"l.biases", tensor::zeros({1024, 16})}};
  EXPECT_NO_THROW(validateComponent(ok, "X", none, 8, 64));
  ok["l.scales"] = tensor::zeros({1024, 8});
  ok["l.biases"] = tensor::zeros({1024, 8});
  EXPECT_THROW(validateComponent(ok, "X", none, 8, 64), AudioGenerationError);
  std::set<std::string> required = {"a"};
  EXPECT_NO_THROW(validateComponent({{"a", tensor::zeros({1})}}, "X", required, 8, 64));
  EXPECT_TRUE(required.empty());
}

TEST(Confucius4Validation, SupportedShapesAndNetworkWidths) {
  struct Case {
    const char* component;
    std::string key;
    tensor::Shape shape;
    std::string message;
  } cases[] = {
      {"semantic", "feature_projection.projection.weight", {64, 80},
       "Unsupported Confucius4 W2V-BERT dimensions"},
      {"t2s", "semantic_embedding.weight", {35, 64}, "Unsupported Confucius4 semantic/text dimensions"},
      {"t2s", "text_projector.embed.weight", {300, 32},
       "Unsupported Confucius4 semantic/text dimensions"},
      {"s2a", "decoder.estimator.freqs_cis", {64, 16, 2}, "Unsupported Confucius4 acoustic dimensions"},
      {"s2a", "decoder.estimator.conv2.weight", {80, 32, 3},
       "Unsupported Confucius4 acoustic dimensions"},
      // Widths the networks read, named at load instead of failing inside a generation.
      {"semantic", "encoder.layers.1.self_attn.distance_embedding.weight", {72, 16},
       "Unsupported Confucius4 tensor shape for encoder.layers.1.self_attn.distance_embedding.weight"},
      {"semantic", "encoder.layers.0.final_layer_norm.weight", {63},
       "Unsupported Confucius4 tensor shape for encoder.layers.0.final_layer_norm.weight"},
      {"t2s", "text_projector.text_projection_fc1.weight", {64, 40},
       "Unsupported Confucius4 tensor shape for text_projector.text_projection_fc1.weight"},
      {"t2s", "semantic_position_embedding.embedding.weight", {1, 64},
       "Unsupported Confucius4 tensor shape for semantic_position_embedding.embedding.weight"},
      {"t2s", "speaker_encoder.fc.weight", {64, 96, 3},
       "Unsupported Confucius4 tensor shape for speaker_encoder.fc.weight"},
      {"s2a", "prompt_cond", {35}, "Unsupported Confucius4 tensor shape for prompt_cond"},
      {"s2a", "decoder.estimator.wavenet.in_layers.1.conv.weight", {32, 16, 3},
       "Unsupported Confucius4 tensor shape for decoder.estimator.wavenet.in_layers.1.conv.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto s = confucius4TinyStores();
    auto& dict = std::string(c.component) == "semantic" ? s.semantic
                 : std::string(c.component) == "t2s"    ? s.t2s
                                                        : s.s2a;
    dict[c.key] = tensor::zeros(c.shape);
    EXPECT_EQ(confucius4ValidationMessage(s), c.message);
  }
}

TEST(Confucius4Validation, VocoderConversion) {
  BigVGANConfig config = confucius4TinyVocoder();
  config.useBiasAtFinal = true;
  const BigVGAN vocoder(config);
  auto checkpoint =
      tensor::load_safetensors((confucius4Reference() / "tiny" / "bigvgan_mlx.safetensors").string())
          .arrays;
  checkpoint["conv_post.bias"] = Array({0.25f});
  const auto converted = convertVocoderWeights(checkpoint, vocoder);
  EXPECT_EQ(converted.size(), vocoder.parameters().size());

  const Array plain = checkpoint.at("ups.1.0.weight");  // [in, out, k]
  const Array v = converted.at("ups.1.0.weight_v");
  EXPECT_EQ(tensor::testing::max_abs_diff(v, tensor::transpose(plain, {1, 2, 0})), 0.0);
  const Array g = converted.at("ups.1.0.weight_g");
  EXPECT_LE(tensor::testing::max_abs_diff(
                g, tensor::sqrt(tensor::sum(v * v, std::vector<int>{0, 1}, true))),
            1e-6);
  const Array pre = converted.at("conv_pre.weight_v");
  EXPECT_EQ(tensor::testing::max_abs_diff(
                pre, tensor::transpose(checkpoint.at("conv_pre.weight"), {0, 2, 1})),
            0.0);
  EXPECT_EQ(converted.at("conv_post.bias").to_vector<float>(), (std::vector<float>{0.25f}));

  // A size-compatible shape is reshaped; another size and a missing weight are refused.
  const std::string alpha = "activation_post.act.alpha";
  const int channels = checkpoint.at(alpha).shape(0);
  auto reshaped = checkpoint;
  reshaped[alpha] = checkpoint.at(alpha).reshape({1, channels});
  EXPECT_EQ(convertVocoderWeights(reshaped, vocoder).at(alpha).shape(), (tensor::Shape{channels}));
  auto wrong = checkpoint;
  wrong[alpha] = tensor::zeros({channels + 1});
  EXPECT_EQ(confucius4Failure([&] { convertVocoderWeights(wrong, vocoder); }).second,
            "Invalid Confucius4 vocoder shape for " + alpha);
  auto missing = checkpoint;
  missing.erase("conv_pre.weight");
  EXPECT_EQ(confucius4Failure([&] { convertVocoderWeights(missing, vocoder); }).second,
            "Missing Confucius4 vocoder conv_pre.weight");
  missing = checkpoint;
  missing.erase(alpha);
  EXPECT_EQ(confucius4Failure([&] { convertVocoderWeights(missing, vocoder); }).second,
            "Missing Confucius4 vocoder " + alpha);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// A store of the layout as shape-only views (no memory).
Confucius4Tensors confucius4ShapeOnlyStore(const std::vector<Confucius4LayoutEntry>& entries,
                                           int bits, int groupSize) {
  using Kind = Confucius4LayoutEntry::Kind;
  Confucius4Tensors w;
  const auto dense = [&](const std::string& name, const tensor::Shape& shape) {
    w[name] = tensor::broadcast_to(Array(0.0f), shape);
  };
  for (const auto& entry : entries) {
    const std::string& p = entry.name;
    const tensor::Shape& shape = entry.shape;
    switch (entry.kind) {
      case Kind::dense:
        dense(p, shape);
        continue;
      case Kind::linear:
        if (entry.quantized) {
          w[p + ".weight"] = tensor::broadcast_to(Array(uint32_t{0}),
                                                  {shape[0], shape[1] * bits / 32});
          dense(p + ".scales", {shape[0], shape[1] / groupSize});
          dense(p + ".biases", {shape[0], shape[1] / groupSize});
        } else {
          dense(p + ".weight", shape);
        }
        break;
      case Kind::norm:
      case Kind::conv:
        dense(p + ".weight", shape);
        break;
    }
    if (entry.bias) dense(p + ".bias", {shape[0]});
  }
  return w;
}

TEST(Confucius4Validation, AReleaseSizeLayoutPasses) {
  const auto layout = confucius4ReleaseLayout(8, 64);
  const auto semantic = confucius4ShapeOnlyStore(layout.semantic, layout.bits, layout.groupSize);
  const auto t2s = confucius4ShapeOnlyStore(layout.textToSemantic, layout.bits, layout.groupSize);
  const auto s2a = confucius4ShapeOnlyStore(layout.acoustic, layout.bits, layout.groupSize);
  EXPECT_NO_THROW(validateCheckpoint(semantic, t2s, s2a, 8, 64));
  // The same layout at 4 bits reads every packed weight as twice as wide.
  EXPECT_THROW(validateCheckpoint(semantic, t2s, s2a, 4, 64), AudioGenerationError);
}

}  // namespace
}  // namespace corvane::testing
