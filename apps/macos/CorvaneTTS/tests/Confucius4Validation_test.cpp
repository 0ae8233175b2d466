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

// A checkpoint at the shipped sizes as shape-only views (no memory): 8-bit group-64 layers
// wherever the input width allows, the widths a release store has.
class Confucius4ReleaseLayout {
 public:
  Confucius4Tensors w;
  void dense(const std::string& name, tensor::Shape shape) {
    w[name] = tensor::broadcast_to(Array(0.0f), shape);
  }
  void linear(const std::string& p, int out, int in, bool bias = true, bool quantize = true) {
    if (quantize && in % 64 == 0) {
      w[p + ".weight"] = tensor::broadcast_to(Array(uint32_t{0}), {out, in / 4});
      dense(p + ".scales", {out, in / 64});
      dense(p + ".biases", {out, in / 64});
    } else {
      dense(p + ".weight", {out, in});
    }
    if (bias) dense(p + ".bias", {out});
  }
  void norm(const std::string& p, int width, bool bias = true) {
    dense(p + ".weight", {width});
    if (bias) dense(p + ".bias", {width});
  }
  void conv(const std::string& p, int out, int in, int k, bool bias = true) {
    dense(p + ".weight", {out, in, k});
    if (bias) dense(p + ".bias", {out});
  }
};

TEST(Confucius4Validation, AReleaseSizeLayoutPasses) {
  Confucius4ReleaseLayout s, t, a;
  const int D = 1024;
  s.norm("feature_projection.layer_norm", 160);
  s.linear("feature_projection.projection", D, 160, true, false);
  for (int i = 0; i < 17; ++i) {
    const std::string l = "encoder.layers." + std::to_string(i) + ".";
    for (const char* n : {"ffn1_layer_norm", "self_attn_layer_norm", "ffn2_layer_norm",
                          "final_layer_norm", "conv_module.layer_norm",
                          "conv_module.depthwise_layer_norm"}) {
      s.norm(l + n, D);
    }
    for (const char* f : {"ffn1", "ffn2"}) {
      s.linear(l + f + ".intermediate_dense", 4096, D);
      s.linear(l + f + ".output_dense", D, 4096);
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      s.linear(l + "self_attn." + n, D, D);
    }
    s.dense(l + "self_attn.distance_embedding.weight", {73, 64});
    s.conv(l + "conv_module.pointwise_conv1", 2 * D, D, 1, false);
    s.conv(l + "conv_module.depthwise_conv", D, 1, 31, false);
    s.conv(l + "conv_module.pointwise_conv2", D, D, 1, false);
  }
  const int G = 1280;
  t.dense("semantic_embedding.weight", {8194, G});
  t.dense("semantic_position_embedding.embedding.weight", {1024, G});
  t.dense("text_projector.embed.weight", {32000, 4096});
  t.dense("text_position_embedding.embedding.weight", {512, G});
  t.linear("text_projector.text_projection_fc1", G, 4096);
  t.linear("text_projector.text_projection_fc2", G, G);
  for (int i = 0; i < 24; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    t.norm(p + "ln_1", G);
    t.norm(p + "ln_2", G);
    t.linear(p + "attn.c_attn", 3 * G, G);
    t.linear(p + "attn.c_proj", G, G);
    t.linear(p + "mlp.c_fc", 5120, G);
    t.linear(p + "mlp.c_proj", G, 5120);
  }
  t.norm("transformer.ln_f", G);
  t.norm("final_norm", G);
  t.linear("semantic_head", 8194, G);
  t.conv("speaker_encoder.blocks.0.conv", 512, D, 5);
  for (int b = 1; b <= 3; ++b) {
    const std::string q = "speaker_encoder.blocks." + std::to_string(b) + ".";
    t.conv(q + "tdnn1.conv", 512, 512, 1);
    for (int j = 0; j < 7; ++j) t.conv(q + "res2net_block.blocks." + std::to_string(j) + ".conv", 64, 64, 3);
    t.conv(q + "tdnn2.conv", 512, 512, 1);
    t.conv(q + "se_block.conv1", 128, 512, 1);
    t.conv(q + "se_block.conv2", 512, 128, 1);
  }
  t.conv("speaker_encoder.mfa.conv", 1536, 1536, 1);
  t.conv("speaker_encoder.asp.tdnn.conv", 128, 4608, 1);
  t.conv("speaker_encoder.asp.conv", 1536, 128, 1);
  t.conv("speaker_encoder.fc", G, 3072, 1);

  const std::string e = "decoder.estimator.";
  const int W = 512;
  a.dense("input_embedding.embedding.weight", {8192, 1024});
  a.conv("input_embedding.out_project", 1024, 1024, 1);
  a.linear("encoder_proj", 1024, G + 1024);
  a.linear("length_regulator.content_in_proj", 512, 1024);
  for (int n : {0, 3, 6, 9}) a.conv("length_regulator.model." + std::to_string(n), 512, 512, 3);
  for (int n : {1, 4, 7, 10}) a.norm("length_regulator.model." + std::to_string(n), 512);
  a.conv("length_regulator.model.12", 512, 512, 1);
  a.dense("prompt_cond", {1, 1, 512});
  a.dense(e + "freqs_cis", {4096, 32, 2});
  for (const char* n : {"t_embedder", "t_embedder2"}) {
    a.linear(e + n + ".time_mlp.0", W, 256);
    a.linear(e + n + ".time_mlp.2", W, W);
  }
  a.linear(e + "input_embed.mu_projection", W, 512);
  a.linear(e + "input_embed.proj", W, 80 + 80 + W + 192);
  for (int i = 0; i < 13; ++i) {
    const std::string b = e + "transformer_blocks." + std::to_string(i) + ".";
    for (const char* n : {"attention_norm", "ffn_norm"}) {
      a.linear(b + n + ".modulation", 2 * W, W);
      a.norm(b + n + ".norm", W, false);
    }
    a.linear(b + "attention.wqkv", 3 * W, W, false);
    a.linear(b + "attention.wo", W, W, false);
    a.linear(b + "feed_forward.w1", 2048, W, false);
    a.linear(b + "feed_forward.w3", 2048, W, false);
    a.linear(b + "feed_forward.w2", W, 2048, false);
    if (i >= 7) a.linear(b + "skip_in_linear", W, 2 * W);
  }
  a.linear(e + "transformer_norm.modulation", 2 * W, W);
  a.norm(e + "transformer_norm.norm", W, false);
  a.linear(e + "skip_linear", W, W + 80);
  a.linear(e + "conv1", W, W);
  a.linear(e + "res_projection", W, W);
  a.conv(e + "wavenet.cond_layer.conv", 2 * W * 8, W, 1);
  for (int i = 0; i < 8; ++i) {
    a.conv(e + "wavenet.in_layers." + std::to_string(i) + ".conv", 2 * W, W, 5);
    a.conv(e + "wavenet.res_skip_layers." + std::to_string(i) + ".conv", i < 7 ? 2 * W : W, W, 1);
  }
  a.linear(e + "final_layer.adaLN_modulation.1", 2 * W, W);
  a.linear(e + "final_layer.linear", W, W);
  a.conv(e + "conv2", 80, W, 1);
  EXPECT_NO_THROW(validateCheckpoint(s.w, t.w, a.w, 8, 64));
  // The same layout at 4 bits reads every packed weight as twice as wide.
  EXPECT_THROW(validateCheckpoint(s.w, t.w, a.w, 4, 64), AudioGenerationError);
}

}  // namespace
}  // namespace corvane::testing
