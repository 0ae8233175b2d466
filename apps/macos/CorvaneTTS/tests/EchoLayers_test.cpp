// The Echo layer library and network against the plain-torch reference, and the layers' edge
// cases by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneTTS/Echo/EchoDiT.h"
#include "CorvaneTTS/Echo/EchoLayers.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using testing::echoWant;
using testing::expectClose;
using testing::values;

Array boolOf(const Array& a) {
  return a.astype(Dtype::Bool);
}

float maxAbs(const Array& a) {
  return tensor::max(tensor::abs(a.astype(Dtype::Float32))).item<float>();
}

// The one loaded network of these tests.
EchoDiT& network() {
  static const auto echo = testing::loadEcho("base");
  return *echo->model;
}

TEST(EchoLayers, EveryLayerMatchesTheReference) {
  EchoDiT& dit = network();
  auto& textBlock = dit.textEncoder->blocks[0];
  auto& speakerBlock = dit.speakerEncoder->blocks[0];
  auto& block = dit.blocks[0];
  const Array x32 = echoWant("attn_in");
  const Array mask5 = boolOf(echoWant("mask5"));
  const auto [cos, sin] = echoRotaryTable(16, 5, 10000.0f);
  const Array h = echoWant("hidden"), cond = echoWant("cond");
  const auto [y, gate] = (*block.attentionAdaLN)(h, cond);
  const struct {
    const char* key;
    Array got;
  } cases[] = {
      {"text_states", (*dit.textEncoder)(echoWant("ids2"), boolOf(echoWant("mask2")))},
      {"self_attention", (*textBlock.attention)(x32, mask5, cos, sin)},
      {"self_attention_causal", (*speakerBlock.attention)(x32, std::nullopt, cos, sin)},
      {"encoder_block", textBlock(x32, mask5, cos, sin)},
      {"q_norm", (*textBlock.attention->qNorm)(x32.reshape({2, 5, 2, 16}))},
      {"speaker_states", (*dit.speakerEncoder)(echoWant("speaker_latents"))},
      {"mlp", (*block.mlp)(h)},
      {"adaln_y", y},
      {"adaln_gate", gate},
      {"rotary_cos", cos},
      {"rotary_sin", sin},
      {"rotated", echoApplyRotary(h.reshape({2, 5, 4, 16}), cos, sin)},
      {"rotated_half", echoApplyRotaryToHalfHeads(h.reshape({2, 5, 4, 16}), cos, sin)},
      {"timestep_embedding", echoTimestepEmbedding(echoWant("times"), 16)},
  };
  for (const auto& c : cases) expectClose(c.got, echoWant(c.key), c.key);
}

TEST(EchoLayers, BFloat16InputsKeepTheirTypeWithFloat32Arithmetic) {
  EchoDiT& dit = network();
  const Array h = echoWant("hidden");
  const Array hb = h.astype(Dtype::BFloat16);
  const Array n = (*dit.outNorm)(hb);
  EXPECT_EQ(n.dtype(), Dtype::BFloat16);
  expectClose(n, (*dit.outNorm)(h), "rms", 1e-2);
  const auto [y, gate] = (*dit.blocks[0].attentionAdaLN)(hb, echoWant("cond"));
  EXPECT_EQ(y.dtype(), Dtype::BFloat16);
  expectClose(y, echoWant("adaln_y"), "adaln", 2e-2);
  (void)gate;
}

TEST(EchoLayers, HandComputedServices) {
  // Rotary table (8, 3): inverse frequencies 1, 0.1, 0.01, 0.001; row 0 is cos 1, sin 0.
  const auto [cos, sin] = echoRotaryTable(8, 3, 10000.0f);
  ASSERT_EQ(cos.shape(), (tensor::Shape{3, 4}));
  const auto c = values(cos), s = values(sin);
  const float inv[] = {1.0f, 0.1f, 0.01f, 0.001f};
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(c[p * 4 + i], std::cos(p * inv[i]), 1e-6);
      EXPECT_NEAR(s[p * 4 + i], std::sin(p * inv[i]), 1e-6);
    }
  // An odd width has ceil(dim / 2) columns.
  EXPECT_EQ(echoRotaryTable(5, 2, 10000.0f).first.shape(), (tensor::Shape{2, 3}));

  // Adjacent channels turn together; position 0 is left alone.
  const Array x = Array({1.0f, 2.0f, 3.0f, 4.0f, 1.0f, 2.0f, 3.0f, 4.0f}, {1, 2, 1, 4});
  const auto [c2, s2] = echoRotaryTable(4, 2, 10000.0f);
  const auto r = values(echoApplyRotary(x, c2, s2));
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r[i], i + 1.0f);
  EXPECT_NEAR(r[4], 1 * std::cos(1.0f) - 2 * std::sin(1.0f), 1e-6);
  EXPECT_NEAR(r[5], 1 * std::sin(1.0f) + 2 * std::cos(1.0f), 1e-6);
  EXPECT_NEAR(r[6], 3 * std::cos(0.01f) - 4 * std::sin(0.01f), 1e-6);

  // Timestep 0 is [1, 1, 0, 0]; timestep 1 turns by 1000 and 10.
  const auto e = values(echoTimestepEmbedding(Array({0.0f, 1.0f}), 4));
  const float want[] = {
      1, 1, 0, 0, std::cos(1000.0f), std::cos(10.0f), std::sin(1000.0f), std::sin(10.0f)};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(e[i], want[i], 1e-3) << i;
  EXPECT_THROW(echoTimestepEmbedding(Array({0.0f}), 3), AudioGenerationError);

  // Bias of a [B, T, S] mask: [B, 1, T, S] of 0 and -1e9.
  const Array bias =
      echoMaskBias(Array(std::vector<bool>{true, false, false, true, true, true}, {1, 2, 3}));
  EXPECT_EQ(bias.shape(), (tensor::Shape{1, 1, 2, 3}));
  EXPECT_EQ(bias.dtype(), Dtype::Float32);
  EXPECT_EQ(values(bias), (std::vector<float>{0, -1e9f, -1e9f, 0, 0, 0}));
}

TEST(EchoLayers, NormsAndAdaptiveNormByHand) {
  // Per-head gains: each head's channels normalised on their own.
  EchoRMSNorm norm({2, 2}, 0.0f);
  norm.weight = Array({1.0f, 1.0f, 2.0f, 2.0f}, {2, 2});
  const auto n = values(norm(Array({3.0f, 4.0f, 1.0f, 1.0f}, {1, 1, 2, 2})));
  const float r = std::sqrt(12.5f);
  EXPECT_NEAR(n[0], 3 / r, 1e-6);
  EXPECT_NEAR(n[1], 4 / r, 1e-6);
  EXPECT_NEAR(n[2], 2.0f, 1e-6);
  EXPECT_NEAR(n[3], 2.0f, 1e-6);

  // A zero low-rank path leaves the identity: gate tanh(cg), y = n (1 + cc) + cs.
  EchoLowRankAdaLN ada(2, 1, 0.0f);
  for (auto* l : {ada.shiftDown.get(), ada.scaleDown.get(), ada.gateDown.get(), ada.shiftUp.get(),
                  ada.scaleUp.get(), ada.gateUp.get()}) {
    l->weight = tensor::zeros(l->weight.shape());
    if (l->bias) l->bias = tensor::zeros(l->bias->shape());
  }
  const auto [y, gate] =
      ada(Array({3.0f, 4.0f}, {1, 1, 2}), Array({0.5f, -1.0f, 2.0f, 3.0f, 0.3f, -0.7f}, {1, 1, 6}));
  const float rr = std::sqrt(12.5f);
  const auto yv = values(y), gv = values(gate);
  EXPECT_NEAR(yv[0], 3 / rr * 3 + 0.5f, 1e-5);
  EXPECT_NEAR(yv[1], 4 / rr * 4 - 1.0f, 1e-5);
  EXPECT_NEAR(gv[0], std::tanh(0.3f), 1e-6);
  EXPECT_NEAR(gv[1], std::tanh(-0.7f), 1e-6);
}

TEST(EchoLayers, AttentionMasksAndPatching) {
  EchoSelfAttention attention(8, 2, false, 1e-5f);
  const Array x = tensor::random::normal({2, 3, 8});
  const auto [cos, sin] = echoRotaryTable(4, 3, 10000.0f);
  // A batch row with no visible key still gives finite values.
  const Array none = Array(std::vector<bool>{true, true, false, false, false, false}, {2, 3});
  const Array out = attention(x, none, cos, sin);
  for (float v : values(out)) EXPECT_TRUE(std::isfinite(v));
  // A key mask that hides nothing equals no mask.
  expectClose(attention(x, tensor::ones({2, 3}, Dtype::Bool), cos, sin),
              attention(x, std::nullopt, cos, sin), "all");

  // Causal: the first position sees only itself, whatever follows.
  EchoSelfAttention causal(8, 2, true, 1e-5f);
  Array changed = tensor::slice_update(x, tensor::ones({2, 2, 8}), {0, 1, 0}, {2, 3, 8});
  const Array a = causal(x, std::nullopt, cos, sin), b = causal(changed, std::nullopt, cos, sin);
  expectClose(tensor::slice(a, {0, 0, 0}, {2, 1, 8}), tensor::slice(b, {0, 0, 0}, {2, 1, 8}),
              "causal");

  // Patches: 10 frames of patch 4 give 2; fewer frames than a patch give none.
  EchoSpeakerEncoder encoder(3, 4, 8, 1, 2, 16, 1e-5f);
  EXPECT_EQ(encoder(tensor::random::normal({1, 10, 3})).shape(), (tensor::Shape{1, 2, 8}));
  EXPECT_EQ(encoder(tensor::random::normal({1, 3, 3})).shape(), (tensor::Shape{1, 0, 8}));
  // Frames 8 and 9 are dropped.
  const Array frames = tensor::random::normal({1, 10, 3});
  expectClose(encoder(frames), encoder(tensor::slice(frames, {0, 0, 0}, {1, 8, 3})), "drop");

  // Half-head rotation: H = 5 turns heads 0 and 1; H = 1 turns none.
  const Array h5 = tensor::random::normal({1, 2, 5, 4});
  const auto [c4, s4] = echoRotaryTable(4, 2, 10000.0f);
  const Array turned = echoApplyRotaryToHalfHeads(h5, c4, s4);
  expectClose(tensor::slice(turned, {0, 0, 0, 0}, {1, 2, 2, 4}),
              echoApplyRotary(tensor::slice(h5, {0, 0, 0, 0}, {1, 2, 2, 4}), c4, s4), "turned");
  expectClose(tensor::slice(turned, {0, 0, 2, 0}, {1, 2, 5, 4}),
              tensor::slice(h5, {0, 0, 2, 0}, {1, 2, 5, 4}), "kept");
  const Array h1 = tensor::random::normal({1, 2, 1, 4});
  expectClose(echoApplyRotaryToHalfHeads(h1, c4, s4), h1, "one head");
}

TEST(EchoLayers, ConstructionRefusesUnusableSizes) {
  EXPECT_THROW(EchoSelfAttention(8, 0, false, 1e-5f), AudioGenerationError);
  EXPECT_THROW(EchoSelfAttention(8, 3, false, 1e-5f), AudioGenerationError);
  EXPECT_THROW(EchoSelfAttention(6, 2, false, 1e-5f), AudioGenerationError);  // odd head width
  EXPECT_THROW(EchoSpeakerEncoder(3, 0, 8, 1, 2, 16, 1e-5f), AudioGenerationError);
  EXPECT_THROW(EchoTextEncoder(256, 8, -1, 2, 16, 1e-5f), AudioGenerationError);
}

TEST(EchoDiTNetwork, ContextsAndVelocityMatchTheReference) {
  EchoDiT& dit = network();
  const Array ids = echoWant("ids"), textMask = boolOf(echoWant("text_mask"));
  const Array speaker = tensor::slice(echoWant("speaker_latents"), {0, 0, 0}, {1, 6, 8});
  const auto text = dit.textKeyValues(ids, textMask);
  const auto spk = dit.speakerKeyValues(speaker);
  const auto latent = dit.latentPrefixKeyValues(echoWant("prefix"));
  ASSERT_EQ(text.size(), 2u);
  ASSERT_EQ(latent.size(), 2u);
  for (int l = 0; l < 2; ++l) {
    const std::string n = std::to_string(l);
    expectClose(text[l].first, echoWant("text_kv." + n + ".k"), "text k");
    expectClose(text[l].second, echoWant("text_kv." + n + ".v"), "text v");
    expectClose(spk[l].first, echoWant("speaker_kv." + n + ".k"), "speaker k");
    expectClose(spk[l].second, echoWant("speaker_kv." + n + ".v"), "speaker v");
    expectClose(latent[l].first, echoWant("latent_kv." + n + ".k"), "latent k");
    expectClose(latent[l].second, echoWant("latent_kv." + n + ".v"), "latent v");
  }
  const Array x = echoWant("x_guided");
  const Array x3 = tensor::concatenate({x, x, x}, 0);
  const Array noText = tensor::zeros(textMask.shape(), Dtype::Bool);
  const Array spkMask = tensor::ones({1, 6}, Dtype::Bool),
              noSpk = tensor::zeros({1, 6}, Dtype::Bool);
  const Array tm3 = tensor::concatenate({textMask, noText, textMask}, 0);
  const Array sm3 = tensor::concatenate({spkMask, spkMask, noSpk}, 0);
  const auto text3 = echoConcatenateKeyValues({text, text, text});
  const auto spk3 = echoConcatenateKeyValues({spk, spk, spk});
  const Array t = tensor::full({3}, Array(0.7f));
  expectClose(dit(x3, t, tm3, sm3, text3, spk3), echoWant("velocity_start0"), "start 0");
  expectClose(
      dit(x3, t, tm3, sm3, text3, spk3, 10, echoConcatenateKeyValues({latent, latent, latent})),
      echoWant("velocity_start10"), "start 10");
}

// A small network with patch 4, blockwise or not, its common parameters shared.
std::shared_ptr<EchoDiT> smallNetwork(bool blockwise) {
  return std::make_shared<EchoDiT>(4, 16, 1, 2, 24, 1e-5f, 256, 8, 1, 2, 16, 4, 8, 1, 2, 16, 8, 4,
                                   blockwise);
}

TEST(EchoDiTNetwork, LatentPrefixMaskAndAbsentModules) {
  auto withPrefix = smallNetwork(true);
  auto without = smallNetwork(false);
  // Same weights for every parameter both have.
  tensor::nn::NamedArrays shared;
  for (const auto& [key, value] : withPrefix->parameters())
    if (key.find("atent") == std::string::npos) shared.emplace_back(key, value);
  without->update(shared, tensor::nn::Verify::Strict);

  EXPECT_EQ(withPrefix->speakerKeyValues(tensor::random::normal({1, 10, 4}))[0].first.shape(),
            (tensor::Shape{1, 2, 2, 8}));
  try {
    without->latentPrefixKeyValues(tensor::zeros({1, 0, 4}));
    ADD_FAILURE() << "no error";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
    EXPECT_EQ(e.message(), kEchoLatentPrefixDisabled);
  }
  const auto empty = withPrefix->latentPrefixKeyValues(tensor::zeros({1, 0, 4}));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].first.shape(), (tensor::Shape{1, 0, 2, 8}));

  const Array ids = Array({0, 72, 105}, {1, 3}).astype(Dtype::Int32);
  const Array tm = tensor::ones({1, 3}, Dtype::Bool), sm = tensor::ones({1, 4}, Dtype::Bool);
  const Array spk = tensor::random::normal({1, 4, 4});
  const auto text = withPrefix->textKeyValues(ids, tm);
  const auto speaker = withPrefix->speakerKeyValues(spk);
  const Array x = tensor::random::normal({1, 3, 4});
  const Array t = tensor::full({1}, Array(0.5f));
  const Array base =
      (*without)(x, t, tm, sm, without->textKeyValues(ids, tm), without->speakerKeyValues(spk), 10);
  // No prefix list, or an empty one: the network without prefix modules.
  expectClose((*withPrefix)(x, t, tm, sm, text, speaker, 10), base, "no list");
  expectClose((*withPrefix)(x, t, tm, sm, text, speaker, 10, empty), base, "empty list");

  // Four patches (first frames 0, 4, 8, 12) at start 10: patch 3 is hidden, patch 2 is seen.
  const Array prefix = tensor::random::normal({1, 16, 4});
  const auto kv = withPrefix->latentPrefixKeyValues(prefix);
  const Array ref = (*withPrefix)(x, t, tm, sm, text, speaker, 10, kv);
  auto altered = [&](int patch) {
    auto changed = kv;
    auto& [k, v] = changed[0];
    k = tensor::slice_update(k, tensor::full({1, 1, 2, 8}, Array(5.0f)), {0, patch, 0, 0},
                             {1, patch + 1, 2, 8});
    v = tensor::slice_update(v, tensor::full({1, 1, 2, 8}, Array(5.0f)), {0, patch, 0, 0},
                             {1, patch + 1, 2, 8});
    return (*withPrefix)(x, t, tm, sm, text, speaker, 10, changed);
  };
  expectClose(altered(3), ref, "patch 3 hidden");
  EXPECT_GT(maxAbs(altered(2) - ref), 1e-4f);
  // Start 0 hides every prefix patch.
  const Array at0 = (*withPrefix)(x, t, tm, sm, text, speaker, 0, kv);
  expectClose(
      at0,
      (*without)(x, t, tm, sm, without->textKeyValues(ids, tm), without->speakerKeyValues(spk), 0),
      "start 0");
}

}  // namespace
}  // namespace corvane
