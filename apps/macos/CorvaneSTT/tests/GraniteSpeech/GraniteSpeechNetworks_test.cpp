// Granite Speech's encoder, projector and language model against the torch reference of
// tests/data/make_granite_speech_fixtures.py, loaded from the published checkpoint layout.

#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechEncoder.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechLanguageModel.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechProjector.h"
#include "CorvaneSTT/tests/GraniteSpeech/GraniteSpeechFixtures.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Random.h"

namespace corvane {
namespace {

using granite_testing::config;
using granite_testing::expected;
using granite_testing::maxAbsDiff;
using granite_testing::relativeDiff;
using granite_testing::weights;
using tensor::Array;
using tensor::Shape;

// Reference in float64, ours in float32: the differences seen are near 5e-7.
constexpr double kTolerance = 1e-5;

std::shared_ptr<GraniteSpeechCTCEncoder> encoder(const std::string& folder) {
  auto e = std::make_shared<GraniteSpeechCTCEncoder>(config(folder).encoderConfig);
  applyWeightsStrictly(*e, weights(folder, "encoder."));
  return e;
}

std::shared_ptr<GraniteSpeechEncoderProjector> projector(const std::string& folder) {
  auto p = std::make_shared<GraniteSpeechEncoderProjector>(config(folder));
  applyWeightsStrictly(*p, weights(folder, "projector."));
  return p;
}

std::shared_ptr<GraniteSpeechLanguageModel> languageModel(const GraniteSpeechTextConfig& text) {
  auto m = std::make_shared<GraniteSpeechLanguageModel>(text, PreserveDType::No);
  applyWeightsStrictly(*m, weights("model", "language_model."));
  return m;
}

Array rows(const Array& a, int from, int to) {
  return tensor::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

TEST(GraniteSpeechNetworks, EncoderAndProjectorMatchTheReference) {
  const auto e = encoder("model");
  const auto p = projector("model");
  const auto json = granite_testing::expectedJSON();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array features = expected("features_" + name);
    const Array encoded = (*e)(features);
    EXPECT_EQ(encoded.shape(), (Shape{1, features.shape(1), 64}));
    EXPECT_LT(relativeDiff(encoded, expected("encoder_" + name)), kTolerance);
    // The projector reads the reference's encoder output, so each network is checked alone.
    const Array projected = (*p)(expected("encoder_" + name));
    EXPECT_EQ(projected.shape(1), json["audio_tokens_" + name].get<int>());
    EXPECT_LT(relativeDiff(projected, expected("projector_" + name)), kTolerance);
  }
  // 75 stacked frames: nine full blocks of 8 and a padded one; 5 windows of 15, 3 queries each.
  EXPECT_EQ(expected("features_short").shape(1), 75);
  EXPECT_EQ(json["audio_tokens_short"], 15);
}

TEST(GraniteSpeechNetworks, PlusEncoderConcatenatesTheInputProjectionAndBlockOne) {
  const auto e = encoder("plus");
  const Array encoded = (*e)(expected("features_short"));
  EXPECT_EQ(encoded.shape(), (Shape{1, 75, 192}));
  EXPECT_LT(relativeDiff(encoded, expected("plus_encoder_short")), kTolerance);
  EXPECT_LT(relativeDiff((*projector("plus"))(expected("plus_encoder_short")),
                         expected("plus_projector_short")),
            kTolerance);
  // The first third is the input projection itself.
  EXPECT_LT(maxAbsDiff(tensor::slice(encoded, {0, 0, 0}, {1, 75, 64}),
                       e->inputLinear(expected("features_short"))),
            1e-6);
}

TEST(GraniteSpeechNetworks, BlockUnderBothFlagValues) {
  const GraniteSpeechEncoderConfig c = config("model").encoderConfig;
  const Array dists = graniteSpeechAttentionDistances(8, 16);
  for (int T : {21, 5}) {
    SCOPED_TRACE(T);
    const Array x = expected("block_input_" + std::to_string(T));
    Array out[2];
    for (const auto flag : {NonAutoregressive::No, NonAutoregressive::Yes}) {
      GraniteSpeechConformerBlock block(c, flag);
      applyWeightsStrictly(block, weights("model", "encoder.layers.0."));
      const bool nar = flag == NonAutoregressive::Yes;
      out[nar] = block(x, dists);
      EXPECT_LT(
          relativeDiff(out[nar], expected((nar ? "block_nar_" : "block_ar_") + std::to_string(T))),
          kTolerance);
    }
    // The padded rows take part in the last block's softmax only with the flag set.
    EXPECT_GT(maxAbsDiff(out[0], out[1]), 1e-3);
  }
}

TEST(GraniteSpeechNetworks, PositionScoresInPiecesEqualOneBroadcast) {
  // Rows of 64 keys with 4 heads of 64: all 17 blocks three query rows at a time. Rows of 8 keys
  // with 4 heads of 512: one row of 64 blocks at a time, the last piece 16 blocks.
  for (auto [blocks, c, d] : {std::tuple{17, 64, 64}, {80, 8, 512}}) {
    SCOPED_TRACE(blocks);
    GraniteSpeechEncoderConfig config;
    config.numHeads = 4;
    config.dimHead = d;
    config.contextSize = c;
    config.maxPosEmb = c;
    config.hiddenDim = 8;
    const GraniteSpeechConformerAttention attention(config, NonAutoregressive::No);
    const auto key = tensor::random::split(tensor::random::key(7), 2);
    const Array q =
        tensor::random::normal({1, blocks, 4, c, d}, tensor::Dtype::Float32, 0, 1, key[0]);
    const Array E = tensor::random::normal({c, c, d}, tensor::Dtype::Float32, 0, 1, key[1]);
    const Array whole = tensor::sum(tensor::expand_dims(q, 4) * E, -1) * Array(attention.scale);
    EXPECT_EQ(maxAbsDiff(attention.positionScores(q, E), whole), 0.0);
  }
}

TEST(GraniteSpeechNetworks, LongInputsAttendInGroupsOfBlocks) {
  // Blocks of 32 frames with 16 heads are attended 256 at a time: 258 blocks (the last with one
  // real frame) run as two groups, and must equal the same frames attended in two separate calls.
  GraniteSpeechEncoderConfig c;
  c.hiddenDim = 8;
  c.numHeads = 16;
  c.dimHead = 2;
  c.contextSize = 32;
  c.maxPosEmb = 32;
  const Array dists = graniteSpeechAttentionDistances(32, 32);
  const int T = 257 * 32 + 1, split = 256 * 32;
  const Array x =
      tensor::random::normal({1, T, 8}, tensor::Dtype::Float32, 0, 1, tensor::random::key(8));
  for (const auto flag : {NonAutoregressive::No, NonAutoregressive::Yes}) {
    GraniteSpeechConformerAttention attention(c, flag);
    const Array whole = attention(x, dists);
    const Array pieces =
        tensor::concatenate({attention(tensor::slice(x, {0, 0, 0}, {1, split, 8}), dists),
                             attention(tensor::slice(x, {0, split, 0}, {1, T, 8}), dists)},
                            1);
    EXPECT_LT(relativeDiff(whole, pieces), 1e-5);
  }
}

TEST(GraniteSpeechNetworks, BothPositionScoreFormsAgreeOverManyBlocks) {
  // Whole blocks need no mask, so both flag values must agree, the broadcast form in pieces.
  GraniteSpeechEncoderConfig c;
  c.hiddenDim = 32;
  c.numHeads = 4;
  c.dimHead = 64;
  c.contextSize = 64;
  c.maxPosEmb = 64;
  GraniteSpeechConformerAttention ar(c, NonAutoregressive::No);
  GraniteSpeechConformerAttention nar(c, NonAutoregressive::Yes);
  nar.update(ar.parameters());
  const Array dists = graniteSpeechAttentionDistances(64, 64);
  const Array x = tensor::random::normal({1, 17 * 64, 32}, tensor::Dtype::Float32, 0, 1,
                                         tensor::random::key(5));
  EXPECT_LT(relativeDiff(ar(x, dists), nar(x, dists)), 1e-5);
  // One frame more opens an eighteenth, padded block, which only the flag leaves unmasked.
  const Array longer = tensor::random::normal({1, 17 * 64 + 1, 32}, tensor::Dtype::Float32, 0, 1,
                                              tensor::random::key(6));
  EXPECT_GT(relativeDiff(ar(longer, dists), nar(longer, dists)), 1e-3);
}

TEST(GraniteSpeechNetworks, FlagSetAndPreservedDTypeKeepBfloat16) {
  const GraniteSpeechEncoderConfig c = config("model").encoderConfig;
  const Array dists = graniteSpeechAttentionDistances(8, 16);
  const Array x = expected("block_input_21");
  const Array xb = tensor::astype(x, tensor::Dtype::BFloat16);
  GraniteSpeechConformerBlock nar(c, NonAutoregressive::Yes);
  applyWeightsStrictly(nar, weights("model", "encoder.layers.0."));
  // Float32 weights over bfloat16 input: every module casts back to its input's dtype.
  const Array y = nar(xb, dists);
  EXPECT_EQ(y.dtype(), tensor::Dtype::BFloat16);
  EXPECT_LT(relativeDiff(y, expected("block_nar_21")), 3e-2);
  EXPECT_EQ(nar.ff1(xb).dtype(), tensor::Dtype::BFloat16);
  EXPECT_EQ(nar.conv(xb).dtype(), tensor::Dtype::BFloat16);
  EXPECT_EQ(nar.attn(xb, dists).dtype(), tensor::Dtype::BFloat16);
  // Without the flag the float32 parameters promote the result.
  GraniteSpeechConformerBlock ar(c, NonAutoregressive::No);
  applyWeightsStrictly(ar, weights("model", "encoder.layers.0."));
  EXPECT_EQ(ar(xb, dists).dtype(), tensor::Dtype::Float32);

  const GraniteSpeechTextConfig text = config("model").textConfig;
  auto lmWeights = weights("model", "language_model.model.layers.0.");
  const Array h =
      tensor::astype(tensor::slice(expected("lm_prefix_embeddings"), {0, 0, 0}, {1, 4, 64}),
                     tensor::Dtype::BFloat16);
  for (const auto& [flag, dtype] : {std::pair{PreserveDType::Yes, tensor::Dtype::BFloat16},
                                   std::pair{PreserveDType::No, tensor::Dtype::Float32}}) {
    GraniteSpeechLMBlock block(text, flag);
    applyWeightsStrictly(block, lmWeights);
    EXPECT_EQ(block(h, AttentionMaskMode::none(), nullptr).dtype(), dtype);
  }
}

TEST(GraniteSpeechNetworks, EvenKernelConvolutionModule) {
  GraniteSpeechEncoderConfig c = config("model").encoderConfig;
  c.convKernelSize = 4;
  GraniteSpeechConformerConvModule module(c, NonAutoregressive::No);
  std::map<std::string, Array> w;
  for (const char* key :
       {"norm.weight", "norm.bias", "up_conv.weight", "up_conv.bias", "depth_conv.conv.weight",
        "batch_norm.weight", "batch_norm.bias", "batch_norm.running_mean", "batch_norm.running_var",
        "down_conv.weight", "down_conv.bias"})
    w.emplace(key, expected(std::string("weights.kernel4.") + key));
  applyWeightsStrictly(module, sanitizeGraniteSpeechWeights(w));
  EXPECT_EQ(module.depthConv->paddingLeft, 2);
  EXPECT_EQ(module.depthConv->paddingRight, 1);
  const Array y = module(expected("kernel4_input"));
  EXPECT_EQ(y.shape(), (Shape{1, 13, 64}));
  EXPECT_LT(relativeDiff(y, expected("kernel4_output")), kTolerance);
}

TEST(GraniteSpeechNetworks, DistanceTablePaddingAndSelfConditioningDepth) {
  const Array d = graniteSpeechAttentionDistances(8, 16);
  EXPECT_EQ(d.dtype(), tensor::Dtype::Int32);
  EXPECT_EQ(d.shape(), (Shape{8, 8}));
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(d.data<int32_t>()[i * 8 + j], i - j + 16);
  for (auto [k, left, right] : {std::tuple{15, 7, 7}, {4, 2, 1}, {5, 2, 2}, {1, 0, 0}, {2, 1, 0}}) {
    const GraniteSpeechDepthWiseConv1d conv(8, k);
    EXPECT_EQ(conv.paddingLeft, left) << k;
    EXPECT_EQ(conv.paddingRight, right) << k;
  }
  // One block never self-conditions (1 / 2 is never reached): the output is the block's.
  GraniteSpeechEncoderConfig c = config("model").encoderConfig;
  c.numLayers = 1;
  GraniteSpeechCTCEncoder single(c);
  auto w = weights("model", "encoder.");
  std::map<std::string, Array> first;
  for (const auto& [key, value] : w)
    if (key.rfind("layers.1.", 0) != 0) first.emplace(key, value);
  applyWeightsStrictly(single, first);
  const Array f = tensor::slice(expected("features_short"), {0, 0, 0}, {1, 12, 160});
  EXPECT_LT(maxAbsDiff(single(f), single.layers[0](single.inputLinear(f), single.attentionDists)),
            1e-6);
}

TEST(GraniteSpeechNetworks, LanguageModelPrefillAndCachedStepsEqualOneCausalPass) {
  const GraniteSpeechTextConfig plain = config("model").textConfig;
  const GraniteSpeechTextConfig yarn =
      GraniteSpeechTextConfig::decode(granite_testing::expectedJSON()["yarn_text_config"]);
  ASSERT_TRUE(yarn.ropeScaling);
  for (const auto& [text, reference] :
       {std::pair{plain, "lm_logits"}, std::pair{yarn, "lm_yarn_logits"}}) {
    SCOPED_TRACE(reference);
    const auto m = languageModel(text);
    const Array want = expected(reference);
    const Array prefix = expected("lm_prefix_embeddings");
    const Array steps = expected("lm_step_ids");
    const int P = prefix.shape(1);
    KVCacheList caches;
    for (int n : m->kvHeads()) {
      EXPECT_EQ(n, 2);
      caches.push_back(std::make_shared<KVCacheSimple>());
    }
    EXPECT_EQ(caches.size(), 2u);
    const Array prefill = m->logits((*m->model)(std::nullopt, &caches, prefix));
    EXPECT_LT(relativeDiff(prefill, rows(want, 0, P)), kTolerance);
    for (int s = 0; s < steps.shape(0); ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(caches[0]->offset(), P + s);
      const Array id = tensor::reshape(tensor::slice(steps, {s}, {s + 1}), {1, 1});
      const Array step = m->logits((*m->model)(id, &caches, std::nullopt));
      EXPECT_EQ(step.shape(), (Shape{1, 1, 300}));
      EXPECT_LT(relativeDiff(step, rows(want, P + s, P + s + 1)), kTolerance);
    }
  }
  // The two rotations disagree, so the YaRN case is not the plain one in disguise.
  EXPECT_GT(relativeDiff(expected("lm_yarn_logits"), expected("lm_logits")), 1e-3);
}

TEST(GraniteSpeechNetworks, QuantizedLanguageModelMatchesItsDequantizedReference) {
  const GraniteSpeechModelConfig c = config("model_q4");
  ASSERT_TRUE(c.perLayerQuantization);
  const auto w = weights("model_q4", "language_model.");
  auto m = std::make_shared<GraniteSpeechLanguageModel>(c.textConfig, PreserveDType::No);
  // A layer is quantized when the checkpoint holds its scales, with its per-layer settings.
  std::vector<std::string> quantized;
  tensor::nn::quantize(
      *m,
      [&](const std::string& path,
          const tensor::nn::Module&) -> std::optional<tensor::nn::QuantizationSpec> {
        if (!w.count(path + ".scales")) return std::nullopt;
        const auto q = c.perLayerQuantization->quantizationFor("language_model." + path);
        if (!q) return std::nullopt;
        quantized.push_back(path);
        return tensor::nn::QuantizationSpec{q->groupSize, q->bits, "affine"};
      });
  // Every matrix but the skipped projection: 7 per layer less one, the table and the head.
  EXPECT_EQ(quantized.size(), 2u * 7 - 1 + 2);
  applyWeightsStrictly(*m, w);
  const Array want = expected("lm_q4_logits");
  const Array prefix = expected("lm_prefix_embeddings");
  const Array steps = expected("lm_step_ids");
  const int P = prefix.shape(1);
  KVCacheList caches{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  EXPECT_LT(relativeDiff(m->logits((*m->model)(std::nullopt, &caches, prefix)), rows(want, 0, P)),
            kTolerance);
  for (int s = 0; s < steps.shape(0); ++s) {
    const Array id = tensor::reshape(tensor::slice(steps, {s}, {s + 1}), {1, 1});
    EXPECT_LT(relativeDiff(m->logits((*m->model)(id, &caches, std::nullopt)),
                           rows(want, P + s, P + s + 1)),
              kTolerance)
        << s;
  }
  EXPECT_GT(relativeDiff(want, expected("lm_logits")), 1e-3);
}

TEST(GraniteSpeechNetworks, LanguageModelWithoutCacheUnmaskedAndFromIds) {
  const auto m = languageModel(config("model").textConfig);
  const Array ids = expected("lm_ids");
  EXPECT_LT(
      relativeDiff(m->logits((*m->model)(ids, nullptr, std::nullopt)), expected("lm_ids_logits")),
      kTolerance);
  // Embeddings win over ids when both are given.
  const Array prefix = expected("lm_prefix_embeddings");
  const Array steps = tensor::expand_dims(expected("lm_step_ids"), 0);
  const Array sequence = tensor::concatenate({prefix, m->model->embedTokens(steps)}, 1);
  EXPECT_LT(relativeDiff(m->logits((*m->model)(ids, nullptr, sequence)), expected("lm_logits")),
            kTolerance);
  // The editor's form: every position sees every other one.
  const Array unmasked = m->logits(
      (*m->model)(std::nullopt, nullptr, sequence, GraniteSpeechLMModelInner::Mask::None));
  EXPECT_LT(relativeDiff(unmasked, expected("lm_unmasked_logits")), kTolerance);
  try {
    (*m->model)(std::nullopt, nullptr, std::nullopt);
    ADD_FAILURE() << "ran without input";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Either inputs or inputEmbeddings must be provided");
  }
}

TEST(GraniteSpeechNetworks, ParameterPathsFollowTheKeyTables) {
  const GraniteSpeechModelConfig c = config("model");
  std::map<std::string, Shape> shapes;
  const auto collect = [&](const tensor::nn::Module& m, const std::string& prefix) {
    for (const auto& [key, value] : m.parameters()) shapes[prefix + key] = value.shape();
  };
  const GraniteSpeechCTCEncoder e(c.encoderConfig);
  const GraniteSpeechEncoderProjector p(c);
  const GraniteSpeechLanguageModel lm(c.textConfig, PreserveDType::No);
  collect(e, "encoder.");
  collect(p, "projector.");
  collect(lm, "language_model.");
  const std::pair<const char*, Shape> rowsOfTable[] = {
      {"encoder.input_linear.weight", {64, 160}},
      {"encoder.input_linear.bias", {64}},
      {"encoder.layers.1.ff1.pre_norm.weight", {64}},
      {"encoder.layers.1.ff2.up_proj.weight", {256, 64}},
      {"encoder.layers.1.ff2.down_proj.bias", {64}},
      {"encoder.layers.0.attn.to_q.weight", {64, 64}},
      {"encoder.layers.0.attn.to_kv.weight", {128, 64}},
      {"encoder.layers.0.attn.to_out.bias", {64}},
      {"encoder.layers.0.attn.rel_pos_emb.weight", {33, 32}},
      {"encoder.layers.0.conv.up_conv.weight", {256, 1, 64}},
      {"encoder.layers.0.conv.depth_conv.conv.weight", {128, 5, 1}},
      {"encoder.layers.0.conv.batch_norm.running_var", {128}},
      {"encoder.layers.0.conv.down_conv.weight", {64, 1, 128}},
      {"encoder.layers.1.post_norm.bias", {64}},
      {"encoder.out.weight", {12, 64}},
      {"encoder.out_mid.weight", {64, 12}},
      {"projector.query", {1, 3, 64}},
      {"projector.qformer.layernorm.weight", {64}},
      {"projector.qformer.encoder.layer.0.crossattention.attention.key.weight", {64, 64}},
      {"projector.qformer.encoder.layer.1.attention.output.LayerNorm.bias", {64}},
      {"projector.qformer.encoder.layer.1.intermediate_query.dense.weight", {128, 64}},
      {"projector.qformer.encoder.layer.0.output_query.LayerNorm.bias", {64}},
      {"projector.linear.weight", {64, 64}},
      {"language_model.model.embed_tokens.weight", {300, 64}},
      {"language_model.model.layers.1.self_attn.q_proj.weight", {64, 64}},
      {"language_model.model.layers.1.self_attn.k_proj.weight", {32, 64}},
      {"language_model.model.layers.0.mlp.gate_proj.weight", {128, 64}},
      {"language_model.model.layers.0.post_attention_layernorm.weight", {64}},
      {"language_model.model.norm.weight", {64}},
      {"language_model.lm_head.weight", {300, 64}},
  };
  for (const auto& [key, shape] : rowsOfTable) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(shapes.count(key));
    EXPECT_EQ(shapes.at(key), shape);
  }
  for (const char* absent :
       {"encoder.layers.0.attn.to_q.bias", "encoder.layers.0.conv.depth_conv.conv.bias",
        "language_model.model.layers.0.self_attn.q_proj.bias",
        "language_model.model.layers.0.mlp.up_proj.bias"})
    EXPECT_FALSE(shapes.count(absent)) << absent;
  // The distance table is a buffer, not a checkpoint key.
  for (const auto& [key, shape] : shapes) EXPECT_EQ(key.find("dist"), std::string::npos) << key;

  // Tied embeddings drop the head; biases add one per projection.
  GraniteSpeechTextConfig tied = c.textConfig;
  tied.tieWordEmbeddings = true;
  tied.attentionBias = tied.mlpBias = true;
  const GraniteSpeechLanguageModel t(tied, PreserveDType::Yes);
  size_t count = 0;
  for (const auto& [key, value] : t.parameters()) {
    EXPECT_EQ(key.find("lm_head"), std::string::npos) << key;
    count += 1;
  }
  // embed, norm, and per layer 2 norms + 4 attention and 3 MLP projections with biases.
  EXPECT_EQ(count, 2u + 2u * (2 + 2 * 7));
}

TEST(GraniteSpeechNetworks, SanitizeCleansPublishedKeys) {
  const auto arr = [](Shape s) { return tensor::zeros(s); };
  struct Row {
    const char* key;
    Shape shape;
    const char* kept;  // nullptr: dropped
    Shape keptShape;
  };
  const Row rowsOfTable[] = {
      {"encoder.layers.0.conv.batch_norm.num_batches_tracked", {}, nullptr, {}},
      {"weight", {3}, nullptr, {}},
      {"bias", {3}, nullptr, {}},
      {"encoder.layers.0.conv.up_conv.weight",
       {256, 64, 1},
       "encoder.layers.0.conv.up_conv.weight",
       {256, 1, 64}},
      {"encoder.layers.0.conv.down_conv.weight",
       {64, 128, 1},
       "encoder.layers.0.conv.down_conv.weight",
       {64, 1, 128}},
      {"encoder.layers.0.conv.depth_conv.conv.weight",
       {128, 1, 5},
       "encoder.layers.0.conv.depth_conv.conv.weight",
       {128, 5, 1}},
      // Already channels-last: the tested axis holds the kernel or the input width.
      {"encoder.layers.1.conv.depth_conv.conv.weight",
       {128, 5, 1},
       "encoder.layers.1.conv.depth_conv.conv.weight",
       {128, 5, 1}},
      {"encoder.layers.1.conv.up_conv.weight",
       {256, 1, 64},
       "encoder.layers.1.conv.up_conv.weight",
       {256, 1, 64}},
      {"encoder.layers.1.conv.up_conv.bias", {256}, "encoder.layers.1.conv.up_conv.bias", {256}},
      {"language_model.model.model.layers.0.self_attn.q_proj.weight",
       {64, 64},
       "language_model.model.layers.0.self_attn.q_proj.weight",
       {64, 64}},
      {"language_model.model.norm.weight", {64}, "language_model.model.norm.weight", {64}},
      {"language_model.lm_head.weight", {300, 64}, "language_model.lm_head.weight", {300, 64}},
      {"projector.query", {1, 3, 64}, "projector.query", {1, 3, 64}},
      {"encoder.input_linear.weight", {64, 160}, "encoder.input_linear.weight", {64, 160}},
  };
  std::map<std::string, Array> in;
  for (const Row& r : rowsOfTable) in.emplace(r.key, arr(r.shape));
  const auto out = sanitizeGraniteSpeechWeights(in);
  size_t kept = 0;
  for (const Row& r : rowsOfTable) {
    SCOPED_TRACE(r.key);
    if (!r.kept) {
      EXPECT_FALSE(out.count(r.key));
      continue;
    }
    ++kept;
    ASSERT_TRUE(out.count(r.kept));
    EXPECT_EQ(out.at(r.kept).shape(), r.keptShape);
  }
  EXPECT_EQ(out.size(), kept);
  // The transpose moves values, not just the shape.
  const Array w = tensor::reshape(tensor::arange(0.0, 10.0, 1.0), {2, 1, 5});
  const Array t = sanitizeGraniteSpeechWeights({{"a.depth_conv.conv.weight", w}})
                      .at("a.depth_conv.conv.weight");
  EXPECT_EQ(t.shape(), (Shape{2, 5, 1}));
  EXPECT_EQ(maxAbsDiff(tensor::reshape(t, {10}), tensor::reshape(w, {10})), 0.0);
  const Array u =
      sanitizeGraniteSpeechWeights({{"x.up_conv.weight", tensor::reshape(w, {2, 5, 1})}})
          .at("x.up_conv.weight");
  EXPECT_EQ(u.shape(), (Shape{2, 1, 5}));
}

}  // namespace
}  // namespace corvane
