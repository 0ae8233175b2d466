// A two-layer pre-norm transformer built from the nn modules, loaded strictly from checkpoints
// written by tests/data/gen_transformer.py and compared with torch's output.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Tensor/Fast.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace tensor::nn {
namespace {

constexpr int kDims = 64, kHeads = 4, kHidden = 128, kLayers = 2, kVocab = 48;

struct Attention : Module {
  Child<Linear> q_proj{kDims, kDims}, k_proj{kDims, kDims}, v_proj{kDims, kDims};
  Child<Linear> o_proj{kDims, kDims, Linear::Bias::No};
  RoPE rope{kDims / kHeads};

  Attention() {
    register_module("q_proj", q_proj);
    register_module("k_proj", k_proj);
    register_module("v_proj", v_proj);
    register_module("o_proj", o_proj);
  }

  Array operator()(const Array& x) {
    int b = x.shape(0), l = x.shape(1), hd = kDims / kHeads;
    auto heads = [&](const Array& t) { return swapaxes(reshape(t, {b, l, kHeads, hd}), 1, 2); };
    Array q = rope(heads(q_proj(x)));
    Array k = rope(heads(k_proj(x)));
    Array v = heads(v_proj(x));
    Array o = fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(float(hd)),
                                                 fast::AttentionMask::causal());
    return o_proj(reshape(swapaxes(o, 1, 2), {b, l, kDims}));
  }
};

struct MLP : Module {
  Child<Linear> gate_proj{kDims, kHidden, Linear::Bias::No};
  Child<Linear> up_proj{kDims, kHidden, Linear::Bias::No};
  Child<Linear> down_proj{kHidden, kDims, Linear::Bias::No};

  MLP() {
    register_module("gate_proj", gate_proj);
    register_module("up_proj", up_proj);
    register_module("down_proj", down_proj);
  }
  Array operator()(const Array& x) { return down_proj(silu(gate_proj(x)) * up_proj(x)); }
};

struct Block : Module {
  Child<RMSNorm> input_norm{kDims};
  Child<Attention> attn{make<Attention>()};
  Child<LayerNorm> mlp_norm{kDims};
  Child<MLP> mlp{make<MLP>()};

  Block() {
    register_module("input_norm", input_norm);
    register_module("attn", attn);
    register_module("mlp_norm", mlp_norm);
    register_module("mlp", mlp);
  }
  Array operator()(const Array& x) {
    Array h = x + attn(input_norm(x));
    return h + mlp(mlp_norm(h));
  }
};

struct Transformer : Module {
  List<Block> layers;
  Child<RMSNorm> norm{kDims};
  Child<Linear> head{kDims, kVocab};

  Transformer() {
    for (int i = 0; i < kLayers; ++i) layers.emplace_back();
    register_module("layers", layers);
    register_module("norm", norm);
    register_module("head", head);
  }
  Array operator()(const Array& x) {
    Array h = x;
    for (const auto& block : layers) h = (*block)(h);
    return head(norm(h));
  }
};

const std::string kData = KESTRO_TEST_DATA_DIR;

const std::map<std::string, Array>& io() {
  static auto c = load_safetensors(kData + "/transformer_io.safetensors").arrays;
  return c;
}

float max_abs_diff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  return max(abs(astype(a, Dtype::Float32) - b)).item<float>();
}

TEST(TransformerE2E, Float32AndBFloat16Weights) {
  struct Case {
    const char* file;
    const char* expected;
    Dtype dtype;
  } cases[] = {{"transformer_f32.safetensors", "y_f32", Dtype::Float32},
               {"transformer_bf16.safetensors", "y_bf16", Dtype::BFloat16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Transformer model;
    model.update(load_safetensors(kData + "/" + c.file).arrays, Verify::All);
    model.train(false);
    // The checkpoint's dtype is kept; float32 activations promote the products to float32.
    EXPECT_EQ(model.layers[1].mlp->up_proj->weight.dtype(), c.dtype);
    Array y = model(io().at("x"));
    EXPECT_EQ(y.dtype(), Dtype::Float32);
    EXPECT_LT(max_abs_diff(y, io().at(c.expected)), 2e-4f);
  }
}

TEST(TransformerE2E, FourBitQuantizedWeights) {
  SafetensorsContents ckpt = load_safetensors(kData + "/transformer_q4.safetensors");
  EXPECT_EQ(ckpt.metadata.at("quantization"), "affine 64 4");
  Transformer model;
  // As the loaders do: quantize exactly the layers the checkpoint has scales for.
  quantize(model, [&](const std::string& path, const Module&) -> std::optional<QuantizationSpec> {
    if (!ckpt.arrays.count(path + ".scales")) return std::nullopt;
    return QuantizationSpec{64, 4, "affine"};
  });
  model.update(ckpt.arrays, Verify::All);
  model.train(false);
  ASSERT_NE(dynamic_cast<QuantizedLinear*>(model.layers[0].attn->q_proj.get()), nullptr);
  ASSERT_NE(dynamic_cast<QuantizedLinear*>(model.head.get()), nullptr);
  Array y = model(io().at("x"));
  EXPECT_LT(max_abs_diff(y, io().at("y_q4")), 2e-4f);
  // The quantized model really differs from the float one, so the check above is not vacuous.
  EXPECT_GT(max_abs_diff(y, io().at("y_f32")), 1e-2f);
}

}  // namespace
}  // namespace tensor::nn
