// The four Confucius4 networks of the reduced folder against the plain torch reference, and
// their edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "CorvaneTTS/Confucius4/Confucius4Features.h"
#include "CorvaneTTS/tests/Confucius4TestSupport.h"
#include "Platform/Foundation/Async.h"

namespace corvane::testing {
namespace {

using tensor::Array;

std::shared_ptr<Confucius4Model> confucius4Tiny() { return confucius4Model("tiny"); }

TEST(Confucius4Networks, FrontEndAndSemanticEncoderMatchTheReference) {
  const auto model = confucius4Tiny();
  const auto wave = confucius4Expected("ref_r22050").to_vector<float>();
  const auto x16 = resampleSamples(wave, 22050, 16000);
  confucius4Close(Array(x16), confucius4Expected("front_x16"), "16 kHz samples");
  const Array features = filterBankFeatures(Array(x16), model->melFilters, model->window);
  confucius4Close(features, confucius4Expected("front_feats"), "features");
  const Array semantic = model->semanticEncoder->encode(confucius4Expected("front_feats"));
  confucius4Close(semantic, confucius4Expected("front_semantic"), "W2V-BERT");
  const Array normed = (confucius4Expected("front_semantic") - model->mean) / model->std;
  confucius4Close(model->prefix->speakerCondition(normed), confucius4Expected("front_condition"),
                  "speaker condition");
  const Array style = model->speaker->inference({Array(x16)}, 16000).reshape({1, 192});
  confucius4Close(style, confucius4Expected("front_style"), "CAM++", 1e-3);
  confucius4Close(referenceMel(Array(x16)), confucius4Expected("front_prompt_mel"), "prompt mel");
}

TEST(Confucius4Networks, TokenizerAndTextEmbeddings) {
  const auto model = confucius4Tiny();
  const auto& meta = confucius4Meta()["tiny@r22050"];
  const auto expectedIds = meta["ids"].get<std::vector<int>>();
  const auto ids = model->tokenizer->encode(
      Confucius4Model::buildPrompt(confucius4Meta()["text"], "en"), kestro::AddSpecialTokens::yes);
  EXPECT_EQ(ids, expectedIds);
  const int n = static_cast<int>(expectedIds.size());
  const Array embedded =
      model->prefix->embedText(Array(std::vector<int32_t>(expectedIds.begin(), expectedIds.end()), {1, n}));
  confucius4Close(embedded, confucius4Expected("front_text_embeddings"), "text embeddings");
}

TEST(Confucius4Networks, GPTLogitsCodesAndHiddenStates) {
  const auto model = confucius4Tiny();
  const Array condition = confucius4Expected("front_condition");
  const Array text = confucius4Expected("front_text_embeddings");
  const auto expectedCodes = confucius4Meta()["tiny@r22050"]["codes"].get<std::vector<int>>();
  const auto [codes, hidden] =
      model->t2s->generateSemanticCodes(condition, text, confucius4Parameters(42));
  EXPECT_EQ(codes.to_vector<int>(), expectedCodes);
  confucius4Close(hidden, confucius4Expected("front_hidden"), "hidden states");

  // Logits at every step, following the reference's codes through the cache.
  const Array logits = confucius4Expected("front_logits");
  const Array prefix = tensor::concatenate({condition, text}, 1);
  auto [h, cache] = model->t2s->forward(
      tensor::concatenate({prefix, model->t2s->embedCode(model->t2s->bos, 0)}, 1), nullptr);
  for (int step = 0; step < logits.shape(0); ++step) {
    SCOPED_TRACE(step);
    confucius4Close(model->t2s->nextCodeLogits(h), tensor::take(logits, step, 0), "logits");
    if (step + 1 == logits.shape(0)) break;
    auto next = model->t2s->forward(model->t2s->embedCode(expectedCodes[step], step + 1), &cache);
    h = next.first;
    cache = std::move(next.second);
  }
}

TEST(Confucius4Networks, SamplerRules) {
  const std::vector<float> logits = {1.0f, 3.0f, 3.0f, -2.0f};
  // Temperature 0: the first of the largest.
  EXPECT_EQ(Confucius4T2S::sampleCode(logits, {}, 0, 0.0f, 1.0f, 1.0f, 0.99), 1);
  // A penalty of 10 divides 3 by 10 and multiplies −2 by 10; a code seen twice counts once.
  EXPECT_EQ(Confucius4T2S::sampleCode(logits, {1, 1, 2}, 0, 0.0f, 1.0f, 10.0f, 0.0), 0);
  EXPECT_EQ(Confucius4T2S::sampleCode({-1.0f, -1.5f}, {0}, 0, 0.0f, 1.0f, 10.0f, 0.0), 1);
  // Top-1 keeps only the first of the largest; ties at the threshold survive.
  for (double u : {0.0, 0.5, 0.999}) {
    EXPECT_EQ(Confucius4T2S::sampleCode(logits, {}, 1, 1.0f, 1.0f, 1.0f, u), u < 0.5 ? 1 : 2)
        << u;
  }
  // Top-p: the most likely index always stays.
  EXPECT_EQ(Confucius4T2S::sampleCode({0.0f, 5.0f, 0.0f}, {}, 0, 1.0f, 0.01f, 1.0f, 0.999), 1);
  // u walks the natural order: equal logits, u just under 1/2, pick index 0 then 1.
  EXPECT_EQ(Confucius4T2S::sampleCode({0.0f, 0.0f}, {}, 0, 1.0f, 1.0f, 1.0f, 0.49), 0);
  EXPECT_EQ(Confucius4T2S::sampleCode({0.0f, 0.0f}, {}, 0, 1.0f, 1.0f, 1.0f, 0.51), 1);
  // NaN is ordered last and never breaks the ordering.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Confucius4T2S::sampleCode({nan, 2.0f, nan}, {}, 0, 0.0f, 1.0f, 1.0f, 0.5), 1);
  EXPECT_NO_THROW(Confucius4T2S::sampleCode({nan, 1.0f, nan, 0.5f}, {}, 2, 1.0f, 0.9f, 1.0f,
                                            std::numeric_limits<double>::quiet_NaN()));
  // SplitMix64's published first outputs for seed 0.
  Confucius4SplitMix64 g{0};
  EXPECT_EQ(g.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(g.next(), 0x6e789e6aa1b965f4ULL);
}

TEST(Confucius4Networks, GenerationStopsAndFailures) {
  const auto model = confucius4Tiny();
  const Array condition = confucius4Expected("front_condition");
  const Array text = confucius4Expected("front_text_embeddings");
  // maxTokens 3: the loop stops at step 3 and drops the last code.
  auto p = confucius4Parameters(42);
  p.maxTokens = 3;
  const auto expectedCodes = confucius4Meta()["tiny@r22050"]["codes"].get<std::vector<int>>();
  const auto [codes, hidden] = model->t2s->generateSemanticCodes(condition, text, p);
  EXPECT_EQ(codes.to_vector<int>(), std::vector<int>(expectedCodes.begin(), expectedCodes.begin() + 2));
  EXPECT_EQ(hidden.shape(), (tensor::Shape{1, 2, 64}));
  // The hidden states of a shorter run are the same positions of the longer one.
  confucius4Close(hidden, tensor::slice(confucius4Expected("front_hidden"), {0, 0, 0}, {1, 2, 64}),
                  "hidden prefix");
  // No seed is seed 0.
  auto unseeded = confucius4Parameters(std::nullopt);
  EXPECT_EQ(model->t2s->generateSemanticCodes(condition, text, unseeded).first.to_vector<int>(),
            model->t2s->generateSemanticCodes(condition, text, confucius4Parameters(0))
                .first.to_vector<int>());
}

TEST(Confucius4Networks, GenerationFailuresOfTheCodeHead) {
  // A head that always prefers the stop token, or the start token, under greedy sampling.
  const auto model = confucius4Tiny();
  const Array condition = confucius4Expected("front_condition");
  const Array text = confucius4Expected("front_text_embeddings");
  auto p = confucius4Parameters(42);
  p.temperature = 0;
  struct Case {
    int favoured;
    const char* message;
  } cases[] = {{35, "Confucius4 generated no semantic frames"},
               {34, "Confucius4 emitted an invalid semantic code"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.favoured);
    auto weights = model->t2s->weights;
    std::vector<float> bias(36, 0.0f);
    bias[c.favoured] = 1000.0f;
    weights["semantic_head.bias"] = Array(bias);
    const Confucius4T2S biased(weights, model->t2s->groupSize, model->t2s->bits,
                               confucius4TinyDims());
    const auto [kind, message] =
        confucius4Failure([&] { biased.generateSemanticCodes(condition, text, p); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::generationFailed);
    EXPECT_EQ(message, c.message);
  }
}

TEST(Confucius4Networks, AcousticConditionEstimatorAndSampler) {
  const auto model = confucius4Tiny();
  const auto& a = *model->acoustic;
  // 100 codes give 172 regulated frames after 5 prompt frames.
  std::vector<int32_t> codes100(100);
  for (int i = 0; i < 100; ++i) codes100[i] = (7 * i) % 34;
  const Array sequence =
      a.conditionSequence(Array(codes100, {1, 100}), confucius4Expected("cs100_hidden"), 5);
  EXPECT_EQ(sequence.shape(), (tensor::Shape{1, 177, 36}));
  confucius4Close(sequence, confucius4Expected("cs100_out"), "condition sequence");
  // The prompt frames are the learned condition whatever the codes.
  const auto prompt = a.tensor("prompt_cond").to_vector<float>();
  const auto first = tensor::take(tensor::take(sequence, 0, 0), 4, 0).to_vector<float>();
  EXPECT_EQ(first, prompt);

  const Array seq = confucius4Expected("front_sequence");
  const Array style = confucius4Expected("front_style");
  const Array pm = tensor::transpose(confucius4Expected("front_prompt_mel"), {0, 2, 1});
  const Array noise = confucius4Expected("noise");
  const int total = noise.shape(2), tp = pm.shape(2);
  const Array px = tensor::concatenate({pm, tensor::zeros({1, 80, total - tp})}, 2);
  confucius4Close(a.estimate(noise, seq, Array({0.25f}), style, px),
                  confucius4Expected("estimate_out"), "estimator");
  const Array mel = a.sample(noise, pm, seq, style, 3, 0.7f);
  confucius4Close(mel, confucius4Expected("sample_out"), "sampled mel");
  const auto values = tensor::slice(mel, {0, 0, 0}, {1, 80, tp}).to_vector<float>();
  for (const float v : values) ASSERT_EQ(v, 0.0f);
}

TEST(Confucius4Networks, RotaryTableGrowsOnceUnderConcurrentUse) {
  // A model of its own: the table's growth is what is watched.
  const auto model = loadConfucius4(confucius4Reference() / "tiny");
  const auto& a = *model->acoustic;
  EXPECT_EQ(a.frequencies().shape(0), 64);
  const Array x = tensor::random::normal({1, 100, 2, 16}, tensor::Dtype::Float32, 0, 1,
                                         tensor::random::key(3));
  const Array table = a.frequencies();
  Array first, second;
  std::thread t1([&] { first = a.applyRotary(x); });
  std::thread t2([&] { second = a.applyRotary(x); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.frequencies().shape(0), 100);
  EXPECT_EQ(tensor::testing::max_abs_diff(first, second), 0.0);
  // The checkpoint's rows are kept, and a second call of the same length adds none.
  EXPECT_EQ(tensor::testing::max_abs_diff(tensor::slice(a.frequencies(), {0, 0, 0}, {64, 8, 2}),
                                          table),
            0.0);
  a.applyRotary(x);
  EXPECT_EQ(a.frequencies().shape(0), 100);
  // Position 70 continues the table: angle 70·θ of each pair.
  const auto row1 = tensor::take(table, 1, 0).to_vector<float>();
  const auto row70 = tensor::take(a.frequencies(), 70, 0).to_vector<float>();
  for (int j = 0; j < 8; ++j) {
    const double theta = std::atan2(row1[2 * j + 1], row1[2 * j]);
    EXPECT_NEAR(row70[2 * j], std::cos(70 * theta), 2e-5);
    EXPECT_NEAR(row70[2 * j + 1], std::sin(70 * theta), 2e-5);
  }
}

TEST(Confucius4Networks, SemanticEncoderEdgeCases) {
  const auto model = confucius4Tiny();
  const auto& w = *model->semanticEncoder;
  const Array one = tensor::random::normal({1, 1, 64}, tensor::Dtype::Float32, 0, 1,
                                           tensor::random::key(4));
  EXPECT_EQ(w.selfAttention(one, "encoder.layers.0.self_attn").shape(), (tensor::Shape{1, 1, 64}));
  // The convolution module never looks ahead: a change in the last frame stays there.
  Array x = tensor::random::normal({1, 9, 64}, tensor::Dtype::Float32, 0, 1, tensor::random::key(5));
  const Array before = w.convolutionModule(x, "encoder.layers.0.conv_module");
  x = tensor::concatenate({tensor::slice(x, {0, 0, 0}, {1, 8, 64}), tensor::ones({1, 1, 64})}, 1);
  const Array after = w.convolutionModule(x, "encoder.layers.0.conv_module");
  EXPECT_EQ(tensor::testing::max_abs_diff(tensor::slice(before, {0, 0, 0}, {1, 8, 64}),
                                          tensor::slice(after, {0, 0, 0}, {1, 8, 64})),
            0.0);
  // Long sequences run in query blocks: 300 frames, distances clipped both ways, against the
  // whole score matrix in numpy (a store whose projections are dense).
  const auto dense = confucius4Model("tiny-g128");
  const std::string s = "encoder.layers.1.self_attn";
  const Array longer = tensor::random::normal({1, 300, 64}, tensor::Dtype::Float32, 0, 1,
                                              tensor::random::key(6));
  std::map<std::string, Array> inputs = {{"x", longer}};
  for (const char* n : {"q", "k", "v", "out"}) {
    inputs[std::string("w") + n] = dense->semanticEncoder->tensor(s + ".linear_" + n + ".weight");
    inputs[std::string("b") + n] = dense->semanticEncoder->tensor(s + ".linear_" + n + ".bias");
  }
  inputs["table"] = dense->semanticEncoder->tensor(s + ".distance_embedding.weight");
  const auto oracle = tensor::testing::run_oracle(inputs, R"(
x = x.astype(np.float64)[0]
L, W = x.shape
H, d = 4, W // 4
proj = lambda n: (x @ globals()['w' + n].T + globals()['b' + n]).reshape(L, H, d).transpose(1, 0, 2)
q, k, v = proj('q'), proj('k'), proj('v')
a = np.arange(L)
pos = table[np.clip(a[None, :] - a[:, None], -64, 8) + 64]
rel = np.einsum('hld,lrd->hlr', q, pos)
s = (q @ k.transpose(0, 2, 1) + rel) / np.sqrt(d)
p = np.exp(s - s.max(-1, keepdims=True)); p /= p.sum(-1, keepdims=True)
o = (p @ v).transpose(1, 0, 2).reshape(L, W)
out = (o @ wout.T + bout)[None].astype(np.float32)
)",
                                                  {"out"});
  confucius4Close(dense->semanticEncoder->selfAttention(longer, s), oracle.at("out"),
                  "blocked attention");
}

TEST(Confucius4Networks, SemanticAttentionMemoryGrowsLinearly) {
  // 3,000 frames: gathering the distance embeddings per pair would take 576 MB, the scores of
  // all heads at once 144 MB; blocks of 256 query rows keep it to a few.
  const auto model = confucius4Tiny();
  const Array x = tensor::random::normal({1, 3000, 64}, tensor::Dtype::Float32, 0, 1,
                                         tensor::random::key(8));
  tensor::reset_peak_memory();
  const size_t before = tensor::get_active_memory();
  const Array out = model->semanticEncoder->selfAttention(x, "encoder.layers.0.self_attn");
  EXPECT_EQ(out.shape(), (tensor::Shape{1, 3000, 64}));
  EXPECT_LT(tensor::get_peak_memory() - before, size_t{100} << 20);
}

TEST(Confucius4Networks, CancellationStopsTheNetworks) {
  const auto model = confucius4Tiny();
  auto context = std::make_shared<kestro::TaskContext>();
  context->cancel();
  kestro::CurrentTaskScope scope(context);
  EXPECT_THROW(model->semanticEncoder->encode(confucius4Expected("front_feats")),
               kestro::CancellationError);
  EXPECT_THROW(model->t2s->forward(confucius4Expected("front_text_embeddings"), nullptr),
               kestro::CancellationError);
}

}  // namespace
}  // namespace corvane::testing
