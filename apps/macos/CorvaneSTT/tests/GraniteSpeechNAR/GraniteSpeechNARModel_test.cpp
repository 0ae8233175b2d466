// Granite Speech NAR's front end, encoder, projector, editor and recognition against the torch
// reference of tests/data/make_granite_nar_fixtures.py (bfloat16 weights in the published layout),
// and its loaders.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCModel.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARFrontend.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using tensor::Shape;
using Weights = std::map<std::string, Array>;

const fs::path kModelData = fs::path(KESTRO_TEST_DATA_DIR) / "granite_nar";
// The reference runs in float64 over the same bfloat16 weights; ours carries bfloat16
// activations through every layer.
constexpr double kBFloat16Tolerance = 0.05;

const Array& expected(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kModelData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

const nlohmann::json& expectedJSON() {
  static const nlohmann::json json = [] {
    std::ifstream in(kModelData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

std::vector<int64_t> ids(const std::string& recording, const std::string& key) {
  return expectedJSON().at(recording).at(key).get<std::vector<int64_t>>();
}

std::shared_ptr<GraniteSpeechNARModel> fixture(const std::string& folder = "model") {
  static std::map<std::string, std::shared_ptr<GraniteSpeechNARModel>> models;
  auto& m = models[folder];
  if (!m) m = GraniteSpeechNARModel::fromModelDirectory(kModelData / folder);
  return m;
}

GraniteSpeechNARConfig fixtureConfig() {
  std::ifstream in(kModelData / "model" / "config.json");
  return GraniteSpeechNARConfig::decode(nlohmann::json::parse(in));
}

Array recording(const std::string& name) {
  return loadAudioArray(kModelData / (name + ".wav")).second;
}

double maxAbsDiff(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(
             tensor::abs(tensor::astype(a, Dtype::Float32) - tensor::astype(b, Dtype::Float32)))
      .item<float>();
}

/// Largest difference relative to the reference's largest magnitude.
double relativeDiff(const Array& a, const Array& b) {
  const double scale = tensor::max(tensor::abs(tensor::astype(b, Dtype::Float32))).item<float>();
  return maxAbsDiff(a, b) / (scale > 0 ? scale : 1.0);
}

Array bf16Features(const std::string& name) {
  return tensor::expand_dims(tensor::astype(expected("features_" + name), Dtype::BFloat16), 0);
}

// ---------------------------------------------------------------- front end

TEST(GraniteSpeechNARFrontend, FeaturesMatchTheReference) {
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array ours = narLogMelFeatures(recording(name));
    EXPECT_LT(maxAbsDiff(ours, expected("features_" + name)), 1e-4);
  }
}

TEST(GraniteSpeechNARFrontend, LengthsSilenceAndTables) {
  for (const auto& [n, rows] :
       std::vector<std::pair<int, int>>{{320, 1}, {639, 1}, {640, 2}, {319, 0}})
    EXPECT_EQ(narLogMelFeatures(tensor::zeros({n})).shape(), (Shape{rows, 160})) << n;
  const Array silent = narLogMelFeatures(tensor::zeros({1000}));
  EXPECT_EQ(tensor::min(silent).item<float>(), -1.5f);
  EXPECT_EQ(tensor::max(silent).item<float>(), -1.5f);
  // Two axes are not this routine's input.
  EXPECT_EQ(narLogMelFeatures(tensor::zeros({640, 2})).shape(0), 0);

  const Array filters = narMelFilters();
  EXPECT_EQ(filters.shape(), (Shape{257, 80}));
  EXPECT_EQ(tensor::max(tensor::abs(tensor::take(filters, 0, 0))).item<float>(), 0.0f);
  EXPECT_NEAR(tensor::max(tensor::take(filters, 0, 1)).item<float>(), 0.6, 0.05);
  EXPECT_NEAR(tensor::max(tensor::take(filters, 1, 1)).item<float>(), 0.4, 0.05);
  EXPECT_LE(tensor::max(filters).item<float>(), 1.0f);

  const auto window = narAnalysisWindow().to_vector<float>();
  ASSERT_EQ(window.size(), 512u);
  EXPECT_EQ(window[55], 0.0f);
  EXPECT_EQ(window[56], 0.0f);  // the periodic window starts at 0
  EXPECT_FLOAT_EQ(window[56 + 200], 1.0f);
  EXPECT_FLOAT_EQ(window[56 + 100], 0.5f);
  EXPECT_EQ(window[456], 0.0f);
}

TEST(GraniteSpeechNARFrontend, ValuesStayInsideTheFloor) {
  const Array f = narLogMelFeatures(recording("short"));
  const float top = tensor::max(f).item<float>(), bottom = tensor::min(f).item<float>();
  EXPECT_LE(top - bottom, 2.0f + 1e-5f);  // (M - (M - 8)) / 4
}

// ---------------------------------------------------------------- pooling and edit sequence

TEST(GraniteSpeechNAREncoder, PoolingWeightsFramesByTheirNonBlankProbability) {
  const Array pooled = poolBPEFrames(expected("pool_hidden"), expected("pool_blank"), 4);
  EXPECT_EQ(pooled.shape(), (Shape{1, 3, 3}));
  EXPECT_LT(maxAbsDiff(pooled, expected("pool_output")), 1e-6);
  // Frames 4 ... 7 are all blank: that window pools to zero; frame 8 alone is the last one.
  EXPECT_EQ(tensor::max(tensor::abs(tensor::take(pooled, 1, 1))).item<float>(), 0.0f);
  EXPECT_LT(maxAbsDiff(tensor::take(pooled, 2, 1), tensor::take(expected("pool_hidden"), 8, 1)),
            1e-6);
  // A window of one frame returns the frames unchanged.
  EXPECT_LT(maxAbsDiff(poolBPEFrames(expected("pool_hidden"), tensor::zeros({1, 9}), 1),
                       expected("pool_hidden")),
            1e-7);
}

TEST(GraniteSpeechNARModel, EditSequences) {
  struct Case {
    std::vector<int64_t> hypothesis;
    int64_t minimum;
    std::vector<int64_t> want;
  };
  const int64_t b = 9;
  const std::vector<Case> cases = {
      {{1, 2}, 8, {b, 1, b, 2, b, b, b, b}},
      {{}, 8, {b, b, b, b, b, b, b, b}},
      {{}, 1, {b}},
      {{1, 2, 3}, 8, {b, 1, b, 2, b, 3, b, b}},
      {{1, 2, 3, 4, 5}, 8, {b, 1, b, 2, b, 3, b, 4, b, 5, b}},
      {{7, 7}, 3, {b, 7, b, 7, b}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GraniteSpeechNARModel::makeEditSequence(c.hypothesis, b, c.minimum), c.want);
}

// ---------------------------------------------------------------- networks

TEST(GraniteSpeechNARModel, EncoderOutputsMatchTheReference) {
  auto m = fixture();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const auto out = (*m->encoder)(bf16Features(name));
    EXPECT_EQ(out.bpeLogits.dtype(), Dtype::BFloat16);
    EXPECT_LT(relativeDiff(out.logits, expected("ctc_logits_" + name)), kBFloat16Tolerance);
    EXPECT_LT(relativeDiff(out.bpeLogits, expected("bpe_logits_" + name)), kBFloat16Tolerance);
    ASSERT_EQ(out.states.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_LT(relativeDiff(out.states[i], expected("state" + std::to_string(i) + "_" + name)),
                kBFloat16Tolerance)
          << i;
  }
}

TEST(GraniteSpeechNARModel, ProjectorMatchesTheReference) {
  auto m = fixture();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    std::vector<Array> states;
    for (int i = 0; i < 4; ++i)
      states.push_back(
          tensor::astype(expected("state" + std::to_string(i) + "_" + name), Dtype::BFloat16));
    const Array out = (*m->projector)(tensor::concatenate(states, -1));
    EXPECT_EQ(out.dtype(), Dtype::BFloat16);
    EXPECT_EQ(out.shape(1), expectedJSON().at(name).at("audio_positions").get<int>());
    EXPECT_LT(relativeDiff(out, expected("projector_" + name)), kBFloat16Tolerance);
  }
}

std::vector<int64_t> argmaxIds(const Array& scores) {
  const auto v = tensor::astype(tensor::argmax(scores, -1), Dtype::Int32).to_vector<int32_t>();
  return std::vector<int64_t>(v.begin(), v.end());
}

constexpr int64_t kBlank = 297;

TEST(GraniteSpeechNARModel, GuessesAgreeWhereverTheReferenceIsClear) {
  // Four bfloat16 conformer blocks move the BPE logits by up to about 5 % of their largest value;
  // a guess whose reference margin is below a fifth of the logits' spread may flip.
  constexpr float kNoise = 0.2f;
  auto m = fixture();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const auto out = (*m->encoder)(bf16Features(name));
    const auto ours = argmaxIds(tensor::take(out.bpeLogits, 0, 0));
    const auto theirs = argmaxIds(tensor::take(expected("bpe_logits_" + name), 0, 0));
    const auto margins = expected("bpe_margins_" + name).to_vector<float>();
    ASSERT_EQ(ours.size(), margins.size());
    size_t clear = 0, same = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      same += ours[i] == theirs[i];
      if (margins[i] > kNoise) {
        ++clear;
        EXPECT_EQ(ours[i], theirs[i]) << i;
      }
    }
    EXPECT_GT(clear, ours.size() * 4 / 10);
    EXPECT_GT(same, ours.size() * 8 / 10);
    EXPECT_EQ(GraniteSpeech5CTCModel::collapse(theirs, kBlank), ids(name, "hypothesis"));
  }
}

TEST(GraniteSpeechNARModel, TheEditorMatchesTheReferenceOnItsHypothesis) {
  auto m = fixture();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array audio = tensor::astype(expected("projector_" + name), Dtype::BFloat16);
    const auto result = m->edit(audio, ids(name, "hypothesis"));
    EXPECT_EQ(result.audioPositions, expectedJSON().at(name).at("audio_positions").get<int64_t>());
    EXPECT_EQ(result.logits.dtype(), Dtype::BFloat16);
    EXPECT_EQ(result.logits.shape(1), static_cast<int>(ids(name, "edit_sequence").size()));
    EXPECT_LT(relativeDiff(result.logits, expected("editor_logits_" + name)), kBFloat16Tolerance);
    EXPECT_EQ(
        GraniteSpeech5CTCModel::collapse(argmaxIds(tensor::take(result.logits, 0, 0)), kBlank),
        ids(name, "final"));
  }
  // The reference's final ids decode to the reference's text.
  std::vector<int> final;
  for (int64_t id : ids("short", "final")) final.push_back(static_cast<int>(id));
  std::string text = m->tokenizer->decode(final, kestro::SpecialTokens::skip);
  text.erase(0, text.find_first_not_of(" \t\n\r"));
  text.erase(text.find_last_not_of(" \t\n\r") + 1);
  EXPECT_EQ(text, expectedJSON().at("short").at("text").get<std::string>());
}

TEST(GraniteSpeechNARModel, RecognitionCountsItsTokens) {
  auto m = fixture();
  const auto forwarded = m->forward(bf16Features("short"));
  EXPECT_EQ(forwarded.audioPositions, 15);
  const auto final =
      GraniteSpeech5CTCModel::collapse(argmaxIds(tensor::take(forwarded.logits, 0, 0)), kBlank);
  const STTOutput out = m->generate(recording("short"), m->defaultGenerationParameters());
  EXPECT_EQ(out.generationTokens, static_cast<int64_t>(final.size()));
  const int64_t n = forwarded.logits.shape(1);
  EXPECT_EQ(n, std::max<int64_t>(2 * static_cast<int64_t>(forwarded.hypothesis.size()) + 1, 8));
  EXPECT_EQ(out.promptTokens, n + 15);
  EXPECT_EQ(out.totalTokens, n + 15 + out.generationTokens);
  EXPECT_EQ(out.promptTps, 0);
  EXPECT_GT(out.totalTime, 0);
  EXPECT_GT(out.peakMemoryUsage, 0);
  EXPECT_FALSE(out.language);
  EXPECT_FALSE(out.segments);
}

TEST(GraniteSpeechNARModel, TheQuantizedCopyMatchesItsDequantizedReference) {
  auto q = fixture("model_q4");
  const auto& layers = q->editor->model->layers;
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(&*layers[0].selfAttn->qProj));
  // The "editor." entries: one layer at 8 bits in groups of 64, one left in floating point.
  auto* gate = dynamic_cast<tensor::nn::QuantizedLinear*>(&*layers[0].mlp->gateProj);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->bits(), 8);
  EXPECT_EQ(gate->group_size(), 64);
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(&*layers[1].mlp->downProj));
  const auto& json = expectedJSON().at("q4_short");
  const auto result = q->edit(tensor::astype(expected("projector_short"), Dtype::BFloat16),
                              json.at("hypothesis").get<std::vector<int64_t>>());
  EXPECT_LT(relativeDiff(result.logits, expected("q4_editor_logits_short")), kBFloat16Tolerance);
  EXPECT_EQ(GraniteSpeech5CTCModel::collapse(argmaxIds(tensor::take(result.logits, 0, 0)), kBlank),
            json.at("final").get<std::vector<int64_t>>());
}

TEST(GraniteSpeechNARModel, ParameterPaths) {
  auto m = fixture();
  std::map<std::string, Shape> paths;
  for (const auto& [key, value] : m->parameters()) paths.emplace(key, value.shape());
  for (const char* key :
       {"encoder.input_linear.weight", "encoder.layers.3.conv.batch_norm.running_mean",
        "encoder.layers.0.conv.depth_conv.conv.weight", "encoder.layers.0.attn.rel_pos_emb.weight",
        "encoder.out.bias", "encoder.out_mid.weight", "encoder.out_bpe.bias",
        "projector.layer_norms.3.bias", "projector.layer_projector.bias", "projector.query",
        "projector.window_positions", "projector.qformer.layers.3.attn_norm.weight",
        "projector.qformer.layers.0.cross_attention.o_proj.bias",
        "projector.qformer.layers.0.mlp.fc2.weight", "projector.out_norm.bias",
        "projector.out_linear.weight", "editor.model.embed_tokens.weight",
        "editor.model.layers.1.self_attn.k_proj.weight", "editor.model.norm.weight"})
    EXPECT_TRUE(paths.count(key)) << key;
  EXPECT_FALSE(paths.count("editor.lm_head.weight"));
  EXPECT_EQ(paths.at("encoder.layers.0.conv.depth_conv.conv.weight"), (Shape{128, 5, 1}));
}

// ---------------------------------------------------------------- recognition edges

TEST(GraniteSpeechNARModel, ShortEmptyMultichannelAndTokenizerlessAudio) {
  auto m = fixture();
  const auto p = m->defaultGenerationParameters();
  EXPECT_EQ(m->generate(tensor::zeros({0}), p), STTOutput{});
  // 100 samples are padded to one feature row: one BPE position, the minimum edit length and
  // one window of three queries.
  const STTOutput tiny = m->generate(tensor::full({100}, Array(0.1f)), p);
  EXPECT_EQ(tiny.promptTokens, 8 + 3);
  // Two channels are averaged.
  const Array mono = recording("short");
  const Array stereo = tensor::stack({mono, mono}, -1);
  EXPECT_EQ(m->generate(stereo, p).text, m->generate(mono, p).text);
  auto bare = tensor::nn::make<GraniteSpeechNARModel>(fixtureConfig());
  EXPECT_EQ(bare->generate(mono, p), STTOutput{});
  // The parameters are not read.
  STTGenerateParameters other = p;
  other.temperature = 1.0f;
  other.maxTokens = 5;
  EXPECT_EQ(m->generate(mono, other).text, m->generate(mono, p).text);
  EXPECT_EQ(m->sampleRate(), 16000);
  EXPECT_EQ(p.maxTokens, 0);
  EXPECT_EQ(p.chunkDuration, 1200.0f);
}

// Holds tasks until the test runs them.
class ManualExecutor : public kestro::Executor {
 public:
  void async(kestro::Task task) override { tasks_.push_back(std::move(task)); }
  void runAll() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
  }

 private:
  std::deque<kestro::Task> tasks_;
};

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(GraniteSpeechNARModel, TheStreamYieldsTheTextThenTheResult) {
  auto m = fixture();
  const STTOutput once = m->generate(recording("short"), m->defaultGenerationParameters());
  const auto events =
      drain(m->generateStream(recording("short"), m->defaultGenerationParameters()));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].tokenText());
  EXPECT_EQ(*events[0].tokenText(), once.text);
  ASSERT_TRUE(events[1].output());
  EXPECT_EQ(events[1].output()->text, once.text);
  EXPECT_EQ(events[1].output()->promptTokens, once.promptTokens);
  auto bare = tensor::nn::make<GraniteSpeechNARModel>(fixtureConfig());
  const auto quiet =
      drain(bare->generateStream(recording("short"), bare->defaultGenerationParameters()));
  ASSERT_EQ(quiet.size(), 1u);
  ASSERT_TRUE(quiet[0].output());
  EXPECT_EQ(quiet[0].output()->text, "");
  // Cancelled before its task starts: nothing runs and no event comes.
  ManualExecutor executor;
  auto stream = m->generateStream(recording("short"), m->defaultGenerationParameters(), executor);
  stream.cancel();
  executor.runAll();
  EXPECT_FALSE(stream.next().get());
}

// ---------------------------------------------------------------- checkpoint and loaders

TEST(GraniteSpeechNARModel, SanitizeRenames) {
  const Array v = tensor::zeros({2});
  const Array kernel = tensor::zeros({128, 1, 5});
  const Weights in = {
      {"language_model.model.layers.0.self_attn.q_proj.weight", v},
      {"editor.norm.weight", v},
      {"editor.model.embed_tokens.weight", v},
      {"encoder.layers.3.conv.bn.running_mean", v},
      {"encoder.layers.3.conv.bn.num_batches_tracked", v},
      {"encoder.layers.3.conv.depth_conv.weight", kernel},
      {"encoder.layers.2.conv.depth_conv.conv.weight", tensor::zeros({128, 5, 1})},
      {"language_model.model.model.layers.1.mlp.up_proj.weight", v},
  };
  const Weights out = GraniteSpeechNARModel::sanitize(in);
  std::set<std::string> keys;
  for (const auto& [k, value] : out) keys.insert(k);
  EXPECT_EQ(keys,
            (std::set<std::string>{"editor.model.layers.0.self_attn.q_proj.weight",
                                   "editor.model.norm.weight", "editor.model.embed_tokens.weight",
                                   "encoder.layers.3.conv.batch_norm.running_mean",
                                   "encoder.layers.3.conv.depth_conv.conv.weight",
                                   "encoder.layers.2.conv.depth_conv.conv.weight",
                                   "editor.model.layers.1.mlp.up_proj.weight"}));
  EXPECT_EQ(out.at("encoder.layers.3.conv.depth_conv.conv.weight").shape(), (Shape{128, 5, 1}));
  EXPECT_EQ(out.at("encoder.layers.2.conv.depth_conv.conv.weight").shape(), (Shape{128, 5, 1}));
}

fs::path editedFolder(const std::string& name, const std::function<void(const fs::path&)>& edit) {
  const fs::path folder = fs::temp_directory_path() / ("granite-nar-" + name);
  fs::remove_all(folder);
  fs::copy(kModelData / "model", folder);
  edit(folder);
  return folder;
}

Weights stored() {
  return tensor::load_safetensors((kModelData / "model" / "model.safetensors").string()).arrays;
}

TEST(GraniteSpeechNARModel, LoadingRefusals) {
  const auto refuses = [](const fs::path& folder, const std::string& part) {
    SCOPED_TRACE(folder.string());
    try {
      GraniteSpeechNARModel::fromModelDirectory(folder);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  refuses(editedFolder("inconsistent",
                       [](const fs::path& f) {
                         std::ofstream(f / "config.json")
                             << R"({"model_type": "granite_speech_nar"})";
                       }),
          "Inconsistent Granite Speech NAR configuration");
  refuses(editedFolder("mistyped",
                       [](const fs::path& f) {
                         std::ofstream(f / "config.json") << R"({"blank_token_id": "297"})";
                       }),
          "blank_token_id");
  refuses(editedFolder("noweights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }),
          "No Granite Speech NAR safetensors found");
  refuses(editedFolder("missing",
                       [](const fs::path& f) {
                         auto w = stored();
                         w.erase("editor.norm.weight");
                         tensor::save_safetensors((f / "model.safetensors").string(), w);
                       }),
          "editor.model.norm.weight");
  refuses(editedFolder("shape",
                       [](const fs::path& f) {
                         auto w = stored();
                         w.insert_or_assign("encoder.out_bpe.bias",
                                            tensor::zeros({299}, Dtype::BFloat16));
                         tensor::save_safetensors((f / "model.safetensors").string(), w);
                       }),
          "encoder.out_bpe.bias");
  refuses(editedFolder("notokenizer",
                       [](const fs::path& f) { fs::remove(f / "tokenizer_config.json"); }),
          "");
  try {
    GraniteSpeechNARModel::fromPretrained("granite-nar", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
    EXPECT_EQ(e.payload(), std::optional<std::string>("granite-nar"));
  }
}

TEST(GraniteSpeechNARModel, FilesLoadInNameOrderAndOutLLMIsNeverRead) {
  // A surplus key in out_llm.safetensors would fail the strict update, so loading at all shows
  // it unread; b.safetensors sorts after a.safetensors and its bias wins.
  const fs::path folder = editedFolder("twofiles", [](const fs::path& f) {
    auto w = stored();
    tensor::save_safetensors((f / "b.safetensors").string(),
                             {{"encoder.out_bpe.bias", w.at("encoder.out_bpe.bias")}});
    w.insert_or_assign("encoder.out_bpe.bias", tensor::full({300}, Array(7.0f), Dtype::BFloat16));
    fs::remove(f / "model.safetensors");
    tensor::save_safetensors((f / "a.safetensors").string(), w);
  });
  ASSERT_TRUE(fs::exists(folder / "out_llm.safetensors"));
  auto m = GraniteSpeechNARModel::fromModelDirectory(folder);
  EXPECT_EQ(maxAbsDiff(m->encoder->outBPE->bias.value(), stored().at("encoder.out_bpe.bias")), 0);
  // A folder whose only weights are out_llm.safetensors has none.
  const fs::path only =
      editedFolder("onlyoutllm", [](const fs::path& f) { fs::remove(f / "model.safetensors"); });
  EXPECT_THROW(GraniteSpeechNARModel::fromModelDirectory(only), STTError);
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GraniteSpeechNARModel, TheHubLoaderDownloadsTheRepositoryThenLoadsIt) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server, "acme/nar");
  for (const auto& entry : fs::directory_iterator(kModelData / "model"))
    fake.addFile(entry.path().filename().string(), fileBytes(entry.path()));
  fake.publish();
  const fs::path cache = fs::temp_directory_path() / "granite-nar-hub-cache";
  fs::remove_all(cache);
  auto m = GraniteSpeechNARModel::fromPretrained("acme/nar", HubCache{cache, {}, server.url()});
  ASSERT_TRUE(m->tokenizer);
  EXPECT_EQ(m->generate(recording("short"), m->defaultGenerationParameters()).text,
            fixture()->generate(recording("short"), fixture()->defaultGenerationParameters()).text);
  fs::remove_all(cache);
}

TEST(GraniteSpeechNARModel, RowTwentyEightLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "granite-nar-registry-cache";
  const STTModelPointer model =
      STT::loadModel((kModelData / "model").string(), std::nullopt, std::nullopt, cache);
  ASSERT_TRUE(std::dynamic_pointer_cast<GraniteSpeechNARModel>(model));
  EXPECT_EQ(model->generate(recording("short"), model->defaultGenerationParameters()).text,
            fixture()->generate(recording("short"), fixture()->defaultGenerationParameters()).text);
}

}  // namespace
}  // namespace corvane
