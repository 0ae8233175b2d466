// The LASR recogniser against tests/data/make_lasr_fixtures.py: checkpoint clean-up, features,
// greedy recognition, input preparation, the stream, the loaders and registry row 19.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Lasr/LasrCTCModel.h"
#include "CorvaneSTT/Parakeet/NemoFrontEnd.h"
#include "CorvaneSTT/Registry/STT.h"
#include "Platform/Foundation/Paths.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;
using Weights = std::map<std::string, Array>;

const fs::path kData = fs::path(KESTRO_TEST_DATA_DIR) / "lasr";

const nlohmann::json& expectedJSON() {
  static const nlohmann::json json = [] {
    std::ifstream in(kData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

const Weights& expected() {
  static const auto arrays =
      tensor::load_safetensors((kData / "expected.safetensors").string()).arrays;
  return arrays;
}

std::shared_ptr<LasrCTCModel> fixture() {
  static const auto m = LasrCTCModel::fromModelDirectory(kData / "model");
  return m;
}

Array recording(const std::string& clip) {
  return loadAudioArray(kData / (clip + ".wav")).second;
}

std::vector<int64_t> ids(const std::string& key) {
  return expectedJSON().at(key).get<std::vector<int64_t>>();
}

fs::path editedFolder(const std::string& name, const std::function<void(const fs::path&)>& edit) {
  const fs::path folder = fs::temp_directory_path() / ("lasr-" + name);
  fs::remove_all(folder);
  fs::copy(kData / "model", folder);
  edit(folder);
  return folder;
}

Weights storedWeights() {
  return tensor::load_safetensors((kData / "model" / "model.safetensors").string()).arrays;
}

void saveWeights(const fs::path& file, const Weights& w) {
  tensor::save_safetensors(file.string(), w);
}

TEST(LasrCTCModel, SanitizeRules) {
  struct Case {
    std::string key;
    Shape shape;
    std::optional<Shape> want;  // none: dropped
  };
  const Case cases[] = {
      {"encoder.subsampler.conv_0.weight", {512, 512, 5}, Shape{512, 5, 512}},
      {"encoder.subsampler.conv_1.weight", {256, 512, 5}, Shape{256, 5, 512}},
      {"encoder.subsampler.conv_0.bias", {512}, Shape{512}},
      {"encoder.layers.0.conv.pointwise_conv1.weight", {128, 64, 1}, Shape{128, 1, 64}},
      {"encoder.layers.3.conv.depthwise_conv.weight", {64, 1, 8}, Shape{64, 8, 1}},
      {"encoder.layers.0.conv.norm.weight", {64}, Shape{64}},
      {"encoder.layers.0.norm_conv.weight", {64}, Shape{64}},
      {"encoder.layers.0.conv.norm.num_batches_tracked", {}, std::nullopt},
      {"encoder.rotary_emb.inv_freq", {8}, std::nullopt},
      {"x.rotary_emb.inv_freq.y", {8}, std::nullopt},
      {"ctc_head.weight", {512, 512, 1}, Shape{512, 512}},
      {"ctc_head.weight", {32, 64}, Shape{32, 64}},
      {"ctc_head.weight", {32, 64, 3}, Shape{32, 64, 3}},
      {"ctc_head.bias", {32}, Shape{32}},
      {"encoder.layers.0.self_attn.q_proj.weight", {64, 64}, Shape{64, 64}},
      // Whatever the stored layout: a three-axis "conv" weight is always turned.
      {"encoder.subsampler.conv_0.weight", {512, 5, 512}, Shape{512, 512, 5}},
      {"model.encoder.subsampler.conv_0.weight", {4, 3, 2}, Shape{4, 2, 3}},
      {"encoder.conv.scales", {4, 3, 2}, Shape{4, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Weights out = LasrCTCModel::sanitize({{c.key, tensor::zeros(c.shape)}});
    if (!c.want) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.key);
    EXPECT_EQ(out.begin()->second.shape(), *c.want);
  }
  // The transpose moves values, not just the shape.
  const Array w = tensor::reshape(tensor::arange(6), {1, 2, 3});
  const Array turned = LasrCTCModel::sanitize({{"a.conv.weight", w}}).at("a.conv.weight");
  EXPECT_EQ(turned.to_vector<int32_t>(), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
}

TEST(LasrCTCModel, FeaturesMatchTheNemoReference) {
  for (const std::string clip : {"short", "long"}) {
    SCOPED_TRACE(clip);
    const Array got = tensor::squeeze(fixture()->prepareFeatures(recording(clip)), 0);
    const Array want = expected().at(clip + ".features");
    ASSERT_EQ(got.shape(), want.shape());
    const float scale = tensor::max(tensor::abs(want)).item<float>();
    EXPECT_LT(tensor::max(tensor::abs(got - want)).item<float>(), 1e-4f * scale);
  }
  const ParakeetPreprocessConfig p = LasrCTCModel::preprocessConfig(128);
  EXPECT_EQ(p.sampleRate, 16000);
  EXPECT_EQ(p.normalize, "per_feature");
  EXPECT_EQ(p.window, "hann");
  EXPECT_EQ(p.features, 128);
  EXPECT_EQ(p.nFft, 512);
  EXPECT_EQ(p.winLength(), 400);
  EXPECT_EQ(p.hopLength(), 160);
  EXPECT_EQ(p.preemph, 0.97f);
  EXPECT_EQ(p.logZeroGuardValue, 5.9604645e-8f);
  EXPECT_FALSE(p.normalizeValidFrames);
}

TEST(LasrCTCModel, GreedyRecognitionMatchesTheReference) {
  auto m = fixture();
  ASSERT_TRUE(m->tokenizer);
  for (const std::string clip : {"short", "long"}) {
    SCOPED_TRACE(clip);
    const Array features = m->prepareFeatures(recording(clip));
    EXPECT_EQ(m->frameIds((*m)(features)), ids(clip + ".frames"));
    EXPECT_EQ(LasrCTCModel::greedyCTCCollapse(ids(clip + ".frames"), 1), ids(clip + ".ids"));
    auto p = m->defaultGenerationParameters();
    p.language = "en";
    const STTOutput out = m->generate(recording(clip), p);
    EXPECT_EQ(out.text, expectedJSON().at(clip + ".text").get<std::string>());
    EXPECT_EQ(out.generationTokens, static_cast<int64_t>(ids(clip + ".ids").size()));
    EXPECT_EQ(out.totalTokens, out.generationTokens);
    EXPECT_EQ(out.promptTokens, 0);
    EXPECT_EQ(out.promptTps, 0.0);
    EXPECT_EQ(out.peakMemoryUsage, 0.0);
    // The language is carried through, though recognition ignores it.
    EXPECT_EQ(out.language, std::optional<std::string>("en"));
    ASSERT_TRUE(out.segments);
    ASSERT_EQ(out.segments->size(), 1u);
    EXPECT_EQ(std::get<std::string>(out.segments->front().at("text")), out.text);
    EXPECT_EQ(std::get<double>(out.segments->front().at("start")), 0.0);
    EXPECT_EQ(std::get<double>(out.segments->front().at("end")), 0.0);
    EXPECT_GT(out.generationTps, 0.0);
    // Ready features, with or without the batch axis, give the same text.
    EXPECT_EQ(m->generate(features, p).text, out.text);
    EXPECT_EQ(m->generate(tensor::squeeze(features, 0), p).text, out.text);
  }
  EXPECT_EQ(m->generate(recording("short")).language, std::nullopt);
}

TEST(LasrCTCModel, GreedyCollapse) {
  struct Case {
    std::vector<int64_t> frames;
    int64_t blank;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {{0, 5, 5, 0, 5, 7, 7}, 0, {5, 5, 7}},
      {{3, 3, 4, 3}, 3, {4}},
      {{}, 0, {}},
      {{0, 0, 0}, 0, {}},
      {{2, 2, 2}, 0, {2}},
      {{1, 2, 1, 2}, 0, {1, 2, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(LasrCTCModel::greedyCTCCollapse(c.frames, c.blank), c.ids);
}

TEST(LasrCTCModel, InputPreparation) {
  LasrCTCConfig c;
  c.encoderConfig.numHiddenLayers = 1;
  c.encoderConfig.hiddenSize = 16;
  c.encoderConfig.numAttentionHeads = 2;
  c.encoderConfig.numKeyValueHeads = 2;
  c.encoderConfig.intermediateSize = 16;
  c.encoderConfig.subsamplingConvChannels = 8;
  c.vocabSize = 8;
  const LasrCTCModel m(c, std::nullopt);
  // 128 bins: [200, 128] is one utterance's features, not 200 stereo-like samples.
  EXPECT_EQ(m.prepareFeatures(tensor::zeros({200, 128})).shape(), (Shape{1, 200, 128}));
  EXPECT_EQ(m.prepareFeatures(tensor::zeros({2, 30, 128})).shape(), (Shape{2, 30, 128}));
  // [16000, 2] is averaged to 16000 samples: 101 frames of 128 bins.
  const Array tone = tensor::sin(tensor::arange(0.0, 16000.0, 1.0) * Array(0.05f));
  const Array stereo = tensor::stack({tone, tone * Array(3.0f)}, 1);
  const Array mixed = m.prepareFeatures(stereo);
  EXPECT_EQ(mixed.shape(), (Shape{1, 101, 128}));
  const Array mono = m.prepareFeatures(tone * Array(2.0f));
  EXPECT_LT(tensor::max(tensor::abs(mixed - mono)).item<float>(), 1e-4f);
  // No axes, no samples, and several channels of several rows are nothing the rules take.
  for (const Array& bad : {Array(1.0f), tensor::zeros({0}), tensor::zeros({4, 0}),
                           tensor::zeros({2, 5, 4}), tensor::zeros({3, 100, 127})}) {
    EXPECT_THROW(m.prepareFeatures(bad), std::invalid_argument) << bad.ndim();
  }
  // Whole-number samples are read as floats.
  EXPECT_EQ(m.prepareFeatures(tensor::zeros({800}, tensor::Dtype::Int16)).dtype(),
            tensor::Dtype::Float32);
}

TEST(LasrCTCModel, InputItCannotTakeGivesTheEmptyOutput) {
  auto m = fixture();
  // 13 feature frames is the fewest the subsampling takes at kernel 5 and stride 2.
  const Array features = m->prepareFeatures(recording("short"));
  const Array twelve = tensor::slice(features, {0, 0, 0}, {1, 12, 32});
  const Array thirteen = tensor::slice(features, {0, 0, 0}, {1, 13, 32});
  for (const Array& input : {Array(0.5f), tensor::zeros({0}), tensor::zeros({2, 3, 4}),
                             tensor::zeros({0, 40, 32}), twelve, tensor::zeros({1100})}) {
    SCOPED_TRACE(input.ndim());
    const STTOutput out = m->generate(input, m->defaultGenerationParameters());
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.generationTokens, 0);
    EXPECT_EQ(out.totalTokens, 0);
    EXPECT_EQ(out.generationTps, 0.0);
    ASSERT_TRUE(out.segments);
    EXPECT_EQ(std::get<std::string>(out.segments->front().at("text")), "");
  }
  // Thirteen frames make one encoder frame.
  const auto frames = m->frameIds((*m)(thirteen));
  EXPECT_EQ(frames.size(), 1u);
  const STTOutput one = m->generate(thirteen, m->defaultGenerationParameters());
  EXPECT_EQ(one.generationTokens, frames[0] == 1 ? 0 : 1);
  // The rate divides by at least a millisecond.
  EXPECT_LE(one.generationTps, 1000.0);
}

TEST(LasrCTCModel, TextWithoutATokenizer) {
  const fs::path folder =
      editedFolder("untokenized", [](const fs::path& f) { fs::remove(f / "tokenizer.json"); });
  auto m = LasrCTCModel::fromModelDirectory(folder);
  EXPECT_FALSE(m->tokenizer);
  EXPECT_EQ(m->decode({12, 7}), "12 7");
  EXPECT_EQ(m->decode({}), "");
  std::string want;
  for (int64_t id : ids("short.ids")) want += (want.empty() ? "" : " ") + std::to_string(id);
  EXPECT_EQ(m->generate(recording("short")).text, want);
  // An unreadable tokenizer.json is no tokenizer either.
  const fs::path broken = editedFolder("badtokenizer", [](const fs::path& f) {
    std::ofstream(f / "tokenizer.json") << "{\"model\": 3}";
  });
  EXPECT_FALSE(LasrCTCModel::fromModelDirectory(broken)->tokenizer);
  EXPECT_EQ(LasrCTCModel::fromModelDirectory(broken)->generate(recording("short")).text, want);
  fs::remove_all(folder);
  fs::remove_all(broken);
}

TEST(LasrCTCModel, Defaults) {
  const STTGenerateParameters p = fixture()->defaultGenerationParameters();
  EXPECT_EQ(p, recogniserDefaults(0, 1.0f, std::nullopt, 1200.0f));
  EXPECT_EQ(p.maxTokens, 0);
  EXPECT_EQ(p.chunkDuration, 1200.0f);
  EXPECT_EQ(fixture()->sampleRate(), 16000);
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(LasrCTCModel, TheStreamYieldsTheTextThenTheResult) {
  auto m = fixture();
  const STTOutput once = m->generate(recording("short"));
  const auto events = drain(m->generateStream(recording("short")));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].tokenText());
  EXPECT_EQ(*events[0].tokenText(), once.text);
  ASSERT_TRUE(events[1].output());
  EXPECT_EQ(events[1].output()->text, once.text);
  EXPECT_EQ(events[1].output()->generationTokens, once.generationTokens);
  // No text: the result alone.
  const auto quiet = drain(m->generateStream(tensor::zeros({100})));
  ASSERT_EQ(quiet.size(), 1u);
  ASSERT_TRUE(quiet[0].output());
  EXPECT_EQ(quiet[0].output()->text, "");
}

TEST(LasrCTCModel, TheRotaryBaseInsideRopeParametersIsTheOneUsed) {
  const fs::path folder = editedFolder("rope", [](const fs::path& f) {
    fs::copy_file(kData / "rope_config.json", f / "config.json",
                  fs::copy_options::overwrite_existing);
  });
  auto m = LasrCTCModel::fromModelDirectory(folder);
  EXPECT_EQ(m->config.encoderConfig.ropeTheta, 10000.0f);
  EXPECT_EQ(m->generate(recording("short")).text,
            expectedJSON().at("short.text").get<std::string>());
  fs::remove_all(folder);
}

TEST(LasrCTCModel, LoadingRules) {
  const auto refuses = [](const fs::path& folder, const std::string& part) {
    SCOPED_TRACE(folder.string());
    try {
      LasrCTCModel::fromModelDirectory(folder);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  const Weights weights = storedWeights();
  std::vector<fs::path> made;
  const auto edited = [&](const std::string& name, const std::function<void(Weights&)>& edit) {
    made.push_back(editedFolder(name, [&](const fs::path& f) {
      Weights w = weights;
      edit(w);
      saveWeights(f / "model.safetensors", w);
    }));
    return made.back();
  };
  // Keys with a leading "model." name no parameter.
  refuses(edited("prefixed",
                 [](Weights& w) {
                   Weights renamed;
                   for (const auto& [k, v] : w) renamed.emplace("model." + k, v);
                   w = renamed;
                 }),
          "model.");
  refuses(edited("missing", [](Weights& w) { w.erase("encoder.layers.1.conv.norm.running_var"); }),
          "encoder.layers.1.conv.norm.running_var");
  // A convolution already in [out, kernel, in] is turned once more and fails the shape check.
  refuses(edited("layout",
                 [](Weights& w) {
                   w.insert_or_assign(
                       "encoder.subsampler.conv_0.weight",
                       tensor::transpose(w.at("encoder.subsampler.conv_0.weight"), {0, 2, 1}));
                 }),
          "encoder.subsampler.conv_0.weight");
  refuses(edited("head", [](Weights& w) { w.erase("ctc_head.bias"); }), "ctc_head.bias");
  made.push_back(
      editedFolder("noweights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }));
  refuses(made.back(), "No safetensors files found in");
  made.push_back(
      editedFolder("noconfig", [](const fs::path& f) { fs::remove(f / "config.json"); }));
  refuses(made.back(), "config.json");
  made.push_back(editedFolder("badconfig", [](const fs::path& f) {
    std::ofstream(f / "config.json") << R"({"vocab_size": 32, "pad_token_id": 32})";
  }));
  refuses(made.back(), "pad_token_id");
  made.push_back(editedFolder("heads", [](const fs::path& f) {
    std::ofstream(f / "config.json") << R"({"encoder_config": {"num_attention_heads": 0}})";
  }));
  refuses(made.back(), "num_attention_heads");
  // The entries the network has no parameter for are dropped before the update; the fixture
  // holds them, so loading it at all shows that.
  EXPECT_TRUE(weights.count("encoder.layers.0.conv.norm.num_batches_tracked"));
  EXPECT_TRUE(weights.count("encoder.rotary_emb.inv_freq"));
  // Files merge in name order: "b.safetensors" wins over "a.safetensors".
  made.push_back(editedFolder("merge", [&](const fs::path& f) {
    fs::remove(f / "model.safetensors");
    Weights a = weights, b;
    a.insert_or_assign("ctc_head.bias", tensor::zeros({32}));
    b["ctc_head.bias"] = weights.at("ctc_head.bias");
    saveWeights(f / "b.safetensors", b);
    saveWeights(f / "a.safetensors", a);
  }));
  EXPECT_EQ(LasrCTCModel::fromModelDirectory(made.back())->generate(recording("short")).text,
            expectedJSON().at("short.text").get<std::string>());
  for (const auto& folder : made) fs::remove_all(folder);
}

TEST(LasrCTCModel, PretrainedPathsAndRepositoryIdentifiers) {
  try {
    LasrCTCModel::fromPretrained("not a repository", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    EXPECT_EQ(e.payload(), "Invalid LASR repository ID: not a repository");
  }
  // A "~" path names a folder under the home directory and loads without the network (each
  // test runs in a process of its own, so HOME may be moved).
  const fs::path home = fs::temp_directory_path() / "lasr-home";
  fs::remove_all(home);
  fs::create_directories(home);
  fs::copy(kData / "model", home / "model");
  const char* saved = std::getenv("HOME");
  const std::string previous = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  HubCache offline{fs::temp_directory_path() / "lasr-offline-cache", {}, "http://127.0.0.1:9"};
  std::string text;
  try {
    text = LasrCTCModel::fromPretrained("~/model", offline)->generate(recording("short")).text;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (saved)
    ::setenv("HOME", previous.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(text, expectedJSON().at("short.text").get<std::string>());
  fs::remove_all(home);
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LasrCTCModel, TheHubLoaderSendsTheTokenAndNeedsNoTokenizer) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server);
  fake.addFile("config.json", fileBytes(kData / "model" / "config.json"));
  fake.addFile("model.safetensors", fileBytes(kData / "model" / "model.safetensors"));
  fake.publish();
  const fs::path cache = fs::temp_directory_path() / "lasr-hub-cache";
  fs::remove_all(cache);
  const char* token = std::getenv("HF_TOKEN");
  const std::optional<std::string> saved = token ? std::optional<std::string>(token) : std::nullopt;
  ::setenv("HF_TOKEN", "lasr-secret", 1);
  std::shared_ptr<LasrCTCModel> m;
  try {
    m = LasrCTCModel::fromPretrained("acme/voice", HubCache{cache, {}, server.url()});
  } catch (...) {
  }
  if (saved)
    ::setenv("HF_TOKEN", saved->c_str(), 1);
  else
    ::unsetenv("HF_TOKEN");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->tokenizer);
  std::string want;
  for (int64_t id : ids("short.ids")) want += (want.empty() ? "" : " ") + std::to_string(id);
  EXPECT_EQ(m->generate(recording("short")).text, want);
  bool sent = false;
  for (const auto& request : server.requests())
    if (request.path.find("model.safetensors") != std::string::npos)
      sent = request.header("Authorization") == std::optional<std::string>("Bearer lasr-secret");
  EXPECT_TRUE(sent);
  fs::remove_all(cache);
}

TEST(LasrCTCModel, RowNineteenLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "lasr-registry-cache";
  for (const auto& type : {std::optional<std::string>(), std::optional<std::string>("lasr"),
                           std::optional<std::string>("lasr_ctc")}) {
    const STTModelPointer model =
        STT::loadModel((kData / "model").string(), type, std::nullopt, cache);
    ASSERT_TRUE(std::dynamic_pointer_cast<LasrCTCModel>(model));
    EXPECT_EQ(model->generate(recording("short"), model->defaultGenerationParameters()).text,
              expectedJSON().at("short.text").get<std::string>());
  }
}

}  // namespace
}  // namespace corvane
