#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <cstdio>
#include <map>
#include <string>

#include "Tensor/NN/NN.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor::nn {
namespace {

// ---------------------------------------------------------------------------------------------
// Module tree

struct Block : Module {
  Child<Linear> proj{4, 3};
  Child<UnaryLayer> extra;  // optional, absent
  Array scale = ones({3});
  Array _cache = zeros({2});
  Block() {
    register_module("proj", proj);
    register_module("extra", extra);
    register_parameter("scale", scale);
    register_parameter("_cache", _cache);
  }
};

struct Model : Module {
  Child<Embedding> embed{5, 4};
  List<Block> layers;
  Child<LayerNorm> norm{3};
  Child<Linear> head{3, 2, Linear::Bias::No};
  explicit Model(int n) {
    for (int i = 0; i < n; ++i) layers.emplace_back();
    register_module("embed", embed);
    register_module("layers", layers);
    register_module("norm", norm);
    register_module("head", head);
  }
};

std::vector<std::string> keys_of(const NamedArrays& a) {
  std::vector<std::string> k;
  for (const auto& [n, v] : a) k.push_back(n);
  return k;
}

std::map<std::string, Array> full_weights(Model& m, Dtype dtype = Dtype::Float32) {
  std::map<std::string, Array> w;
  for (const auto& [k, v] : m.parameters()) w.emplace(k, full(v.shape(), Array(0.5f), dtype));
  return w;
}

TEST(Module, FlattenedKeysSortedPerLevelAndListsInIndexOrder) {
  Model m(12);
  auto keys = keys_of(m.parameters());
  ASSERT_EQ(keys.size(), 1 + 12 * 3 + 2 + 1u);
  EXPECT_EQ(keys[0], "embed.weight");
  EXPECT_EQ(keys[1], "head.weight");
  EXPECT_EQ(keys[2], "layers.0.proj.bias");
  EXPECT_EQ(keys[3], "layers.0.proj.weight");
  EXPECT_EQ(keys[4], "layers.0.scale");
  EXPECT_EQ(keys[5], "layers.1.proj.bias");  // index order: 1 before 10
  EXPECT_EQ(keys[3 * 10 + 2], "layers.10.proj.bias");
  EXPECT_EQ(keys.back(), "norm.weight");
  // "_" keys are state, not parameters.
  auto state = keys_of(m.state());
  EXPECT_NE(std::find(state.begin(), state.end(), "layers.3._cache"), state.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "layers.3._cache"), keys.end());
  EXPECT_EQ(m.type_name(), "Model");
  EXPECT_EQ(m.layers[0].proj->type_name(), "Linear");
}

TEST(Module, UpdateReplacesArraysAsGiven) {
  Model m(2);
  auto w = full_weights(m, Dtype::BFloat16);
  m.update(w, Verify::All);
  // No cast and no copy: the parameter is the given array.
  EXPECT_EQ(m.layers[1].proj->weight.dtype(), Dtype::BFloat16);
  EXPECT_TRUE(m.layers[1].proj->weight.shares_buffer_with(w.at("layers.1.proj.weight")));
  EXPECT_EQ(m.norm->bias->to_vector<float>(), (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

// A child registered under a numeric key ("ups.1.0.weight") unflattens as a list level.
TEST(Module, UpdateReachesChildrenUnderNumericKeys) {
  struct Stage : Module {
    Child<Linear> conv;
    Stage() : conv(2, 2) { register_module("0", conv); }
  };
  struct Outer : Module {
    List<Stage> ups;
    Outer() {
      ups.emplace_back();
      ups.emplace_back();
      register_module("ups", ups);
    }
  };
  Outer m;
  std::map<std::string, Array> w;
  for (const auto& [key, value] : m.parameters()) w.emplace(key, full(value.shape(), Array(2.5f)));
  ASSERT_EQ(w.count("ups.1.0.weight"), 1u);
  m.update(w, Verify::All);
  EXPECT_EQ(m.ups[1].conv->weight.to_vector<float>(), std::vector<float>(4, 2.5f));
  w.erase("ups.0.0.bias");
  EXPECT_THROW(m.update(w, Verify::All), UpdateError);
  w["ups.0.1.weight"] = zeros({2, 2});
  EXPECT_THROW(m.update(w, Verify::NoUnusedKeys), UpdateError);
}

TEST(Module, UpdateVerificationMessages) {
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> edit;
    Verify verify;
    UpdateError::Kind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {"unused keys",
       [](auto& w) {
         w.emplace("layers.0.zeta", zeros({1}));
         w.emplace("layers.0.alpha", zeros({1}));
       },
       Verify::All, UpdateError::Kind::UnhandledKeys,
       "Unhandled keys [\"alpha\", \"zeta\"] in layers.0 in Model.Block"},
      {"unused top-level", [](auto& w) { w.emplace("lm_head.weight", zeros({1})); },
       Verify::NoUnusedKeys, UpdateError::Kind::UnhandledKeys,
       "Unhandled keys [\"lm_head\"] in  in Model"},
      {"missing key", [](auto& w) { w.erase("layers.1.proj.bias"); }, Verify::All,
       UpdateError::Kind::KeyNotFound, "Key layers.1.proj.bias not found in Model.Block.Linear"},
      {"missing child",
       [](auto& w) {
         w.erase("norm.weight");
         w.erase("norm.bias");
       },
       Verify::AllModelKeysSet, UpdateError::Kind::KeyNotFound,
       "Key norm.weight not found in Model.LayerNorm"},
      {"shape mismatch",
       [](auto& w) {
         w.insert_or_assign("layers.0.proj.weight", zeros({3, 5}));
       },
       Verify::All, UpdateError::Kind::MismatchedShape,
       "Mismatched parameter layers.0.proj.weight in Model.Block.Linear shape. Actual [3, 5], "
       "expected [3, 4]"},
      {"value for an absent bias", [](auto& w) { w.emplace("head.bias", zeros({2})); },
       Verify::None, UpdateError::Kind::Incompatible,
       "Unable to set head.bias on Model.Linear: nothing not compatible with array [2]"},
      {"value for an absent child", [](auto& w) { w.emplace("layers.0.extra.weight", zeros({2})); },
       Verify::None, UpdateError::Kind::Incompatible,
       "Unable to set layers.0.extra on Model.Block: nothing not compatible with dictionary"},
      {"array for a module",
       [](auto& w) {
         w.erase("norm.weight");
         w.erase("norm.bias");
         w.emplace("norm", zeros({3}));
       },
       Verify::None, UpdateError::Kind::Incompatible,
       "Unable to set norm on Model: LayerNorm not compatible with array [3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(2);
    auto w = full_weights(m);
    c.edit(w);
    try {
      m.update(w, c.verify);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Module, UpdateLenientCases) {
  Model m(2);
  auto w = full_weights(m);
  // Surplus list entries pass even a full verification; unknown keys pass without it; a wrong
  // shape is taken as it comes without the shape check.
  w.emplace("layers.5.proj.weight", zeros({9, 9}));
  w.emplace("layers.5.scale", zeros({1}));
  m.update(w, Verify::All);
  w.emplace("unknown", zeros({1}));
  w.insert_or_assign("layers.0.scale", zeros({7}));
  m.update(w, Verify::AllModelKeysSet);
  EXPECT_EQ(m.layers[0].scale.shape(), (Shape{7}));
  // Partial updates leave other parameters alone.
  Model p(1);
  Array before = p.layers[0].proj->weight;
  p.update(std::map<std::string, Array>{{"layers.0.scale", zeros({3})}}, Verify::NoUnusedKeys);
  EXPECT_TRUE(p.layers[0].proj->weight.shares_buffer_with(before));
  EXPECT_EQ(p.layers[0].scale.to_vector<float>(), (std::vector<float>{0, 0, 0}));
  // "_" keys are never reported missing, but can be set.
  w = full_weights(p);
  w.emplace("layers.0._cache", ones({2}));
  p.update(w, Verify::All);
  EXPECT_EQ(p.layers[0]._cache.to_vector<float>(), (std::vector<float>{1, 1}));
}

// A loader's "verify all" in one call: every unknown key (surplus list entries included), every
// missing parameter and every shape mismatch in one error, and nothing changed.
TEST(Module, StrictUpdateNamesEveryFailureAtOnce) {
  Model m(2);
  auto good = full_weights(m);
  good.emplace("layers.1._cache", ones({2}));  // state may be given, never required
  m.update(good, Verify::Strict);
  EXPECT_EQ(m.layers[1]._cache.to_vector<float>(), (std::vector<float>{1, 1}));
  EXPECT_EQ(m.head->weight.to_vector<float>(), std::vector<float>(6, 0.5f));

  Model fresh(2);
  Array head = fresh.head->weight;
  auto w = full_weights(fresh);
  w.emplace("layers.2.scale", zeros({3}));
  w.emplace("norm.gamma", zeros({3}));
  w.erase("embed.weight");
  w.erase("layers.1.proj.bias");
  w.insert_or_assign("layers.0.scale", zeros({7}));
  w.insert_or_assign("head.weight", zeros({3, 2}));
  try {
    fresh.update(w, Verify::Strict);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.kind(), UpdateError::Kind::UnhandledKeys);
    EXPECT_EQ(std::string(e.what()),
              "Update of Model failed: unhandled keys [layers.2.scale, norm.gamma]; missing "
              "parameters [embed.weight, layers.1.proj.bias]; mismatched shapes [head.weight "
              "(actual [3, 2], expected [2, 3]), layers.0.scale (actual [7], expected [3])]");
  }
  EXPECT_TRUE(fresh.head->weight.shares_buffer_with(head));
  // Each failure alone, with the kind of its class.
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> spoil;
    UpdateError::Kind kind;
  } cases[] = {
      {"surplus list entry", [](auto& v) { v.emplace("layers.2.scale", zeros({3})); },
       UpdateError::Kind::UnhandledKeys},
      {"missing", [](auto& v) { v.erase("norm.bias"); }, UpdateError::Kind::KeyNotFound},
      {"shape", [](auto& v) { v.insert_or_assign("norm.bias", zeros({4})); },
       UpdateError::Kind::MismatchedShape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model one(2);
    auto v = full_weights(one);
    c.spoil(v);
    try {
      one.update(v, Verify::Strict);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

TEST(Module, UnflattenAndFlatten) {
  NamedArrays flat = {{"a.2.w", Array(1.0f)}, {"a.0.w", Array(2.0f)}, {"b", Array(3.0f)}};
  NestedArrays tree = unflatten(flat);
  const auto& root = std::get<NestedArrays::Dict>(tree.value);
  const auto& list = std::get<NestedArrays::List>(root.at("a").value);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(list[1].value));  // a hole
  EXPECT_EQ(keys_of(flatten(tree)), (std::vector<std::string>{"a.0.w", "a.2.w", "b"}));
  EXPECT_THROW(unflatten(NamedArrays{{"x.0", Array(1)}, {"x.y", Array(1)}}), std::invalid_argument);
  EXPECT_THROW(unflatten(NamedArrays{{"x", Array(1)}, {"x.y", Array(1)}}), std::invalid_argument);
  // A checkpoint key naming a huge index is refused, not allocated.
  for (const char* key :
       {"layers.1048576.w", "layers.4294967296.w", "layers.18446744073709551615.w"})
    EXPECT_THROW(unflatten(NamedArrays{{key, Array(1)}}), std::invalid_argument) << key;
  EXPECT_EQ(std::get<NestedArrays::List>(
                std::get<NestedArrays::Dict>(unflatten(NamedArrays{{"l.1048575", Array(1)}}).value)
                    .at("l")
                    .value)
                .size(),
            1048576u);
}

TEST(Module, ModulesLeavesAndReplacementByPath) {
  Model m(2);
  auto leaves = m.leaf_modules();
  std::vector<std::string> paths;
  for (auto& [p, mod] : leaves) paths.push_back(p);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"embed", "head", "layers.0.proj", "layers.1.proj", "norm"}));
  auto named = m.named_modules();
  EXPECT_EQ(named[0].first, "");
  EXPECT_EQ(named[0].second, &m);
  EXPECT_EQ(named.size(), 1 + 1 + 1 + 2 * 2 + 1u);
  EXPECT_EQ(m.module_at("layers.1.proj"), m.layers[1].proj.get());
  EXPECT_EQ(m.module_at("layers.2"), nullptr);

  auto repl = make<Linear>(4, 3, Linear::Bias::No);
  m.set_module("layers.1.proj", repl);
  EXPECT_EQ(m.layers[1].proj.get(), repl.get());
  EXPECT_FALSE(m.layers[1].proj->bias.has_value());
  m.set_module("layers.0.extra", make<ReLU>());  // fills an absent optional slot
  EXPECT_TRUE(static_cast<bool>(m.layers[0].extra));
  auto block = make<Block>();
  m.set_module("layers.1", block);
  EXPECT_EQ(&m.layers[1], block.get());

  try {
    m.set_module("head", make<LayerNorm>(3));
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to set modules for Model.head -- maybe type mismatch: LayerNorm");
  }
  EXPECT_THROW(m.set_module("layers.7", make<Block>()), UpdateError);
  EXPECT_THROW(m.set_module("nothing.here", make<Block>()), UpdateError);
  EXPECT_THROW(m.set_module("embed.weight", make<Block>()), UpdateError);
}

TEST(Module, TrainingModeAndFreezing) {
  Model m(2);
  for (auto& [p, mod] : m.named_modules()) EXPECT_TRUE(mod->training()) << p;
  m.train(false);
  for (auto& [p, mod] : m.named_modules()) EXPECT_FALSE(mod->training()) << p;
  m.train();
  EXPECT_TRUE(m.layers[1].proj->training());

  size_t all = m.parameters().size();
  m.layers[0].freeze();
  EXPECT_EQ(m.trainable_parameters().size(), all - 3);
  m.freeze(true, std::vector<std::string>{"bias"});
  EXPECT_EQ(m.trainable_parameters().size(), all - 3 - 2);  // layers.1.proj.bias, norm.bias
  m.unfreeze();
  EXPECT_EQ(m.trainable_parameters().size(), all);
  EXPECT_THROW(m.head->freeze(false, std::vector<std::string>{"bias"}, true),
               std::invalid_argument);

  BatchNorm bn(3);
  auto keys = keys_of(bn.trainable_parameters());
  EXPECT_EQ(keys, (std::vector<std::string>{"bias", "weight"}));
  bn.unfreeze();
  EXPECT_EQ(keys_of(bn.trainable_parameters()), keys);
  EXPECT_EQ(bn.parameters().size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Layers against torch (tests/data/gen_nn.py)

const SafetensorsContents& fixture() {
  static SafetensorsContents f =
      load_safetensors(std::string(KESTRO_TEST_DATA_DIR) + "/nn_layers.safetensors");
  return f;
}

Array fx(const std::string& key) {
  return fixture().arrays.at(key);
}

// The parameters of one case ("case.<param>" without the inputs and outputs).
std::map<std::string, Array> params_of(const std::string& c, std::vector<std::string> skip) {
  std::map<std::string, Array> p;
  std::string prefix = c + ".";
  for (const auto& [k, v] : fixture().arrays) {
    if (k.rfind(prefix, 0) != 0) continue;
    std::string name = k.substr(prefix.size());
    if (std::find(skip.begin(), skip.end(), name) == skip.end()) p.emplace(name, v);
  }
  return p;
}

void expect_close(const Array& got, const Array& want, float tol = 1e-5f) {
  ASSERT_EQ(got.shape(), want.shape());
  auto g = got.to_vector<float>();
  auto w = want.to_vector<float>();
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    float d = std::abs(g[i] - w[i]) / (1.0f + std::abs(w[i]));
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << "at " << at << ": " << g[at] << " vs " << w[at];
}

TEST(Layers, LinearSequentialEmbedding) {
  Linear lin(5, 4);
  lin.update(params_of("linear", {"x", "y"}), Verify::All);
  expect_close(lin(fx("linear.x")), fx("linear.y"));

  Linear nb(5, 4, Linear::Bias::No);
  nb.update(params_of("linear_nobias", {"x", "y"}), Verify::All);
  expect_close(nb(fx("linear_nobias.x")), fx("linear_nobias.y"));
  EXPECT_EQ(nb.shape(), (std::pair<int, int>{4, 5}));

  Sequential seq({make<Linear>(5, 6), make<ReLU>(), make<Linear>(6, 3)});
  seq.update(params_of("sequential", {"x", "y"}), Verify::All);
  expect_close(seq(fx("sequential.x")), fx("sequential.y"));

  Embedding emb(10, 4);
  emb.update(params_of("embedding", {"ids", "y", "head_x", "head_y"}), Verify::All);
  expect_close(emb(fx("embedding.ids")), fx("embedding.y"), 0);
  expect_close(emb.as_linear(fx("embedding.head_x")), fx("embedding.head_y"));
}

TEST(Layers, Norms) {
  LayerNorm ln(8);
  ln.update(params_of("layernorm", {"x", "y", "y_noaffine"}), Verify::All);
  expect_close(ln(fx("layernorm.x")), fx("layernorm.y"));
  LayerNorm plain(8, 1e-5f, LayerNorm::Affine::No);
  EXPECT_TRUE(plain.parameters().empty());
  expect_close(plain(fx("layernorm.x")), fx("layernorm.y_noaffine"));
  // Half inputs are normalised in float32 and rounded once.
  Array xb = astype(fx("layernorm.x"), Dtype::BFloat16);
  Array yb = plain(xb);
  EXPECT_EQ(yb.dtype(), Dtype::BFloat16);
  expect_close(yb, fx("layernorm.y_noaffine"), 2e-2f);

  RMSNorm rms(8);
  rms.update(params_of("rmsnorm", {"x", "y"}), Verify::All);
  expect_close(rms(fx("rmsnorm.x")), fx("rmsnorm.y"));

  GroupNorm pt(4, 8, 1e-5f, GroupNorm::Affine::Yes, /*pytorch_compatible=*/true);
  pt.update(params_of("groupnorm_pt", {"x", "y"}), Verify::All);
  expect_close(pt(fx("groupnorm_pt.x")), fx("groupnorm_pt.y"), 1e-4f);
  InstanceNorm in(5, 1e-5f, InstanceNorm::Affine::Yes);
  in.update(params_of("instancenorm", {"x", "y"}), Verify::All);
  expect_close(in(fx("instancenorm.x")), fx("instancenorm.y"), 1e-4f);

  GroupNorm mlx(4, 8);
  mlx.update(params_of("groupnorm_mlx", {"x", "y"}), Verify::All);
  expect_close(mlx(fx("groupnorm_mlx.x")), fx("groupnorm_mlx.y"), 1e-4f);
}

TEST(Layers, BatchNormTrainingAndEvaluation) {
  auto params = params_of("batchnorm", {"x", "y_eval", "y_train", "new_mean", "new_var"});
  BatchNorm bn(6);
  bn.update(params, Verify::All);
  ASSERT_TRUE(bn.training());  // a new module trains: batch statistics
  expect_close(bn(fx("batchnorm.x")), fx("batchnorm.y_train"), 1e-4f);
  expect_close(*bn.running_mean, fx("batchnorm.new_mean"));
  expect_close(*bn.running_var, fx("batchnorm.new_var"));

  BatchNorm ev(6);
  ev.update(params, Verify::All);
  ev.train(false);
  expect_close(ev(fx("batchnorm.x")), fx("batchnorm.y_eval"), 1e-4f);
  EXPECT_THROW(ev(zeros({6})), std::invalid_argument);
}

TEST(Layers, LSTM) {
  LSTM lstm(3, 4);
  lstm.update(params_of("lstm", {"x", "y", "c_last", "h0", "c0", "y_state", "c_last_state"}),
              Verify::All);
  auto [h, c] = lstm(fx("lstm.x"));
  expect_close(h, fx("lstm.y"));
  expect_close(take(c, 4, 1), fx("lstm.c_last"));
  auto [h2, c2] = lstm(fx("lstm.x"), fx("lstm.h0"), fx("lstm.c0"));
  expect_close(h2, fx("lstm.y_state"));
  expect_close(take(c2, 4, 1), fx("lstm.c_last_state"));
}

TEST(Layers, Convolutions) {
  Conv1d c1(6, 4, 3, /*stride=*/2, /*padding=*/2, /*dilation=*/2, /*groups=*/2);
  c1.update(params_of("conv1d", {"x", "y"}), Verify::All);
  expect_close(c1(fx("conv1d.x")), fx("conv1d.y"), 1e-5f);

  Conv1d dw(6, 6, 5, 1, 2, 1, /*groups=*/6, Conv1d::Bias::No);
  dw.update(params_of("conv1d_dw", {"x", "y"}), Verify::All);
  expect_close(dw(fx("conv1d_dw.x")), fx("conv1d_dw.y"), 1e-5f);

  Conv2d c2(4, 6, {3, 2}, {2, 1}, {1, 0}, {1, 2}, /*groups=*/2);
  c2.update(params_of("conv2d", {"x", "y"}), Verify::All);
  expect_close(c2(fx("conv2d.x")), fx("conv2d.y"), 1e-5f);

  ConvTransposed1d ct(6, 3, 4, /*stride=*/3, /*padding=*/1, /*output_padding=*/1);
  ct.update(params_of("convtr1d", {"x", "y"}), Verify::All);
  expect_close(ct(fx("convtr1d.x")), fx("convtr1d.y"), 1e-5f);

  EXPECT_THROW(Conv1d(6, 4, 3, 1, 0, 1, 4), std::invalid_argument);
}

TEST(Layers, Activations) {
  Array x = fx("act.x");
  struct Case {
    const char* key;
    std::function<Array(const Array&)> fn;
  } cases[] = {
      {"gelu", [](const Array& a) { return GELU()(a); }},
      {"gelu_tanh", [](const Array& a) { return GELU(GELU::Approximation::Tanh)(a); }},
      {"gelu_tanh", [](const Array& a) { return GELU(GELU::Approximation::Precise)(a); }},
      {"gelu_fast", [](const Array& a) { return GELU(GELU::Approximation::Fast)(a); }},
      {"silu", [](const Array& a) { return SiLU()(a); }},
      {"relu", [](const Array& a) { return ReLU()(a); }},
      {"relu6", [](const Array& a) { return ReLU6()(a); }},
      {"leaky_relu", [](const Array& a) { return LeakyReLU()(a); }},
      {"elu", [](const Array& a) { return ELU()(a); }},
      {"celu", [](const Array& a) { return celu(a); }},
      {"mish", [](const Array& a) { return Mish()(a); }},
      {"log_sigmoid", [](const Array& a) { return LogSigmoid()(a); }},
      {"hard_swish", [](const Array& a) { return HardSwish()(a); }},
      {"hard_tanh", [](const Array& a) { return hard_tanh(a); }},
      {"hard_shrink", [](const Array& a) { return hard_shrink(a); }},
      {"soft_shrink", [](const Array& a) { return soft_shrink(a); }},
      {"softsign", [](const Array& a) { return Softsign()(a); }},
      {"selu", [](const Array& a) { return SELU()(a); }},
      {"glu",
       [](const Array& a) {
         return GLU()(reshape(slice(a, {0}, {40}), {4, 10}));
       }},
      {"prelu", [](const Array& a) { return PReLU()(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    expect_close(c.fn(x), fx(std::string("act.") + c.key), 1e-5f);
  }
  EXPECT_EQ(step(Array({-1.0f, 0.0f, 2.0f})).to_vector<float>(), (std::vector<float>{0, 0, 1}));
  // The one-pass leaky ReLU gives the values of the product and maximum, NaN and infinities
  // included, over whole vectors and a tail, and from a strided view.
  {
    std::vector<float> v(37);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (static_cast<float>(i) - 18.0f) * 0.37f;
    v[3] = std::nanf("");
    v[20] = -INFINITY;
    v[36] = INFINITY;
    Array a(v, Shape{37});
    for (const Array& in : {a, slice(a, {1}, {37}, {2})}) {
      const auto got = leaky_relu(in, 0.2f).to_vector<float>();
      const auto want = maximum(0.2f * in, in).to_vector<float>();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
          EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
          EXPECT_EQ(got[i], want[i]) << i;
        }
      }
    }
  }
  // Computed in the input's dtype.
  EXPECT_EQ(gelu(astype(x, Dtype::Float16)).dtype(), Dtype::Float16);
  EXPECT_EQ(silu(astype(x, Dtype::BFloat16)).dtype(), Dtype::BFloat16);
}

TEST(Layers, DropoutTrainsThenIsIdentity) {
  random::seed(7);
  Dropout d(0.25f);
  Array x = ones({4000});
  auto y = d(x).to_vector<float>();
  int zeros_seen = 0;
  for (float v : y) {
    if (v == 0)
      ++zeros_seen;
    else
      EXPECT_FLOAT_EQ(v, 1.0f / 0.75f);
  }
  EXPECT_NEAR(zeros_seen / 4000.0, 0.25, 0.03);
  d.train(false);
  EXPECT_TRUE(d(x).shares_buffer_with(x));
  EXPECT_THROW(Dropout(1.0f), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Quantized layers (packed by tests/data/mlx_quant.py from the format description)

struct Tiny : Module {
  Child<Linear> proj;
  Child<LayerNorm> norm{64};
  Child<Embedding> embed{6, 64};
  explicit Tiny(Linear::Bias bias = Linear::Bias::Yes) : proj(64, 8, bias) {
    register_module("proj", proj);
    register_module("norm", norm);
    register_module("embed", embed);
  }
};

// A decoder-like tree with every layer kind that draws initial values.
struct Drawn : Module {
  Child<Embedding> embed{500, 64};
  List<Linear> proj;
  Child<Conv1d> conv{64, 32, 3};
  Child<LSTM> lstm{32, 16};
  Drawn() {
    for (int i = 0; i < 3; ++i) proj.emplace_back(64, 256);
    register_module("embed", embed);
    register_module("proj", proj);
    register_module("conv", conv);
    register_module("lstm", lstm);
  }
};

size_t bytes_of(const NamedArrays& arrays) {
  size_t n = 0;
  for (const auto& [k, a] : arrays) n += a.nbytes();
  return n;
}

// Loading replaces the drawn initial values unread: building and loading need no more memory
// than the checkpoint's arrays, whose file is mapped, so the peak stays far below the size of
// the initial values.
TEST(Layers, LoadingReplacesInitialValuesUnread) {
  const std::string path = ::testing::TempDir() + "drawn.safetensors";
  std::map<std::string, Array> ckpt;
  size_t initial = 0;
  {
    Drawn source;
    for (const auto& [k, a] : source.parameters()) ckpt[k] = full(a.shape(), 0.5f, a.dtype());
    save_safetensors(path, ckpt);
    initial = bytes_of(source.parameters());
  }
  ckpt.clear();
  const size_t small = initial / 20;
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "quantized before loading" : "float");
    auto contents = load_safetensors(path);
    if (quantized) {  // the checkpoint as a quantizing loader would have written it
      std::map<std::string, Array> q;
      for (auto& [k, a] : contents.arrays) {
        const std::string layer = k.substr(0, k.rfind('.'));
        if (layer.rfind("proj.", 0) == 0 && k.ends_with(".weight")) {
          QuantizedMatrix m = tensor::quantize(a, 64, 4);
          q[layer + ".weight"] = m.wq;
          q[layer + ".scales"] = m.scales;
          q[layer + ".biases"] = *m.biases;
        } else if (!q.count(k)) {
          q[k] = a;
        }
      }
      contents.arrays = q;
    }
    reset_peak_memory();
    const size_t base = get_active_memory();
    Drawn m;
    if (quantized) {
      quantize(m, QuantizationSpec{64, 4, "affine"},
               [](const std::string& p, const Module&) { return p.rfind("proj.", 0) == 0; });
      ASSERT_NE(dynamic_cast<QuantizedLinear*>(&m.proj[0]), nullptr);
    }
    // Shapes and dtypes are there before anything is drawn.
    for (const auto& [k, a] : m.parameters()) {
      if (k != "conv.bias") {
        EXPECT_TRUE(a.pending()) << k;  // zeros, not drawn
        EXPECT_EQ(a.shape(), contents.arrays.at(k).shape()) << k;
      }
    }
    m.update(contents.arrays, Verify::All);
    for (const auto& [k, a] : m.parameters()) EXPECT_FALSE(a.pending()) << k;
    EXPECT_LT(get_peak_memory() - base, small);
    EXPECT_EQ(m.proj[1](ones({1, 64})).shape(), (Shape{1, 256}));
  }
  std::remove(path.c_str());
}

// A fresh layer read before any load has the initial values of an eager draw with the same
// generator state, so the documented initialisation holds.
TEST(Layers, FreshLayersKeepTheirInitialValues) {
  random::seed(31);
  Linear lin(64, 32);
  Embedding emb(300, 16);
  random::seed(31);
  const float s = 1.0f / 8.0f;
  Array w = random::uniform(Array(-s), Array(s), {32, 64});
  Array b = random::uniform(Array(-s), Array(s), {32});
  Array e = random::normal({300, 16}, Dtype::Float32, 0.0f, 0.25f);
  EXPECT_TRUE(array_equal(lin.weight, w));
  EXPECT_TRUE(array_equal(*lin.bias, b));
  EXPECT_TRUE(array_equal(emb.weight, e));
  EXPECT_LT(max(abs(lin.weight)).item<float>(), s);
  EXPECT_NEAR(std(emb.weight).item<float>(), 0.25f, 0.01f);
  EXPECT_NEAR(mean(emb.weight).item<float>(), 0.0f, 0.01f);
  // Quantizing a fresh layer and reading it computes the float values first.
  random::seed(31);
  Linear again(64, 32);
  auto q = std::dynamic_pointer_cast<QuantizedLinear>(again.to_quantized({32, 4, "affine"}));
  QuantizedMatrix want = tensor::quantize(w, 32, 4);
  EXPECT_TRUE(array_equal(q->weight, want.wq));
  EXPECT_TRUE(array_equal(q->scales, want.scales));
  EXPECT_TRUE(array_equal(*q->biases, *want.biases));
}

TEST(QuantizedLayers, ToQuantizedMatchesIndependentPacking) {
  struct Case {
    const char* name;
    int group, bits;
  } cases[] = {{"qlinear4", 32, 4}, {"qlinear3", 32, 3}, {"qlinear8", 64, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string k = c.name;
    Linear lin(fx(k + ".float_weight"), fx(k + ".bias"));
    auto q =
        std::dynamic_pointer_cast<QuantizedLinear>(lin.to_quantized({c.group, c.bits, "affine"}));
    ASSERT_TRUE(q);
    EXPECT_TRUE(array_equal(q->weight, fx(k + ".weight")));
    expect_close(q->scales, fx(k + ".scales"), 1e-6f);
    expect_close(*q->biases, fx(k + ".biases"), 1e-6f);
    expect_close((*q)(fx(k + ".x")), fx(k + ".y"), 1e-4f);
    EXPECT_EQ(q->shape(), (std::pair<int, int>{8, 64}));
    // Quantizing from float weights freezes the layer, and unfreezing keeps it frozen.
    EXPECT_TRUE(q->trainable_parameters().empty());
    q->unfreeze();
    EXPECT_TRUE(q->trainable_parameters().empty());
  }
}

TEST(QuantizedLayers, ModelQuantizationAndCheckpointLoading) {
  Tiny m;
  size_t before = m.parameters().size();
  // Quantize only the layers the checkpoint has scales for, as the loaders do.
  std::map<std::string, Array> ckpt = {
      {"proj.weight", fx("qlinear4.weight")},
      {"proj.scales", astype(fx("qlinear4.scales"), Dtype::Float16)},
      {"proj.biases", astype(fx("qlinear4.biases"), Dtype::Float16)},
      {"proj.bias", fx("qlinear4.bias")},
      {"norm.weight", ones({64})},
      {"norm.bias", zeros({64})},
      {"embed.weight", fx("qembed.float_weight")},
  };
  quantize(m, [&](const std::string& path, const Module&) -> std::optional<QuantizationSpec> {
    if (!ckpt.count(path + ".scales")) return std::nullopt;
    return QuantizationSpec{32, 4, "affine"};
  });
  auto* q = dynamic_cast<QuantizedLinear*>(m.proj.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(dynamic_cast<QuantizedEmbedding*>(m.embed.get()), nullptr);
  EXPECT_EQ(m.parameters().size(), before + 2);
  m.update(ckpt, Verify::All);
  // The file's arrays are taken with their dtype: float16 scales stay float16.
  EXPECT_EQ(q->scales.dtype(), Dtype::Float16);
  EXPECT_EQ(q->weight.dtype(), Dtype::UInt32);
  Array y = m.proj(fx("qlinear4.x"));
  EXPECT_EQ(y.dtype(), Dtype::Float32);
  // float16 scales and biases round the dequantized weights by up to 2^-11 relative.
  constexpr float kHalfScalesTolerance = 1e-2f;
  expect_close(y, fx("qlinear4.y"), kHalfScalesTolerance);

  // A checkpoint whose packed shape does not fit fails the shape check.
  Tiny m2;
  quantize(m2, QuantizationSpec{64, 4, "affine"},
           [](const std::string& path, const Module&) { return path == "proj"; });
  ckpt.insert_or_assign("proj.scales", fx("qlinear4.scales"));
  EXPECT_THROW(m2.update(ckpt, Verify::All), UpdateError);

  // Every Linear and Embedding by default; an already quantized layer is left alone; the
  // LayerNorm is not quantizable.
  Tiny m3(Linear::Bias::No);
  quantize(m3);
  auto* q3 = dynamic_cast<QuantizedLinear*>(m3.proj.get());
  ASSERT_NE(q3, nullptr);
  EXPECT_EQ(q3->group_size(), 64);
  EXPECT_EQ(q3->bits(), 4);
  EXPECT_NE(dynamic_cast<QuantizedEmbedding*>(m3.embed.get()), nullptr);
  quantize(m3);
  EXPECT_EQ(m3.proj.get(), q3);

  // An input width that is not a multiple of the group size cannot be quantized.
  Linear odd(48, 4);
  EXPECT_THROW(odd.to_quantized({32, 4, "affine"}), std::invalid_argument);
}

TEST(QuantizedLayers, FloatingPointModesHaveNoBiases) {
  Linear lin(fx("qlinear4.float_weight"), fx("qlinear4.bias"));
  struct Case {
    const char* mode;
    int group, bits;
  } cases[] = {{"mxfp4", 32, 4}, {"mxfp8", 32, 8}, {"nvfp4", 16, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto q = std::dynamic_pointer_cast<QuantizedLinear>(lin.to_quantized({{}, {}, c.mode}));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->group_size(), c.group);  // the mode's defaults
    EXPECT_EQ(q->bits(), c.bits);
    EXPECT_EQ(keys_of(q->parameters()), (std::vector<std::string>{"bias", "scales", "weight"}));
    EXPECT_EQ(q->scales.dtype(), Dtype::UInt8);
    EXPECT_EQ(q->weight.shape(), (Shape{8, 64 * c.bits / 32}));
    // Coarse, but the product still follows the float layer.
    Array x = fx("qlinear4.x");
    float err = max(abs((*q)(x)-lin(x))).item<float>();
    float size = max(abs(lin(x))).item<float>();
    EXPECT_LT(err, 0.35f * size);
  }
  EXPECT_THROW(lin.to_quantized({{}, {}, "int3"}), std::invalid_argument);
}

// As MLX does: a leaf the caller asks to quantize but that has no quantized form is an error,
// raised before any layer is replaced; without a predicate such leaves are skipped.
TEST(QuantizedLayers, AskingForAnUnquantizableLeafThrows) {
  const auto message = testing::error_of;
  Tiny m;
  auto* proj = m.proj.get();
  const std::string all = message([&] {
    quantize(m, [](const std::string&, const Module&) {
      return QuantizationSpec{32, 4, "affine"};
    });
  });
  EXPECT_EQ(all, "[quantize] Unable to quantize model of type LayerNorm at norm");
  EXPECT_EQ(m.proj.get(), proj);  // nothing replaced
  EXPECT_NE(message([&] {
              quantize(m, QuantizationSpec{},
                       [](const std::string&, const Module&) { return true; });
            }).find("LayerNorm"),
            std::string::npos);
  EXPECT_EQ(m.proj.get(), proj);
  // An already quantized layer has no further quantized form either.
  quantize(m);
  EXPECT_NE(message([&] {
              quantize(m, QuantizationSpec{},
                       [](const std::string& p, const Module&) { return p == "proj"; });
            }).find("QuantizedLinear at proj"),
            std::string::npos);
}

// nvfp4 layers may carry the global scale their group scales were divided by: the product is
// scaled by g / 2688 after the unscaled quantized product and before the bias.
TEST(QuantizedLayers, Nvfp4GlobalScale) {
  Array w = fx("qlinear4.float_weight"), bias = fx("qlinear4.bias"), x = fx("qlinear4.x");
  // Stored group scales become s · 2688 / g, here s · 672: leaving g out is off by that factor.
  const Array g = Array(4.0f);
  QuantizedMatrix q = tensor::quantize(w, 16, 4, QuantizationMode::Nvfp4, g);
  QuantizedLinear lin(q.wq, q.scales, std::nullopt, bias, 16, 4, QuantizationMode::Nvfp4, g);
  EXPECT_EQ(keys_of(lin.parameters()),
            (std::vector<std::string>{"bias", "global_scale", "scales", "weight"}));
  Array wd =
      dequantize(q.wq, q.scales, std::nullopt, 16, 4, QuantizationMode::Nvfp4, g, Dtype::Float32);
  Array want = matmul(x, transpose(wd)) + bias;
  expect_close(lin(x), want, 1e-4f);
  // The dequantized weights follow the float ones, so the scale was honoured, not cancelled.
  EXPECT_LT(max(abs(wd - w)).item<float>(), 0.35f * max(abs(w)).item<float>());
  QuantizedLinear unscaled(q.wq, q.scales, std::nullopt, bias, 16, 4, QuantizationMode::Nvfp4);
  EXPECT_GT(max(abs(unscaled(x) - want)).item<float>(), 1.0f);

  QuantizedEmbedding emb(q.wq, q.scales, std::nullopt, 16, 4, QuantizationMode::Nvfp4, g);
  expect_close(astype(emb(Array({3, 0}, {2})), Dtype::Float32), take(wd, Array({3, 0}, {2}), 0),
               2e-2f);
  expect_close(emb.as_linear(x), matmul(x, transpose(wd)), 1e-4f);

  // A checkpoint's global scale replaces the layer's.
  lin.update(std::map<std::string, Array>{{"global_scale", Array(8.0f)}}, Verify::NoUnusedKeys);
  expect_close(lin(x) - bias, (want - bias) * Array(2.0f), 2e-4f);

  auto a = tensor::quantize(w, 32, 4);
  EXPECT_THROW(
      QuantizedLinear(a.wq, a.scales, a.biases, std::nullopt, 32, 4, QuantizationMode::Affine, g),
      std::invalid_argument);
  EXPECT_THROW(QuantizedLinear(q.wq, q.scales, std::nullopt, std::nullopt, 16, 4,
                               QuantizationMode::Nvfp4, ones({2})),
               std::invalid_argument);
}

TEST(QuantizedLayers, EmbeddingLookupAndTiedHead) {
  QuantizedEmbedding e(fx("qembed.weight"), fx("qembed.scales"), fx("qembed.biases"), 64, 4);
  expect_close(e(fx("qembed.ids")), fx("qembed.y"), 1e-6f);
  expect_close(e.as_linear(fx("qembed.head_x")), fx("qembed.head_y"), 1e-4f);
  Embedding f(fx("qembed.float_weight"));
  auto q = std::dynamic_pointer_cast<QuantizedEmbedding>(f.to_quantized({64, 4, "affine"}));
  ASSERT_TRUE(q);
  EXPECT_TRUE(array_equal(q->weight, fx("qembed.weight")));
  expect_close((*q)(fx("qembed.ids")), fx("qembed.y"), 1e-6f);
}

// Nearest upsampling by integer factors against torch's interpolate (channels first there).
TEST(Layers, UpsampleNearestMatchesTorch) {
  Array x1 = testing::test_array({2, 5, 3}, 81), x2 = testing::test_array({1, 3, 4, 2}, 82);
  auto ref =
      testing::run_oracle({{"x1", x1}, {"x2", x2}},
                          "import torch\n"
                          "F = torch.nn.functional\n"
                          "a = F.interpolate(torch.from_numpy(x1).permute(0, 2, 1), "
                          "scale_factor=3, mode='nearest').permute(0, 2, 1).numpy()\n"
                          "b = F.interpolate(torch.from_numpy(x2).permute(0, 3, 1, 2), "
                          "scale_factor=(2, 3), mode='nearest').permute(0, 2, 3, 1).numpy()\n",
                          {"a", "b"});
  ASSERT_EQ(ref.size(), 2u);
  EXPECT_TRUE(array_equal(Upsample(3)(x1), ref.at("a")));
  EXPECT_TRUE(array_equal(Upsample(std::vector<int>{2, 3})(x2), ref.at("b")));
  EXPECT_THROW(Upsample(0), std::invalid_argument);
  EXPECT_THROW(Upsample(std::vector<int>{2, 2, 2})(x2), std::invalid_argument);
}

}  // namespace
}  // namespace tensor::nn
