// The Granite Speech 5 CTC encoder, recognition, tokenizer and loaders against the torch
// reference of tests/data/make_granite5ctc_fixtures.py.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;
using Weights = std::map<std::string, Array>;

const fs::path kModelData = fs::path(KESTRO_TEST_DATA_DIR) / "granite5ctc";
constexpr double kStateTolerance = 2e-4;

const Array& expectedModelOutput(const std::string& name) {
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

std::shared_ptr<GraniteSpeech5CTCModel> fixture(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<GraniteSpeech5CTCModel>> models;
  auto& m = models[folder];
  if (!m) m = GraniteSpeech5CTCModel::fromModelDirectory(kModelData / folder);
  return m;
}

Array modelRecording(const std::string& name) {
  return loadAudioArray(kModelData / (name + ".wav")).second;
}

double modelMaxAbsDiff(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(a - b)).item<float>();
}

GraniteSpeech5CTCConfig fixtureConfig() {
  std::ifstream in(kModelData / "float32" / "config.json");
  return GraniteSpeech5CTCConfig::decode(nlohmann::json::parse(in));
}

// ---------------------------------------------------------------- encoder

TEST(GraniteSpeech5CTCEncoder, StatesMatchTheReference) {
  auto m = fixture("float32");
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    GraniteSpeech5CTCEncoder::Trace trace;
    const Array features = tensor::expand_dims(expectedModelOutput(name + ".features"), 0);
    const Array states = (*m->encoder)(features, std::nullopt, &trace);
    ASSERT_EQ(trace.subsampled.size(), 2u);
    ASSERT_TRUE(trace.conditioned);
    EXPECT_LT(modelMaxAbsDiff(tensor::squeeze(trace.subsampled[0], 0), expectedModelOutput(name + ".subsampled0")),
              kStateTolerance);
    EXPECT_LT(modelMaxAbsDiff(tensor::squeeze(trace.subsampled[1], 0), expectedModelOutput(name + ".subsampled1")),
              kStateTolerance);
    EXPECT_LT(modelMaxAbsDiff(tensor::squeeze(*trace.conditioned, 0), expectedModelOutput(name + ".conditioned")),
              kStateTolerance);
    EXPECT_LT(modelMaxAbsDiff(tensor::squeeze(states, 0), expectedModelOutput(name + ".final")), kStateTolerance);
    EXPECT_LT(modelMaxAbsDiff(tensor::squeeze((*m)(features), 0), expectedModelOutput(name + ".logits")),
              kStateTolerance);
  }
  // 75 rows, 37 after the first halving, 18 after the second.
  EXPECT_EQ(expectedModelOutput("short.subsampled0").shape(), (Shape{37, 64}));
  EXPECT_EQ(expectedModelOutput("short.final").shape(), (Shape{18, 64}));
}

TEST(GraniteSpeech5CTCEncoder, MaskedRowsMatchTheReference) {
  auto m = fixture("float32");
  const Array f = expectedModelOutput("short.features");
  const Array mask = expectedModelOutput("masked.mask");
  const Array states = (*m->encoder)(tensor::stack({f, f}), mask);
  EXPECT_LT(modelMaxAbsDiff(states, expectedModelOutput("masked.states")), kStateTolerance);
  // An all-true mask is no mask.
  const Array all = (*m->encoder)(tensor::expand_dims(f, 0), tensor::ones({1, 75}));
  EXPECT_LT(modelMaxAbsDiff(tensor::squeeze(all, 0), expectedModelOutput("short.final")), kStateTolerance);
}

TEST(GraniteSpeech5CTCEncoder, AttentionStaysInsideItsBlocks) {
  auto m = fixture("float32");
  Granite5Attention& attention = *m->encoder->layers[2].attention;
  const Array& distances = m->encoder->distances;
  EXPECT_EQ(distances.shape(), (Shape{8, 8}));
  EXPECT_EQ(distances.to_vector<int32_t>()[0 * 8 + 7], 1);
  EXPECT_EQ(distances.to_vector<int32_t>()[7 * 8 + 0], 15);
  const Array x =
      tensor::random::normal({1, 13, 64}, tensor::Dtype::Float32, 0, 1, tensor::random::key(3));
  const Array y = attention(x, distances, std::nullopt);
  EXPECT_EQ(y.shape(), (Shape{1, 13, 64}));
  // Rows of the second block changed: the first block's outputs stay.
  const Array changed =
      tensor::concatenate({tensor::slice(x, {0, 0, 0}, {1, 8, 64}), tensor::zeros({1, 5, 64})}, 1);
  EXPECT_LT(
      modelMaxAbsDiff(tensor::slice(attention(changed, distances, std::nullopt), {0, 0, 0}, {1, 8, 64}),
                 tensor::slice(y, {0, 0, 0}, {1, 8, 64})),
      1e-6);
  // Padding to whole blocks masks the padded keys: 13 rows alone equal 13 rows followed by
  // three masked ones.
  const Array extended = tensor::concatenate(
      {x, tensor::random::normal({1, 3, 64}, tensor::Dtype::Float32, 0, 1, tensor::random::key(4))},
      1);
  std::vector<bool> keep(16, true);
  keep[13] = keep[14] = keep[15] = false;
  const Array masked = attention(extended, distances, Array(keep, {1, 16}));
  EXPECT_LT(modelMaxAbsDiff(tensor::slice(masked, {0, 0, 0}, {1, 13, 64}), y), 1e-5);
  // Whole blocks without a mask are not masked: a block of 8 rows sees all 8.
  const Array block = tensor::slice(x, {0, 0, 0}, {1, 8, 64});
  EXPECT_GT(modelMaxAbsDiff(attention(block, distances, std::nullopt),
                       tensor::slice(attention(block, distances,
                                               Array(std::vector<bool>{true, true, true, true, true,
                                                                       true, true, false},
                                                     {1, 8})),
                                     {0, 0, 0}, {1, 8, 64})),
            1e-4);
}

TEST(GraniteSpeech5CTCEncoder, HalfPrecisionAttentionStaysFinite) {
  // Masked position scores take float16's lowest finite value, so padded rows stay harmless.
  auto m = fixture("float32");
  Granite5Attention& full = *m->encoder->layers[2].attention;
  Granite5Attention half(m->config.encoderConfig);
  tensor::nn::NamedArrays params;
  for (const auto& [key, value] : full.parameters())
    params.emplace_back(key, tensor::astype(value, tensor::Dtype::Float16));
  half.update(tensor::nn::unflatten(params), tensor::nn::Verify::All);
  const Array x =
      tensor::random::normal({1, 13, 64}, tensor::Dtype::Float32, 0, 1, tensor::random::key(6));
  const Array y =
      half(tensor::astype(x, tensor::Dtype::Float16), m->encoder->distances, std::nullopt);
  EXPECT_EQ(y.dtype(), tensor::Dtype::Float16);
  EXPECT_TRUE(tensor::all(tensor::isfinite(y)).item<bool>());
  EXPECT_LT(modelMaxAbsDiff(tensor::astype(y, tensor::Dtype::Float32),
                       full(x, m->encoder->distances, std::nullopt)),
            5e-2);
}

TEST(GraniteSpeech5CTCEncoder, SubsamplingHalvesTheRows) {
  auto m = fixture("float32");
  const Array& distances = m->encoder->distances;
  Granite5Block& first = m->encoder->layers[0];
  Granite5Block& third = m->encoder->layers[2];
  EXPECT_TRUE(first.subsample);
  EXPECT_FALSE(third.subsample);
  const Array x =
      tensor::random::normal({1, 5, 64}, tensor::Dtype::Float32, 0, 1, tensor::random::key(5));
  EXPECT_EQ(first(x, distances, std::nullopt).shape(), (Shape{1, 2, 64}));
  EXPECT_EQ(third(x, distances, std::nullopt).shape(), (Shape{1, 5, 64}));
  EXPECT_EQ(first.conv->depthwise->stride, 2);
  EXPECT_EQ(third.conv->depthwise->stride, 1);
  for (const auto& [rows, frames] : {std::pair{4, 1}, std::pair{100, 25}}) {
    const Array f = tensor::zeros({1, rows, 64});
    EXPECT_EQ((*m->encoder)(f).shape(), (Shape{1, frames, 64})) << rows;
  }
}

TEST(GraniteSpeech5CTCEncoder, ParameterPathsAndShapes) {
  GraniteSpeech5CTCConfig c = fixtureConfig();
  const GraniteSpeech5CTCModel m(c);
  std::map<std::string, Shape> shapes;
  for (const auto& [key, value] : m.parameters()) shapes[key] = value.shape();
  const std::vector<std::pair<std::string, Shape>> rows = {
      {"encoder.input_linear.weight", {64, 64}},
      {"encoder.input_linear.bias", {64}},
      {"encoder.out.weight", {64, 64}},
      {"encoder.out_mid.bias", {64}},
      {"encoder.layers.0.feed_forward1.linear1.weight", {128, 64}},
      {"encoder.layers.0.feed_forward1.linear1.bias", {128}},
      {"encoder.layers.3.feed_forward2.linear2.weight", {64, 128}},
      {"encoder.layers.1.self_attn.q_proj.weight", {64, 64}},
      {"encoder.layers.1.self_attn.o_proj.bias", {64}},
      {"encoder.layers.1.self_attn.rel_pos_emb.weight", {17, 32}},
      {"encoder.layers.2.conv.pointwise_lin1.weight", {256, 64}},
      {"encoder.layers.2.conv.depthwise_conv.weight", {128, 5, 1}},
      {"encoder.layers.2.conv.norm.running_var", {128}},
      {"encoder.layers.2.conv.pointwise_lin2.weight", {64, 128}},
      {"encoder.layers.3.norm_self_att.bias", {64}},
      {"encoder.layers.3.norm_out.weight", {64}},
  };
  for (const auto& [key, shape] : rows) {
    ASSERT_TRUE(shapes.count(key)) << key;
    EXPECT_EQ(shapes.at(key), shape) << key;
  }
  EXPECT_FALSE(shapes.count("encoder.layers.1.self_attn.q_proj.bias"));
  EXPECT_FALSE(shapes.count("encoder.layers.2.conv.depthwise_conv.bias"));
  // Every parameter is one the checkpoint holds, and the other way round.
  const auto stored = GraniteSpeech5CTCModel::sanitize(
      tensor::load_safetensors((kModelData / "float32" / "model.safetensors").string()).arrays);
  EXPECT_EQ(stored.size(), shapes.size());
  for (const auto& [key, value] : stored) EXPECT_EQ(shapes[key], value.shape()) << key;
  // Without attention biases the feed-forwards lose theirs; the output projection keeps its own.
  c.encoderConfig.attentionBias = false;
  const GraniteSpeech5CTCModel unbiased(c);
  std::set<std::string> keys;
  for (const auto& [key, value] : unbiased.parameters()) keys.insert(key);
  EXPECT_FALSE(keys.count("encoder.layers.0.feed_forward1.linear1.bias"));
  EXPECT_FALSE(keys.count("encoder.layers.0.feed_forward2.linear2.bias"));
  EXPECT_TRUE(keys.count("encoder.layers.0.self_attn.o_proj.bias"));
  EXPECT_EQ(keys.size(), shapes.size() - 4 * 4);
}

TEST(GraniteSpeech5CTCEncoder, EvalBatchNormUsesItsStatistics) {
  Granite5EvalBatchNorm norm(2);
  norm.weight = Array({2.0f, 1.0f});
  norm.bias = Array({0.5f, 0.0f});
  norm.runningMean = Array({1.0f, -1.0f});
  norm.runningVar = Array({4.0f - 1e-5f, 1.0f - 1e-5f});
  const Array y = norm(Array({3.0f, 1.0f}, {1, 2}));
  EXPECT_LT(modelMaxAbsDiff(y, Array({2.5f, 2.0f}, {1, 2})), 1e-6);
  EXPECT_EQ(norm(tensor::astype(Array({3.0f, 1.0f}, {1, 2}), tensor::Dtype::Float16)).dtype(),
            tensor::Dtype::Float16);
}

// ---------------------------------------------------------------- recognition

TEST(GraniteSpeech5CTCModel, RecognitionMatchesTheReference) {
  for (const std::string folder : {"float32", "q4"}) {
    auto m = fixture(folder);
    for (const std::string name : {"short", "long"}) {
      SCOPED_TRACE(folder + "." + name);
      const auto& want = expectedJSON().at(folder + "." + name);
      EXPECT_EQ(m->frameIds(modelRecording(name)), want.at("frame_ids").get<std::vector<int64_t>>());
      const auto ids = want.at("ids").get<std::vector<int64_t>>();
      const STTOutput out = m->generate(modelRecording(name), m->defaultGenerationParameters());
      EXPECT_EQ(out.text, want.at("text").get<std::string>());
      EXPECT_EQ(out.text, m->tokenizer->decode(ids));
      EXPECT_EQ(out.generationTokens, static_cast<int64_t>(ids.size()));
      EXPECT_EQ(out.totalTokens, out.generationTokens);
      EXPECT_EQ(out.promptTokens, 0);
      EXPECT_EQ(out.language, std::optional<std::string>("en"));
      EXPECT_FALSE(out.segments);
      EXPECT_EQ(out.peakMemoryUsage, 0);
      EXPECT_GT(out.generationTps, 0);
    }
  }
  // The packed layers are quantized ones; the skipped layer, the position table and the
  // convolution stay in floating point.
  auto q = fixture("q4");
  const auto* eight =
      dynamic_cast<const tensor::nn::QuantizedLinear*>(q->encoder->layers[0].attention->q.get());
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->bits(), 8);
  EXPECT_EQ(eight->group_size(), 64);
  const auto* four = dynamic_cast<const tensor::nn::QuantizedLinear*>(q->encoder->input.get());
  ASSERT_TRUE(four);
  EXPECT_EQ(four->bits(), 4);
  EXPECT_FALSE(
      dynamic_cast<const tensor::nn::QuantizedLinear*>(q->encoder->layers[1].ff1->linear1.get()));
}

TEST(GraniteSpeech5CTCModel, ProtocolValuesAndParametersUnread) {
  auto m = fixture("float32");
  EXPECT_EQ(m->sampleRate(), 16000);
  const auto p = m->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 0);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.language, std::optional<std::string>("en"));
  EXPECT_EQ(p.chunkDuration, 1200.0f);
  EXPECT_EQ(p.task, "transcribe");
  auto other = p;
  other.language = "fr";
  other.maxTokens = 1;
  other.temperature = 2;
  const STTOutput out = m->generate(modelRecording("short"), other);
  EXPECT_EQ(out.text, expectedJSON().at("float32.short").at("text").get<std::string>());
  EXPECT_EQ(out.language, std::optional<std::string>("en"));
}

TEST(GraniteSpeech5CTCModel, ShortEmptyAndMultichannelAudio) {
  auto m = fixture("float32");
  // 100 samples are padded to 1280: four rows, one frame.
  EXPECT_EQ(m->frameIds(tensor::slice(modelRecording("short"), {0}, {100})).size(), 1u);
  EXPECT_EQ(m->frameIds(tensor::slice(modelRecording("short"), {0}, {1280})).size(), 1u);
  const STTOutput empty = m->generate(tensor::zeros({0}), m->defaultGenerationParameters());
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.generationTokens, 0);
  // Channels are averaged over the last axis.
  const Array a = modelRecording("short");
  const Array stereo = tensor::stack({a, a * Array(0.5f)}, 1);
  EXPECT_EQ(m->generate(stereo, m->defaultGenerationParameters()).text,
            m->generate(a * Array(0.75f), m->defaultGenerationParameters()).text);
  EXPECT_EQ(m->frameIds(stereo), m->frameIds(a * Array(0.75f)));
  // Without a tokenizer: the empty output, no network run.
  GraniteSpeech5CTCModel bare(fixtureConfig());
  const STTOutput none = bare.generate(a, bare.defaultGenerationParameters());
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.totalTokens, 0);
}

TEST(GraniteSpeech5CTCModel, Collapse) {
  struct Case {
    std::vector<int64_t> frames;
    int64_t blank;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {{5, 5, 0, 5, 7, 7, 0}, 0, {5, 5, 7}},
      {{0, 0, 0}, 0, {}},
      {{}, 0, {}},
      {{3}, 0, {3}},
      {{0, 3, 3, 3}, 0, {3}},
      {{2, 2, 4, 2}, 4, {2, 2}},
      {{1, 2, 1, 2}, 0, {1, 2, 1, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GraniteSpeech5CTCModel::collapse(c.frames, c.blank), c.want);
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(GraniteSpeech5CTCModel, TheStreamYieldsTheTextThenTheResult) {
  auto m = fixture("float32");
  const STTOutput once = m->generate(modelRecording("short"), m->defaultGenerationParameters());
  const auto events =
      drain(m->generateStream(modelRecording("short"), m->defaultGenerationParameters()));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].tokenText());
  EXPECT_EQ(*events[0].tokenText(), once.text);
  ASSERT_TRUE(events[1].output());
  EXPECT_EQ(events[1].output()->text, once.text);
  EXPECT_EQ(events[1].output()->generationTokens, once.generationTokens);
  // Empty text: the result alone.
  auto bare = tensor::nn::make<GraniteSpeech5CTCModel>(fixtureConfig());
  const auto quiet =
      drain(bare->generateStream(modelRecording("short"), bare->defaultGenerationParameters()));
  ASSERT_EQ(quiet.size(), 1u);
  ASSERT_TRUE(quiet[0].output());
  EXPECT_EQ(quiet[0].output()->text, "");
}

// ---------------------------------------------------------------- tokenizer

nlohmann::json fixtureTokenizer() {
  std::ifstream in(kModelData / "float32" / "tokenizer.json");
  return nlohmann::json::parse(in);
}

int64_t idOf(const GraniteSpeech5CTCTokenizer& t, const std::string& piece) {
  for (size_t i = 0; i < t.vocabulary.size(); ++i)
    if (t.vocabulary[i] == piece) return static_cast<int64_t>(i);
  ADD_FAILURE() << piece;
  return -1;
}

TEST(GraniteSpeech5CTCTokenizer, Decoding) {
  const GraniteSpeech5CTCTokenizer t(fixtureTokenizer(), 64);
  EXPECT_EQ(t.special, (std::set<int64_t>{0, 1, 2}));
  const auto id = [&](const std::string& piece) { return idOf(t, piece); };
  const int64_t e2 = id("<0xE2>"), x82 = id("<0x82>"), ac = id("<0xAC>"), ff = id("<0xFF>");
  const int64_t the = id("\u2581the"), cat = id("\u2581cat"), s = id("s");
  struct Case {
    std::vector<int64_t> ids;
    std::string want;
  };
  const Case cases[] = {
      {{e2, x82, ac}, "\u20ac"},
      // A special id between byte pieces leaves them joined.
      {{e2, x82, 2, ac}, "\u20ac"},
      {{ff}, "\ufffd"},
      {{the, cat}, "the cat"},
      {{the, s, cat}, "thes cat"},
      {{the, e2, x82, ac, cat}, "the\u20ac cat"},
      // A byte run cut by a piece is decoded before it.
      {{e2, x82, s}, "\ufffds"},
      {{id("<0xZZ>"), id("<0x>")}, "<0xZZ><0x>"},
      {{0, 1, 2}, ""},
      {{}, ""},
      // Ids without a piece count as empty pieces; they still end a byte run.
      {{e2, 999, x82}, "\ufffd\ufffd"},
      {{-4, the}, "the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.ids).dump());
    EXPECT_EQ(t.decode(c.ids), c.want);
  }
}

TEST(GraniteSpeech5CTCTokenizer, OnlyACompleteContiguousVocabularyLoads) {
  const auto refused = [](const nlohmann::json& document, int64_t size) {
    try {
      GraniteSpeech5CTCTokenizer(document, size);
      return false;
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_EQ(e.payload(), "Granite tokenizer must contain a complete contiguous BPE vocabulary");
      return true;
    }
  };
  const nlohmann::json good = fixtureTokenizer();
  EXPECT_FALSE(refused(good, 64));
  EXPECT_TRUE(refused(good, 65));
  EXPECT_TRUE(refused(good, 63));
  nlohmann::json shifted = good;
  for (auto& [piece, id] : shifted["model"]["vocab"].items()) id = id.get<int64_t>() + 1;
  EXPECT_TRUE(refused(shifted, 64));
  nlohmann::json twice = good;
  twice["model"]["vocab"]["\u2581the"] = 0;
  EXPECT_TRUE(refused(twice, 64));
  nlohmann::json text = good;
  text["model"]["vocab"]["\u2581the"] = "11";
  EXPECT_TRUE(refused(text, 64));
  EXPECT_TRUE(refused(nlohmann::json::array(), 64));
  EXPECT_TRUE(refused({{"model", 3}}, 64));
  EXPECT_TRUE(refused({{"model", {{"vocab", nlohmann::json::array()}}}}, 64));
  EXPECT_TRUE(refused(nlohmann::json::object(), 64));
  // Malformed added tokens are no special ids; entries lacking a value are skipped.
  nlohmann::json added = good;
  added["added_tokens"] = {{{"id", 2}, {"special", true}}, 5};
  EXPECT_TRUE(GraniteSpeech5CTCTokenizer(added, 64).special.empty());
  added["added_tokens"] = {{{"id", 2}},
                           {{"special", true}},
                           {{"id", 1}, {"special", true}},
                           {{"id", 3}, {"special", false}}};
  EXPECT_EQ(GraniteSpeech5CTCTokenizer(added, 64).special, (std::set<int64_t>{1}));
  added["added_tokens"] = "none";
  EXPECT_TRUE(GraniteSpeech5CTCTokenizer(added, 64).special.empty());
}

// ---------------------------------------------------------------- loading

TEST(GraniteSpeech5CTCModel, SanitizeRules) {
  struct Case {
    std::string key;
    Shape shape;
    std::optional<Shape> want;
  };
  const Case cases[] = {
      {"encoder.layers.0.conv.depthwise_conv.weight", {2048, 1, 7}, Shape{2048, 7, 1}},
      {"encoder.layers.0.conv.depthwise_conv.weight", {128, 5, 1}, Shape{128, 5, 1}},
      {"encoder.layers.0.conv.depthwise_conv.weight", {128, 5}, Shape{128, 5}},
      {"encoder.layers.0.conv.norm.num_batches_tracked", {}, std::nullopt},
      {"num_batches_tracked", {}, std::nullopt},
      {"encoder.layers.0.conv.pointwise_lin1.weight", {256, 64}, Shape{256, 64}},
      {"encoder.layers.0.other.depthwise_conv.weight", {4, 1, 3}, Shape{4, 1, 3}},
      {"encoder.out.weight", {64, 64}, Shape{64, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto out = GraniteSpeech5CTCModel::sanitize({{c.key, tensor::zeros(c.shape)}});
    if (!c.want) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.key);
    EXPECT_EQ(out.begin()->second.shape(), *c.want);
  }
}

fs::path editedFolder(const std::string& name, const std::string& from,
                      const std::function<void(const fs::path&)>& edit) {
  const fs::path folder = fs::temp_directory_path() / ("granite5ctc-" + name);
  fs::remove_all(folder);
  fs::copy(kModelData / from, folder);
  edit(folder);
  return folder;
}

Weights stored(const std::string& folder) {
  return tensor::load_safetensors((kModelData / folder / "model.safetensors").string()).arrays;
}

TEST(GraniteSpeech5CTCModel, LoadingRefusals) {
  const auto refuses = [](const fs::path& folder, const std::string& part) {
    SCOPED_TRACE(folder.string());
    try {
      GraniteSpeech5CTCModel::fromModelDirectory(folder);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  refuses(
      editedFolder(
          "config", "float32",
          [](const fs::path& f) {
            std::ofstream(f / "config.json")
                << R"({"vocab_size": 64, "encoder_config": {"vocab_size": 64, "conv_kernel_size": 4}})";
          }),
      "Unsupported or inconsistent Granite Speech 5 TurboCTC configuration");
  refuses(editedFolder("mistyped", "float32",
                       [](const fs::path& f) {
                         std::ofstream(f / "config.json") << R"({"vocab_size": "64"})";
                       }),
          "vocab_size");
  refuses(editedFolder("noweights", "float32",
                       [](const fs::path& f) {
                         fs::remove(f / "model.safetensors");
                         std::ofstream(f / "model.safetensors.index.json") << "{}";
                       }),
          "No Granite TurboCTC safetensors found");
  refuses(editedFolder("missing", "float32",
                       [](const fs::path& f) {
                         auto w = stored("float32");
                         w.erase("encoder.layers.3.norm_out.bias");
                         tensor::save_safetensors((f / "model.safetensors").string(), w);
                       }),
          "encoder.layers.3.norm_out.bias");
  refuses(editedFolder("extra", "float32",
                       [](const fs::path& f) {
                         auto w = stored("float32");
                         w.insert_or_assign("encoder.layers.0.self_attn.q_proj.bias",
                                            tensor::zeros({64}));
                         tensor::save_safetensors((f / "model.safetensors").string(), w);
                       }),
          "encoder.layers.0.self_attn.q_proj.bias");
  // Packed weights without a quantization section do not fit the float layers.
  refuses(editedFolder("unquantized", "q4",
                       [](const fs::path& f) {
                         fs::copy_file(kModelData / "float32" / "config.json", f / "config.json",
                                       fs::copy_options::overwrite_existing);
                       }),
          "encoder.input_linear.scales");
  refuses(editedFolder("vocabulary", "float32",
                       [](const fs::path& f) {
                         auto t = fixtureTokenizer();
                         t["model"]["vocab"].erase("?");
                         std::ofstream(f / "tokenizer.json") << t.dump();
                       }),
          "Granite tokenizer must contain a complete contiguous BPE vocabulary");
  refuses(editedFolder("notokenizer", "float32",
                       [](const fs::path& f) { fs::remove(f / "tokenizer.json"); }),
          "tokenizer.json");
  const fs::path broken = editedFolder("badtokenizer", "float32", [](const fs::path& f) {
    std::ofstream(f / "tokenizer.json") << "{x";
  });
  EXPECT_THROW(GraniteSpeech5CTCModel::fromModelDirectory(broken), nlohmann::json::parse_error);
  try {
    GraniteSpeech5CTCModel::fromPretrained("not a repository", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
    EXPECT_EQ(e.payload(), std::optional<std::string>("not a repository"));
  }
}

TEST(GraniteSpeech5CTCModel, TheLastWeightFileWinsAndATildePathLoadsFromDisk) {
  // "b.safetensors" sorts after "a.safetensors": its input bias is the one loaded.
  const fs::path folder = editedFolder("twofiles", "float32", [](const fs::path& f) {
    auto w = stored("float32");
    tensor::save_safetensors((f / "b.safetensors").string(),
                             {{"encoder.input_linear.bias", w.at("encoder.input_linear.bias")}});
    w.insert_or_assign("encoder.input_linear.bias", tensor::full({64}, Array(7.0f)));
    fs::remove(f / "model.safetensors");
    tensor::save_safetensors((f / "a.safetensors").string(), w);
  });
  auto m = GraniteSpeech5CTCModel::fromModelDirectory(folder);
  EXPECT_EQ(m->generate(modelRecording("short"), m->defaultGenerationParameters()).text,
            expectedJSON().at("float32.short").at("text").get<std::string>());
  // "~" is the home folder: a folder there loads without the Hub.
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::setenv("HOME", folder.parent_path().c_str(), 1);
  HubCache cache;
  cache.directory = folder / "no-cache";
  std::shared_ptr<GraniteSpeech5CTCModel> fromHome;
  EXPECT_NO_THROW(
      fromHome = GraniteSpeech5CTCModel::fromPretrained("~/" + folder.filename().string(), cache));
  if (saved)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_TRUE(fromHome);
  EXPECT_TRUE(fromHome->tokenizer);
  EXPECT_FALSE(fs::exists(cache.directory));
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GraniteSpeech5CTCModel, TheHubLoaderSendsTheEnvironmentsToken) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server);
  for (const auto& entry : fs::directory_iterator(kModelData / "float32"))
    fake.addFile(entry.path().filename().string(), fileBytes(entry.path()));
  fake.publish();
  const fs::path cache = fs::temp_directory_path() / "granite5ctc-hub-cache";
  fs::remove_all(cache);
  const char* token = std::getenv("HF_TOKEN");
  const std::optional<std::string> saved = token ? std::optional<std::string>(token) : std::nullopt;
  ::setenv("HF_TOKEN", "granite-secret", 1);
  auto m = GraniteSpeech5CTCModel::fromPretrained("acme/voice", HubCache{cache, {}, server.url()});
  if (saved)
    ::setenv("HF_TOKEN", saved->c_str(), 1);
  else
    ::unsetenv("HF_TOKEN");
  EXPECT_EQ(m->generate(modelRecording("short"), m->defaultGenerationParameters()).text,
            expectedJSON().at("float32.short").at("text").get<std::string>());
  bool authorised = false;
  for (const auto& request : server.requests())
    if (const auto header = request.header("Authorization"))
      authorised = authorised || *header == "Bearer granite-secret";
  EXPECT_TRUE(authorised);
  fs::remove_all(cache);
}

TEST(GraniteSpeech5CTCModel, RowTwentySevenLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "granite5ctc-registry-cache";
  const STTModelPointer model =
      STT::loadModel((kModelData / "float32").string(), std::nullopt, std::nullopt, cache);
  ASSERT_TRUE(std::dynamic_pointer_cast<GraniteSpeech5CTCModel>(model));
  EXPECT_EQ(model->generate(modelRecording("long"), model->defaultGenerationParameters()).text,
            expectedJSON().at("float32.long").at("text").get<std::string>());
}

}  // namespace
}  // namespace corvane
