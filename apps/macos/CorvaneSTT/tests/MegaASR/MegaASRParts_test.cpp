// Mega-ASR's pieces at tiny sizes: the configuration and routing mode, the sidecar path rule,
// the router sidecar's checks, name table and QKV split, the router's input limits, and the
// LoRA state's checks and merge.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/MegaASR/MegaASRModel.h"
#include "CorvaneSTT/tests/Qwen3ASR/Qwen3ASRFixtures.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using MegaASRTensors = std::map<std::string, Array>;

std::string megaASRRefusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const STTError& e) {
    return e.what();
  }
  return "";
}

TEST(MegaASRConfig, SidecarPathsAndHeads) {
  const MegaASRConfig plain = MegaASRConfig::decode(json::parse(R"({"model_type": "qwen3_asr"})"));
  EXPECT_EQ(plain.routerWeights, "extras/router.safetensors");
  EXPECT_EQ(plain.loraWeights, "extras/lora.safetensors");
  EXPECT_EQ(plain.routerHeads, 4);
  EXPECT_EQ(plain.asr, Qwen3ASRConfig::decode(json::parse(R"({"model_type": "qwen3_asr"})")));
  const std::pair<const char*, int64_t> heads[] = {
      {R"({"router_config": {"nhead": 8}, "nhead": 2})", 8},
      {R"({"router_config": {}, "nhead": 2})", 2},
      {R"({"router_config": null, "nhead": 3})", 3},
      {R"({"router_config": {"nhead": null}})", 4},
      {R"({"nhead": null})", 4},
  };
  for (const auto& [text, want] : heads)
    EXPECT_EQ(MegaASRConfig::decode(json::parse(text)).routerHeads, want) << text;
  const MegaASRConfig paths = MegaASRConfig::decode(
      json::parse(R"({"router_weights": "r.safetensors", "lora_weights": null})"));
  EXPECT_EQ(paths.routerWeights, "r.safetensors");
  EXPECT_EQ(paths.loraWeights, "extras/lora.safetensors");
  for (const char* bad :
       {R"({"nhead": "4"})", R"({"router_config": {"nhead": 1.5}})", R"({"router_config": []})",
        R"({"router_weights": 1})", R"({"text_config": {"hidden_size": "x"}})"})
    EXPECT_THROW(MegaASRConfig::decode(json::parse(bad)), DecodingError) << bad;
}

TEST(MegaASRConfig, RoutingModesMatchTheirRawValuesExactly) {
  EXPECT_EQ(megaASRRoutingMode("auto"), MegaASRRoutingMode::automatic);
  EXPECT_EQ(megaASRRoutingMode("base"), MegaASRRoutingMode::base);
  EXPECT_EQ(megaASRRoutingMode("robust"), MegaASRRoutingMode::robust);
  for (const char* no : {"Auto", "automatic", "BASE", "", " robust"})
    EXPECT_FALSE(megaASRRoutingMode(no)) << no;
  for (auto mode :
       {MegaASRRoutingMode::automatic, MegaASRRoutingMode::base, MegaASRRoutingMode::robust})
    EXPECT_EQ(megaASRRoutingMode(rawValue(mode)), mode);
}

TEST(MegaASRModel, ResolveSidecarKeepsPathsInsideTheFolder) {
  const fs::path dir = fs::temp_directory_path() / ("mega_sidecar_" + std::to_string(::getpid()));
  fs::create_directories(dir / "extras");
  std::ofstream(dir / "extras" / "router.safetensors") << "x";
  const std::string inside =
      "Invalid input: Sidecar paths must stay inside the checkpoint directory";
  const std::pair<const char*, std::string> cases[] = {
      {"../router.safetensors", inside},
      {"/tmp/router.safetensors", inside},
      {"", inside},
      {"extras/../../router.safetensors", inside},
      {"extras/..", inside},
      {"extras//../router.safetensors", inside},
      {"extras/router.safetensors", ""},
      {"extras/./router.safetensors", ""},
      {"extras//router.safetensors", ""},
      {"extras/..router.safetensors",
       "Model not initialized: Missing Mega-ASR sidecar: extras/..router.safetensors"},
      {"extras/lora.safetensors",
       "Model not initialized: Missing Mega-ASR sidecar: extras/lora.safetensors"},
      {"extras", "Model not initialized: Missing Mega-ASR sidecar: extras"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(megaASRRefusal([&] { MegaASRModel::resolveSidecar(path, dir); }), want) << path;
  EXPECT_EQ(fs::canonical(MegaASRModel::resolveSidecar("extras/./router.safetensors", dir)),
            fs::canonical(dir / "extras" / "router.safetensors"));
  fs::remove_all(dir);
}

/// A sidecar in the training names: D width, F feed-forward, C channels, H hidden, P frames.
MegaASRTensors megaASRSidecar(int D, int F, int C, int H, int P, std::vector<int> layers) {
  const auto r = [](tensor::Shape s) { return tensor::random::normal(s) * 0.3f; };
  MegaASRTensors w = {
      {"frontend.conv.0.weight", r({C, 3, 80})},
      {"frontend.conv.0.bias", r({C})},
      {"frontend.conv.4.weight", r({D, 3, C})},
      {"frontend.conv.4.bias", r({D})},
      {"pos_encoder.pe", r({1, P, D})},
      {"transformer.norm.weight", r({D})},
      {"transformer.norm.bias", r({D})},
      {"pooling.query.weight", r({1, D})},
      {"pooling.query.bias", r({1})},
      {"classifier.0.weight", r({H, D})},
      {"classifier.0.bias", r({H})},
      {"classifier.3.weight", r({2, H})},
      {"classifier.3.bias", r({2})},
  };
  for (const auto& [i, n] : {std::pair<const char*, int>{"1", C}, {"5", D}}) {
    const std::string p = std::string("frontend.conv.") + i + ".";
    w[p + "weight"] = r({n});
    w[p + "bias"] = r({n});
    w[p + "running_mean"] = r({n});
    w[p + "running_var"] = tensor::ones({n});
    w[p + "num_batches_tracked"] = Array(std::vector<int64_t>{7}, {});
  }
  for (int i : layers) {
    const std::string p = "transformer.layers." + std::to_string(i) + ".";
    w[p + "self_attn.in_proj_weight"] = r({3 * D, D});
    w[p + "self_attn.in_proj_bias"] = r({3 * D});
    w[p + "self_attn.out_proj.weight"] = r({D, D});
    w[p + "self_attn.out_proj.bias"] = r({D});
    for (const char* k : {"norm1", "norm2"}) {
      w[p + k + ".weight"] = r({D});
      w[p + k + ".bias"] = r({D});
    }
    w[p + "linear1.weight"] = r({F, D});
    w[p + "linear1.bias"] = r({F});
    w[p + "linear2.weight"] = r({D, F});
    w[p + "linear2.bias"] = r({D});
  }
  return w;
}

TEST(MegaASRRouter, SanitizeRenamesDropsCountersAndSplitsQKV) {
  MegaASRTensors w = megaASRSidecar(4, 6, 3, 5, 8, {0});
  const auto out = sanitizeRouterWeights(w);
  for (const char* k : {"frontend.conv1.weight", "frontend.bn1.running_var", "frontend.conv2.bias",
                        "frontend.bn2.running_mean", "classifier.fc1.weight", "classifier.fc2.bias",
                        "transformer.layers.0.self_attn.q_proj.weight",
                        "transformer.layers.0.self_attn.v_proj.bias",
                        "transformer.layers.0.self_attn.out_proj.weight", "pos_encoder.pe"})
    EXPECT_TRUE(out.count(k)) << k;
  for (const auto& [k, v] : out) {
    EXPECT_EQ(k.find("num_batches_tracked"), std::string::npos) << k;
    EXPECT_EQ(k.find("in_proj"), std::string::npos) << k;
    EXPECT_EQ(k.find("conv."), std::string::npos) << k;
  }
  // Thirds of the fused tensor along its first axis, in q, k, v order.
  const Array fused = w.at("transformer.layers.0.self_attn.in_proj_weight");
  const char* parts[] = {"q_proj", "k_proj", "v_proj"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(out.at(std::string("transformer.layers.0.self_attn.") + parts[i] + ".weight")
                  .to_vector<float>(),
              tensor::slice(fused, {4 * i, 0}, {4 * i + 4, 4}).to_vector<float>());
  EXPECT_EQ(out.at("transformer.layers.0.self_attn.k_proj.bias").shape(), (tensor::Shape{4}));
  w["transformer.layers.0.self_attn.in_proj_weight"] = tensor::zeros({767, 256});
  EXPECT_EQ(
      megaASRRefusal([&] { sanitizeRouterWeights(w); }),
      "Invalid input: Malformed router QKV tensor: transformer.layers.0.self_attn.in_proj_weight");
  w["transformer.layers.0.self_attn.in_proj_weight"] = Array(1.0f);
  EXPECT_EQ(
      megaASRRefusal([&] { sanitizeRouterWeights(w); }),
      "Invalid input: Malformed router QKV tensor: transformer.layers.0.self_attn.in_proj_weight");
}

TEST(MegaASRRouter, FromWeightsChecksTheSidecar) {
  const std::string malformed = "Invalid input: Malformed or unsupported Mega-ASR router sidecar";
  const std::string contiguous = "Invalid input: Router Transformer layers must be contiguous";
  struct Case {
    const char* what;
    std::function<void(MegaASRTensors&)> change;
    int64_t heads;
    std::string want;
  };
  const Case cases[] = {
      {"as written", [](auto&) {}, 2, ""},
      {"empty", [](auto& w) { w.clear(); }, 2, malformed},
      {"no linear1", [](auto& w) { w.erase("transformer.layers.0.linear1.weight"); }, 2, malformed},
      {"no norm", [](auto& w) { w.erase("transformer.norm.weight"); }, 2, malformed},
      {"input-major conv",
       [](auto& w) {
         w["frontend.conv.0.weight"] = tensor::zeros({3, 80, 3});
       },
       2, malformed},
      {"no classifier", [](auto& w) { w.erase("classifier.0.weight"); }, 2, malformed},
      {"pe width",
       [](auto& w) {
         w["pos_encoder.pe"] = tensor::zeros({1, 8, 5});
       },
       2, malformed},
      {"pe batch",
       [](auto& w) {
         w["pos_encoder.pe"] = tensor::zeros({2, 8, 4});
       },
       2, malformed},
      {"heads 3", [](auto&) {}, 3, malformed},
      {"heads 0", [](auto&) {}, 0, malformed},
      {"layers 0, 1, 3",
       [](auto& w) {
         for (auto& [k, v] : megaASRSidecar(4, 6, 3, 5, 8, {3}))
           if (k.rfind("transformer.layers.3.", 0) == 0) w[k] = v;
       },
       2, contiguous},
  };
  for (const Case& c : cases) {
    MegaASRTensors w = megaASRSidecar(4, 6, 3, 5, 8, {0, 1});
    c.change(w);
    EXPECT_EQ(megaASRRefusal([&] { MegaASRAudioQualityRouter::fromWeights(w, c.heads); }), c.want)
        << c.what;
  }
  // A key whose index is no number is no layer, but it is a key left over.
  MegaASRTensors extra = megaASRSidecar(4, 6, 3, 5, 8, {0});
  extra["transformer.layers.x.foo"] = tensor::zeros({1});
  EXPECT_THROW(MegaASRAudioQualityRouter::fromWeights(extra, 2), tensor::nn::UpdateError);
  // The sizes come from the tensors; the counters never reach the update.
  const auto big =
      MegaASRAudioQualityRouter::fromWeights(megaASRSidecar(256, 8, 2, 2, 1500, {0}), 4);
  EXPECT_EQ(big->maxFrames(), 1500);
  EXPECT_EQ(big->transformer->layers[0].attention->dimensions /
                big->transformer->layers[0].attention->heads,
            64);
  EXPECT_EQ(megaASRRefusal([&] {
              MegaASRAudioQualityRouter::fromWeights(megaASRSidecar(256, 8, 2, 2, 1500, {0}), 3);
            }),
            malformed);
}

TEST(MegaASRRouter, ParameterPaths) {
  MegaASRAudioQualityRouter router(3, 4, 6, 5, 8, 1, 2);
  std::map<std::string, std::vector<int>> got;
  for (const auto& [k, v] : router.parameters())
    got[k] = std::vector<int>(v.shape().begin(), v.shape().end());
  std::map<std::string, std::vector<int>> want = {
      {"frontend.conv1.weight", {3, 3, 80}}, {"frontend.conv1.bias", {3}},
      {"frontend.conv2.weight", {4, 3, 3}},  {"frontend.conv2.bias", {4}},
      {"pos_encoder.pe", {1, 8, 4}},         {"transformer.norm.weight", {4}},
      {"transformer.norm.bias", {4}},        {"pooling.query.weight", {1, 4}},
      {"pooling.query.bias", {1}},           {"classifier.fc1.weight", {5, 4}},
      {"classifier.fc1.bias", {5}},          {"classifier.fc2.weight", {2, 5}},
      {"classifier.fc2.bias", {2}},
  };
  for (const auto& [bn, n] :
       {std::pair<const char*, int>{"frontend.bn1.", 3}, {"frontend.bn2.", 4}})
    for (const char* k : {"weight", "bias", "running_mean", "running_var"})
      want[std::string(bn) + k] = {n};
  const std::string l = "transformer.layers.0.";
  for (const char* k : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
    want[l + "self_attn." + k + ".weight"] = {4, 4};
    want[l + "self_attn." + k + ".bias"] = {4};
  }
  for (const char* k : {"norm1", "norm2"}) {
    want[l + k + ".weight"] = {4};
    want[l + k + ".bias"] = {4};
  }
  want[l + "linear1.weight"] = {6, 4};
  want[l + "linear1.bias"] = {6};
  want[l + "linear2.weight"] = {4, 6};
  want[l + "linear2.bias"] = {4};
  EXPECT_EQ(got, want);
  // The initial values of the parts no sidecar is needed to understand.
  EXPECT_EQ(router.frontend->bn1->variance.to_vector<float>(), std::vector<float>(3, 1.0f));
  EXPECT_EQ(router.positions->pe.to_vector<float>(), std::vector<float>(32, 0.0f));
}

TEST(MegaASRRouter, InputLimitsStereoAndRoutes) {
  auto router = MegaASRAudioQualityRouter::fromWeights(megaASRSidecar(4, 6, 3, 5, 8, {0}), 2);
  EXPECT_EQ(MegaASRFrontend::features(tensor::zeros({16000})).shape(), (tensor::Shape{101, 80}));
  EXPECT_EQ(MegaASRFrontend::features(tensor::zeros({201})).shape(), (tensor::Shape{2, 80}));
  for (float v : MegaASRFrontend::features(tensor::zeros({400})).to_vector<float>())
    EXPECT_FLOAT_EQ(v, -1.5f);
  const Array mono = tensor::random::normal({4000}) * 0.1f;
  EXPECT_EQ(router->logits(mono).shape(), (tensor::Shape{2}));
  EXPECT_EQ(router->logits(tensor::slice(mono, {0}, {201})).shape(), (tensor::Shape{2}));
  EXPECT_NE(megaASRRefusal([&] { router->logits(tensor::slice(mono, {0}, {200})); }), "");
  EXPECT_NE(megaASRRefusal([&] { router->logits(tensor::zeros({1, 2, 300})); }), "");
  // Stereo: the route of the channel average.
  const Array other = tensor::random::normal({4000}) * 0.1f;
  const Array stereo = tensor::stack({mono, other}, 1);
  EXPECT_FLOAT_EQ(router->route(stereo).degradedProbability,
                  router->route((mono + other) / 2.0f).degradedProbability);
  // Eight positions hold 640 * 8 - 1 samples; anything longer is classified on that window.
  EXPECT_EQ(router->maxSamples(), 5119);
  const Array longer = tensor::random::normal({9000}) * 0.1f;
  EXPECT_EQ(router->logits(longer).to_vector<float>(),
            router->logits(tensor::slice(longer, {0}, {5119})).to_vector<float>());
  EXPECT_TRUE(MegaASRRoute{0.5f}.usesLoRA());
  EXPECT_FALSE(MegaASRRoute{0.4999f}.usesLoRA());
  EXPECT_FALSE(MegaASRRoute{NAN}.usesLoRA());
}

std::shared_ptr<Qwen3ASRModel> megaASRTinyBackbone() {
  auto m = tensor::nn::make<Qwen3ASRModel>(qwen3asr_testing::tinyConfig());
  std::map<std::string, Array> w;
  for (auto& [k, v] : m->parameters()) w[k] = tensor::random::normal(v.shape());
  m->update(w);
  return m;
}

TEST(MegaASRLoRAState, ChecksOfTheFactors) {
  auto m = megaASRTinyBackbone();
  const auto pair = [](int r, int in, int out) {
    return std::pair{tensor::random::normal({r, in}), tensor::random::normal({out, r})};
  };
  const auto [a, b] = pair(2, 16, 128);
  const std::string unmatched = "Invalid input: LoRA requires matching nonempty A/B factors";
  const std::string target =
      "Invalid input: LoRA target is missing, quantized, or has incompatible factors: ";
  const std::pair<MegaASRTensors, std::string> cases[] = {
      {{}, unmatched},
      {{{"layers.0.self_attn.q_proj.lora_A", a}}, unmatched},
      {{{"layers.0.self_attn.q_proj.lora_A", a}, {"layers.0.self_attn.k_proj.lora_B", b}},
       unmatched},
      {{{"layers.0.self_attn.q_proj.weight", a}},
       "Invalid input: Unexpected prepared LoRA tensor: layers.0.self_attn.q_proj.weight"},
      {{{"layers.9.self_attn.q_proj.lora_A", a}, {"layers.9.self_attn.q_proj.lora_B", b}},
       target + "layers.9.self_attn.q_proj"},
      {{{"norm.lora_A", a}, {"norm.lora_B", b}}, target + "norm"},
      {{{"model.norm.lora_A", a}, {"model.norm.lora_B", b}}, target + "model.norm"},
      {{{"layers.0.self_attn.q_proj.lora_A", tensor::zeros({8, 16})},
        {"layers.0.self_attn.q_proj.lora_B", tensor::zeros({128, 4})}},
       target + "layers.0.self_attn.q_proj"},
      {{{"layers.0.self_attn.q_proj.lora_A", tensor::zeros({2, 15})},
        {"layers.0.self_attn.q_proj.lora_B", b}},
       target + "layers.0.self_attn.q_proj"},
      {{{"layers.0.self_attn.q_proj.lora_A", tensor::zeros({0, 16})},
        {"layers.0.self_attn.q_proj.lora_B", tensor::zeros({128, 0})}},
       target + "layers.0.self_attn.q_proj"},
      {{{"layers.0.self_attn.q_proj.lora_A", tensor::zeros({16})},
        {"layers.0.self_attn.q_proj.lora_B", b}},
       target + "layers.0.self_attn.q_proj"},
  };
  for (const auto& [factors, want] : cases)
    EXPECT_EQ(megaASRRefusal([&] { MegaASRLoRAState(m, factors); }), want);
}

TEST(MegaASRLoRAState, MergeSwapAndBFloat16) {
  auto m = megaASRTinyBackbone();
  const std::string key = "model.layers.0.self_attn.q_proj.weight";
  const Array base = m->model->layers[0].selfAttn->qProj->weight;
  const auto baseValues = base.to_vector<float>();
  const Array a1 = tensor::random::normal({2, 16}), b1 = tensor::random::normal({128, 2});
  const Array a2 = tensor::random::normal({3, 16}), b2 = tensor::random::normal({128, 3});
  const Array at = tensor::random::normal({2, 16}), bt = tensor::random::normal({16, 2});
  // Two names for one layer add both products, in ascending name order; a name that does not
  // start with "layers." is looked up as it stands.
  MegaASRLoRAState state(m, {{"layers.0.self_attn.q_proj.lora_A", a1},
                             {"layers.0.self_attn.q_proj.lora_B", b1},
                             {"model.layers.0.self_attn.q_proj.lora_A", a2},
                             {"model.layers.0.self_attn.q_proj.lora_B", b2},
                             {"audio_tower.proj1.lora_A", at},
                             {"audio_tower.proj1.lora_B", bt}});
  EXPECT_EQ(state.originals.size(), 2u);
  ASSERT_TRUE(state.adapted.count(key));
  ASSERT_TRUE(state.adapted.count("audio_tower.proj1.weight"));
  EXPECT_FALSE(state.active);
  const Array want = (base + tensor::matmul(b1, a1)) + tensor::matmul(b2, a2);
  EXPECT_EQ(state.adapted.at(key).to_vector<float>(), want.to_vector<float>());
  // Creation leaves the backbone alone; swapping on and off returns it bit for bit.
  EXPECT_EQ(m->model->layers[0].selfAttn->qProj->weight.to_vector<float>(), baseValues);
  state.swap(true);
  EXPECT_TRUE(state.active);
  EXPECT_EQ(m->model->layers[0].selfAttn->qProj->weight.to_vector<float>(),
            want.to_vector<float>());
  state.swap(false);
  EXPECT_EQ(m->model->layers[0].selfAttn->qProj->weight.to_vector<float>(), baseValues);
  // A bfloat16 weight gets a bfloat16 adapted weight.
  m->update(std::map<std::string, Array>{{key, tensor::astype(base, tensor::Dtype::BFloat16)}});
  MegaASRLoRAState half(
      m, {{"layers.0.self_attn.q_proj.lora_A", a1}, {"layers.0.self_attn.q_proj.lora_B", b1}});
  EXPECT_EQ(half.adapted.at(key).dtype(), tensor::Dtype::BFloat16);
}

}  // namespace
}  // namespace corvane
