// The Irodori networks against the plain-torch reference: ModernBERT, the condition encoders, the
// duration predictor and its features, the context lists and the DiT forward for every routing;
// and their refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "CorvaneTTS/tests/IrodoriTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using testing::expectClose;
using testing::irodoriEncodedConditions;
using testing::irodoriGenerationMessage;
using testing::irodoriNetwork;
using testing::irodoriWant;
using testing::irodoriWantMask;

// bfloat16 weights against the same network over the rounded weights: activations in
// bfloat16 round too.
double irodoriTolerance(const std::string& variant) {
  return variant == "bfloat16" ? 2e-2 : 1e-4;
}

TEST(IrodoriNetworks, MatchTheReferenceForEveryRouting) {
  for (const char* v :
       {"speaker", "caption", "both", "meanflow", "pretrained", "rope", "bfloat16"}) {
    SCOPED_TRACE(v);
    auto dit = irodoriNetwork(v);
    const double tol = irodoriTolerance(v);
    // The checkpoint's dtype is kept, not widened on loading.
    EXPECT_EQ(dit->inProj->weight.dtype(), tol > 1e-4 ? Dtype::BFloat16 : Dtype::Float32);
    const auto s = irodoriEncodedConditions(*dit, v);
    expectClose(s.textState, irodoriWant(v, "text_state"), "text state", tol);
    if (s.speakerState) {
      expectClose(*s.speakerState, irodoriWant(v, "speaker_state"), "speaker state", tol);
      EXPECT_EQ(s.speakerMask->astype(Dtype::Int32).to_vector<int>(),
                irodoriWant(v, "speaker_mask").astype(Dtype::Int32).to_vector<int>());
    }
    if (s.captionState)
      expectClose(*s.captionState, irodoriWant(v, "caption_state"), "caption state", tol);
    const Array x = irodoriWant(v, "x"), t = irodoriWant(v, "t");
    const Array textMask = irodoriWantMask(v, "text_mask");
    const std::optional<Array> delta =
        dit->deltaCondModule ? std::optional<Array>(irodoriWant(v, "delta")) : std::nullopt;
    const std::optional<Array> captionMask =
        s.captionState ? std::optional<Array>(irodoriWantMask(v, "caption_mask")) : std::nullopt;

    if (dit->cfg.useSpeakerConditionResolved()) {
      const Array out =
          (*dit)(x, t, s.textState, textMask, s.speakerState, s.speakerMask, std::nullopt,
                 std::nullopt, 0, s.captionState, captionMask, std::nullopt, delta);
      EXPECT_EQ(out.dtype(), Dtype::Float32);
      expectClose(out, irodoriWant(v, "forward"), "forward", tol);
      expectClose((*dit)(x, t, s.textState, textMask, s.speakerState, s.speakerMask, std::nullopt,
                         std::nullopt, 3, s.captionState, captionMask, std::nullopt, delta),
                  irodoriWant(v, "forward_offset"), "forward at offset 3", tol);
      // Context lists built once give the same step.
      const auto kv = dit->contextKeyValues(s.textState, s.speakerState, s.captionState);
      expectClose(kv.text[1].first, irodoriWant(v, "text_keys_1"), "text keys of block 1", tol);
      expectClose((*dit)(x, t, s.textState, textMask, s.speakerState, s.speakerMask, kv.text,
                         kv.speaker, 0, s.captionState, captionMask, kv.caption, delta),
                  irodoriWant(v, "forward"), "forward from context lists", tol);
    } else {
      const Array ref = irodoriWant(v, "forward");
      expectClose((*dit)(x, t, s.textState, textMask, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, 0, s.captionState, captionMask),
                  ref, "caption slot", tol);
      // A caption-only model reads the speaker slots as its caption.
      expectClose((*dit)(x, t, s.textState, textMask, s.captionState, captionMask), ref,
                  "speaker slot", tol);
      const auto kv = dit->contextKeyValues(s.textState, std::nullopt, s.captionState);
      EXPECT_FALSE(kv.speaker);
      expectClose(
          (*dit)(x, t, s.textState, textMask, s.captionState, captionMask, kv.text, kv.caption),
          ref, "caption list in the speaker slot", tol);
    }
  }
}

TEST(IrodoriNetworks, ModernBertStates) {
  auto dit = irodoriNetwork("pretrained");
  auto& bert = *dit->pretrainedTextBackbone->backbone;
  EXPECT_FALSE(bert.layers[0].attnNorm);
  EXPECT_TRUE(bert.layers[1].attnNorm);
  const Array ids = irodoriWant("pretrained", "text_ids");
  expectClose(bert(ids, irodoriWantMask("pretrained", "text_mask")),
              irodoriWant("pretrained", "bert"), "masked");
  expectClose(bert(ids, std::nullopt), irodoriWant("pretrained", "bert_unmasked"), "unmasked");
  const auto [global, local] = bert.attentionMasks(std::nullopt, 5, Dtype::Float32);
  EXPECT_FALSE(global);
  // Window 4: |i - j| <= 2.
  const auto row = tensor::slice(local, {0, 0, 0, 0}, {1, 1, 1, 5}).to_vector<float>();
  EXPECT_EQ(row[2], 0.0f);
  EXPECT_EQ(row[3], -3.4028235e38f);
  EXPECT_EQ(
      additiveAttentionMask(Array(false), Dtype::BFloat16).astype(Dtype::Float32).item<float>(),
      -3.3895314e38f);
  EXPECT_EQ(
      additiveAttentionMask(Array(false), Dtype::Float16).astype(Dtype::Float32).item<float>(),
      -65504.0f);
}

TEST(IrodoriNetworks, EncoderMaskedPositionsAreZero) {
  for (const char* v : {"speaker", "pretrained"}) {
    auto dit = irodoriNetwork(v);
    const Array state = irodoriEncodedConditions(*dit, v).textState;
    // Row 1 has four valid tokens of six.
    const Array tail = tensor::slice(state, {1, 4, 0}, {2, 6, state.shape(2)});
    EXPECT_EQ(tensor::max(tensor::abs(tail)).item<float>(), 0.0f) << v;
  }
}

TEST(IrodoriNetworks, DurationPredictor) {
  for (const char* v : {"speaker", "both", "bfloat16"}) {
    SCOPED_TRACE(v);
    const double tol = irodoriTolerance(v);
    auto dit = irodoriNetwork(v);
    const auto s = irodoriEncodedConditions(*dit, v);
    const Array hasSpeaker(std::vector<bool>{true, false}, {2});
    const Array hasCaption(std::vector<bool>{false, true}, {2});
    const std::optional<Array> captionMask =
        s.captionState ? std::optional<Array>(irodoriWantMask(v, "caption_mask")) : std::nullopt;
    const auto run = [&](const Array& mask) {
      return (*dit->durationPredictor)(
          s.textState, mask, irodoriWant(v, "aux"), s.speakerState, hasSpeaker, s.captionState,
          captionMask, s.captionState ? std::optional<Array>(hasCaption) : std::nullopt);
    };
    expectClose(run(irodoriWantMask(v, "text_mask")), irodoriWant(v, "duration"), "duration", tol);
    // Row 1 without valid tokens still counts its first token.
    const Array empty(std::vector<bool>{true, true, true, true, true, true, false, false, false,
                                        false, false, false},
                      {2, 6});
    expectClose(run(empty), irodoriWant(v, "duration_empty_row"), "empty row", tol);
  }
}

TEST(IrodoriNetworks, DurationFeatures) {
  const float l512 = std::log1p(512.0f), l8 = std::log1p(8.0f), l16 = std::log1p(16.0f);
  const Array f = irodoriDurationFeatures(
      {"abc", std::string(600, 'a'), std::string(20, ','), "こんにちは。漢字！？…ー"},
      {3, 5, 0, 12}, 10, {false, true, false, true});
  ASSERT_EQ(f.shape(), (tensor::Shape{4, 14}));
  const auto v = f.to_vector<float>();
  const std::vector<float> abc{0.3f, std::log1p(3.0f) / l512, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  for (int i = 0; i < 14; ++i) EXPECT_FLOAT_EQ(v[i], abc[i]) << i;
  EXPECT_FLOAT_EQ(v[14 + 1], 1.0f);
  EXPECT_FLOAT_EQ(v[14 + 13], 1.0f);
  EXPECT_FLOAT_EQ(v[28 + 4], 1.0f);
  // 11 scalars: 5 kana (こんにちは) + ー, 2 kanji, one each of 。！？….
  const float* j = &v[42];
  EXPECT_FLOAT_EQ(j[0], 1.0f);
  EXPECT_FLOAT_EQ(j[3], std::log1p(1.0f) / l8);
  EXPECT_FLOAT_EQ(j[4], 0.0f);
  EXPECT_FLOAT_EQ(j[5], std::log1p(1.0f) / l8);
  EXPECT_FLOAT_EQ(j[6], std::log1p(1.0f) / l8);
  EXPECT_FLOAT_EQ(j[7], std::log1p(1.0f) / l8);
  EXPECT_FLOAT_EQ(j[8], std::log1p(1.0f) / l8);
  EXPECT_FLOAT_EQ(j[10], 6.0f / 12.0f);
  EXPECT_FLOAT_EQ(j[11], 2.0f / 12.0f);
  (void)l16;
  EXPECT_THROW(irodoriDurationFeatures({"a"}, {1, 2}, 4, {false}), IrodoriTTSError);

  const struct {
    const char* text;
    int count;
  } emoji[] = {{"", 0},
               {"\U0001F62E\u200D\U0001F4A8", 1},
               {"\U0001F62E\U0001F62E", 2},
               {"a\u23F1\uFE0Fb\u23F1", 1},
               {"\U0001F4D6\U0001F4D6x\U0001F606", 3},
               {"\U0001F600", 0}};
  for (const auto& e : emoji) EXPECT_EQ(countListedEmoji(e.text), e.count) << e.text;
}

TEST(IrodoriNetworks, PatchLatentSequence) {
  const Array x = tensor::arange(0.0, 20.0, 1.0, Dtype::Float32).reshape({1, 10, 2});
  const Array mask(std::vector<bool>{true, true, true, true, true, false, true, true, true, true},
                   {1, 10});
  const auto [patched, valid] = patchLatentSequence(x, mask, 4);
  EXPECT_EQ(patched.shape(), (tensor::Shape{1, 2, 8}));
  EXPECT_EQ(tensor::slice(patched, {0, 1, 0}, {1, 2, 1}).item<float>(), 8.0f);
  EXPECT_EQ(valid.to_vector<bool>(), (std::vector<bool>{true, false}));
  const auto [same, sameMask] = patchLatentSequence(x, mask, 1);
  EXPECT_EQ(same.shape(), x.shape());
}

TEST(IrodoriNetworks, ConstructionAndForwardRefusals) {
  IrodoriDiTConfig small;
  small.modelDim = 16;
  small.numHeads = 2;
  small.numLayers = 1;
  small.textDim = 8;
  small.textHeads = 2;
  small.textLayers = 1;
  small.textVocabSize = 10;
  small.speakerDim = 8;
  small.speakerHeads = 2;
  small.speakerLayers = 1;
  small.timestepEmbedDim = 4;
  small.adalnRank = 2;
  small.latentDim = 2;
  small.durationHiddenDim = 4;
  small.durationLayers = 1;
  const auto with = [&](auto change) {
    IrodoriDiTConfig c = small;
    change(c);
    return irodoriGenerationMessage([&] { IrodoriDiT dit(c); });
  };
  EXPECT_EQ(with([](auto&) {}), "(no error)");
  EXPECT_EQ(with([](auto& c) { c.flowParameterization = "flow"; }),
            "flow_parameterization must be 'rf_velocity' or 'meanflow', got flow");
  EXPECT_EQ(with([](auto& c) { c.textEncoderType = "Pretrained"; }),
            "text_encoder_type='pretrained' requires text_encoder_config in the model config");
  EXPECT_EQ(with([](auto& c) {
              c.useCaptionCondition = true;
              c.useSpeakerCondition = false;
              c.textEncoderType = "pretrained";
              c.textEncoderConfig = IrodoriModernBertConfig();
              c.textEncoderConfig->hiddenSize = 8;
              c.textEncoderConfig->numAttentionHeads = 2;
              c.textEncoderConfig->intermediateSize = 8;
              c.textEncoderConfig->numHiddenLayers = 1;
              c.textEncoderConfig->vocabSize = 10;
              c.captionTokenizerRepo = "other/repo";
            }),
            "A shared pretrained text/caption encoder requires identical tokenizer repositories: "
            "text=llm-jp/llm-jp-3-150m, caption=other/repo");
  const auto bert = [](auto& c) {
    c.textEncoderType = "pretrained";
    c.textEncoderConfig = IrodoriModernBertConfig();
    c.textEncoderConfig->hiddenSize = 8;
    c.textEncoderConfig->numAttentionHeads = 2;
    c.textEncoderConfig->intermediateSize = 8;
    c.textEncoderConfig->numHiddenLayers = 1;
    c.textEncoderConfig->vocabSize = 10;
  };
  EXPECT_EQ(with([&](auto& c) {
              bert(c);
              c.textEncoderConfig->modelType = " T5Gemma2 ";
            }),
            "Irodori-TTS v4-Large (T5Gemma2 text encoder) is not supported");
  EXPECT_EQ(with([&](auto& c) {
              bert(c);
              c.textEncoderConfig->hiddenActivation = "relu";
            }),
            "Unsupported ModernBERT hidden_activation=relu");
  EXPECT_EQ(with([&](auto& c) {
              bert(c);
              c.textEncoderConfig->hiddenActivation = "GELU";
            }),
            "(no error)");
  EXPECT_EQ(with([&](auto& c) {
              bert(c);
              c.pretrainedProjectorType = "mlp";
            }),
            "pretrained projector type must be 'linear' or 'residual_mlp', got mlp");
  EXPECT_EQ(with([](auto& c) {
              c.useDurationPredictor = true;
              c.durationArchitecture = "TOKEN_SUM_ADARN_ZERO_NO_AUX";
            }),
            "Unsupported duration architecture: TOKEN_SUM_ADARN_ZERO_NO_AUX. Only token-sum "
            "architectures are ported.");
  EXPECT_EQ(with([](auto& c) {
              c.useCaptionCondition = false;
              c.useSpeakerCondition = false;
            }),
            "At least one of speakerCtxDim or captionCtxDim must be set");
  EXPECT_EQ(with([](auto& c) { c.numHeads = 3; }),
            "Invalid Irodori configuration value: dit.num_heads");

  IrodoriDiT caption([&] {
    IrodoriDiTConfig c = small;
    c.useCaptionCondition = true;
    return c;
  }());
  EXPECT_FALSE(caption.speakerEncoder);
  EXPECT_TRUE(caption.captionEncoder);
  IrodoriDiT speaker(small);
  EXPECT_TRUE(speaker.speakerEncoder);
  EXPECT_FALSE(speaker.captionEncoder);
  EXPECT_FALSE(speaker.deltaCondModule);
  IrodoriDiT meanflow([&] {
    IrodoriDiTConfig c = small;
    c.flowParameterization = " MeanFlow ";
    return c;
  }());
  EXPECT_TRUE(meanflow.deltaCondModule);

  const Array x = tensor::zeros({1, 3, 2}), t = tensor::zeros({1});
  const Array text = tensor::zeros({1, 2, 8});
  const Array mask = tensor::ones({1, 2}, Dtype::Bool);
  EXPECT_EQ(irodoriGenerationMessage([&] { (void)meanflow(x, t, text, mask); }),
            "deltaT is required for a MeanFlow forward pass.");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)speaker(x, t, text, mask, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, t);
            }),
            "deltaT was provided to an RF velocity model.");
  EXPECT_EQ(
      irodoriGenerationMessage([&] { (void)speaker.blocks[0].attention->captionKeyValues(text); }),
      "Caption condition modules are missing");
  EXPECT_EQ(
      irodoriGenerationMessage([&] { (void)caption.blocks[0].attention->speakerKeyValues(text); }),
      "Speaker condition modules are missing");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)speaker(x, t, text, mask, std::nullopt, std::nullopt, IrodoriContextKV{});
            }),
            "The text context list has fewer entries than the blocks");
  // A speaker state without its mask adds no keys.
  const Array spk = tensor::ones({1, 4, 8});
  const Array plain = speaker(x, t, text, mask);
  expectClose(speaker(x, t, text, mask, spk, std::nullopt), plain, "speaker without mask", 0);
}

TEST(IrodoriNetworks, DurationRefusals) {
  IrodoriDurationPredictor single(4, 14, 4, 1, "token_sum_adarn_zero_no_aux", 3, std::nullopt,
                                  1e-5f);
  IrodoriDurationPredictor dual(4, 14, 4, 1, "token_sum_dual_adarn_zero_no_aux", 3, 2, 1e-5f);
  IrodoriDurationPredictor none(4, 14, 4, 1, "token_sum_adarn_zero_no_aux", std::nullopt,
                                std::nullopt, 1e-5f);
  const Array text = tensor::ones({2, 3, 4}), mask = tensor::ones({2, 3}, Dtype::Bool);
  const Array aux = tensor::zeros({2, 14}), has = tensor::ones({2}, Dtype::Bool);
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)single(tensor::ones({2, 3, 5}), mask, aux, std::nullopt, has, std::nullopt,
                           std::nullopt, std::nullopt);
            }),
            "textState must have shape (B, S, 4), got [2, 3, 5]");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)single(text, mask, tensor::zeros({2, 13}), std::nullopt, has, std::nullopt,
                           std::nullopt, std::nullopt);
            }),
            "auxFeatures must have shape (B, 14), got [2, 13]");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)single(text, tensor::ones({2, 2}), aux, std::nullopt, has, std::nullopt,
                           std::nullopt, std::nullopt);
            }),
            "mask must have shape (B, S) matching x, got x=[2, 3, 4] mask=[2, 2]");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)single(tensor::ones({2, 0, 4}), tensor::ones({2, 0}), aux, std::nullopt, has,
                           std::nullopt, std::nullopt, std::nullopt);
            }),
            "Cannot attention-pool an empty sequence.");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)none(text, mask, aux, std::nullopt, has, std::nullopt, std::nullopt,
                         std::nullopt);
            }),
            "Token-sum duration architecture requires speaker modules.");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)single(text, mask, aux, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt);
            }),
            "hasSpeaker is required for speaker-conditioned duration prediction.");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)dual(text, mask, aux, std::nullopt, has, std::nullopt, std::nullopt,
                         std::nullopt);
            }),
            "hasCaption is required for dual duration prediction.");
  EXPECT_EQ(irodoriGenerationMessage(
                [&] { (void)none.speakerCondition(2, Dtype::Float32, std::nullopt, has); }),
            "Duration speaker modules are missing.");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)single.tokenBlocks[0](tensor::ones({2, 3, 4}), std::nullopt, std::nullopt);
            }),
            "cond is required for AdaRN-Zero duration blocks.");
  EXPECT_EQ(
      irodoriGenerationMessage([&] {
        (void)dual.tokenBlocks[0](tensor::ones({2, 3, 4}), tensor::ones({2, 3}), std::nullopt);
      }),
      "captionCond is required for caption AdaRN-Zero blocks.");
  // A zero caption mask pools to zeros, not to a division by zero.
  const Array out = dual(text, mask, aux, tensor::ones({2, 1, 3}), has, tensor::ones({2, 2, 2}),
                         tensor::zeros({2, 2}, Dtype::Bool), has);
  EXPECT_TRUE(std::isfinite(tensor::sum(out).item<float>()));
  // hasSpeaker false takes the null speaker even with a state.
  single.nullSpeaker = Array(std::vector<float>{1, 2, 3}, {3});
  const Array state = tensor::full({2, 2, 3}, Array(7.0f));
  const Array cond =
      single.speakerCondition(2, Dtype::Float32, state, Array(std::vector<bool>{true, false}, {2}));
  EXPECT_EQ(cond.to_vector<float>(), (std::vector<float>{7, 7, 7, 1, 2, 3}));
}

TEST(IrodoriNetworks, ProjectorWidths) {
  const struct {
    const char* type;
    float ratio;
    int out;
    int hidden;
  } cases[] = {{" Residual_MLP", 0.1f, 4, 1},
               {"residual_mlp", 0.4f, 1, 1},
               {"residual_mlp", 1.5f, 3, 5},
               {"residual_mlp", 0.0f, 4, 1}};
  for (const auto& c : cases) {
    IrodoriPretrainedConditionProjector p(6, c.out, c.type, c.ratio, 1e-5f);
    ASSERT_TRUE(p.isResidualMLP);
    EXPECT_EQ(p.residualUp->weight.shape(0), c.hidden) << c.type << c.ratio;
  }
  IrodoriPretrainedConditionProjector linear(6, 4, "LINEAR", 2, 1e-5f);
  EXPECT_FALSE(linear.residualUp);
}

}  // namespace
}  // namespace corvane
