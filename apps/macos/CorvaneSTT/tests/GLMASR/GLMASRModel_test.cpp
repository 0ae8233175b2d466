// The GLM-ASR recogniser through its real loader against the plain-torch reference of
// tests/data/audio_lm_recogniser_fixtures.py: log-mel, the tower with and without rotary
// positions, the merged prompt embeddings, greedy ids of 4 s and of 12 s in chunks, the 4-bit
// copy on its dequantized weights, the plain and chunked streams, audio too short for one token,
// the refusals, the checkpoint translation and the quantization lookup names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/GLMASR/GLMASRModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/AudioLMFixtures.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

const fs::path& glmASRFixtures() {
  static const fs::path dir = audio_lm_testing::fixtures("glmasr");
  return dir;
}

const json& glmASRExpected() {
  static const json j = [] {
    std::ifstream in(glmASRFixtures() / "expected.json");
    return json::parse(in);
  }();
  return j;
}

const Array& glmASRArray(const std::string& name) {
  static const auto all = tensor::load_safetensors((glmASRFixtures() / "expected.safetensors").string()).arrays;
  return all.at(name);
}

std::shared_ptr<GLMASRModel> glmASRModel(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<GLMASRModel>> cache;
  auto& m = cache[folder];
  if (!m) m = GLMASRModel::fromModelDirectory(glmASRFixtures() / folder);
  return m;
}

double glmASRRelative(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  const Array fa = tensor::astype(a, Dtype::Float32), fb = tensor::astype(b, Dtype::Float32);
  const double scale = tensor::max(tensor::abs(fb)).item<float>();
  return tensor::max(tensor::abs(fa - fb)).item<float>() / (scale > 0 ? scale : 1.0);
}

// Keeps the ids of the last whole-transcript decode.
class GLMASRRecordingTokenizer : public kestro::PretrainedTokenizer {
 public:
  explicit GLMASRRecordingTokenizer(std::shared_ptr<kestro::PretrainedTokenizer> inner) : inner(std::move(inner)) {}
  std::vector<int> encode(const std::string& text) const override { return inner->encode(text); }
  std::vector<int> encode(const std::string& text, kestro::AddSpecialTokens add) const override {
    return inner->encode(text, add);
  }
  std::string decode(const std::vector<int>& ids) const override {
    if (ids.size() != 1) last = ids;
    return inner->decode(ids);
  }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens s) const override {
    if (ids.size() != 1) last = ids;
    return inner->decode(ids, s);
  }
  std::optional<int> tokenToId(const std::string& t) const override { return inner->tokenToId(t); }
  std::optional<int> eosTokenId() const override { return inner->eosTokenId(); }
  std::vector<int> applyChatTemplate(const json& m, kestro::GenerationPrompt p) const override {
    return inner->applyChatTemplate(m, p);
  }
  std::shared_ptr<kestro::PretrainedTokenizer> inner;
  mutable std::vector<int> last;
};

std::vector<STTGeneration> glmASRDrain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

STTGenerateParameters glmASRParameters(int64_t maxTokens) {
  STTGenerateParameters p = glmASRModel("rope")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

TEST(GLMASRModel, FrontEndTowerAndMergedEmbeddingsMatchTheReference) {
  const Array four = glmASRArray("audio.four");
  for (const char* variant : {"rope", "norope"}) {
    SCOPED_TRACE(variant);
    auto& m = *glmASRModel(variant);
    const std::string v = variant;
    const Array features = m.preprocessAudio(four);
    EXPECT_EQ(features.shape(), (tensor::Shape{1, 400, 16}));
    EXPECT_LT(glmASRRelative(tensor::squeeze(features, 0), glmASRArray(v + ".features")), 1e-4);
    const Array hidden = (*m.audioEncoder->layerNorm)((*m.audioEncoder->whisper)(features));
    EXPECT_LT(glmASRRelative(tensor::squeeze(hidden, 0), glmASRArray(v + ".hidden")), 1e-4);
    const auto [audio, n] = (*m.audioEncoder)(features);
    EXPECT_EQ(n, 50);  // 200 encoder frames merged in fours
    EXPECT_LT(glmASRRelative(tensor::squeeze(audio, 0), glmASRArray(v + ".audio")), 1e-4);
    const json& e = glmASRExpected()[variant];
    const auto [ids, p] = m.promptIds(n);
    EXPECT_EQ(ids, e["prompt"].get<std::vector<int32_t>>());
    EXPECT_EQ(p, e["prefix"].get<int>());
    const Array idArray(ids, {1, static_cast<int>(ids.size())});
    const Array merged = m.mergeAudioEmbeddings(idArray, audio, {{p}}, std::vector<std::vector<int>>{{n}}, nullptr);
    EXPECT_LT(glmASRRelative(tensor::squeeze(merged, 0), glmASRArray(v + ".embeddings")), 1e-4);
    // A decoding step leaves the embeddings alone.
    KVCacheList caches = m.makeCache();
    tensor::eval((*m.languageModel)(std::nullopt, &caches, merged));
    const Array step = m.mergeAudioEmbeddings(idArray, audio, {{p}}, std::nullopt, &caches);
    EXPECT_LT(glmASRRelative(step, (*m.languageModel->model->embedTokens)(idArray)), 1e-7);
  }
  auto& m = *glmASRModel("rope");
  const Array ready = tensor::zeros({1, 40, 16});
  EXPECT_EQ(m.preprocessAudio(ready).shape(), ready.shape());
  EXPECT_EQ(m.preprocessAudio(tensor::zeros({40, 16})).shape(), ready.shape());
}

TEST(GLMASRModel, GreedyTranscriptsOfEveryVariant) {
  const Array four = glmASRArray("audio.four");
  struct Case {
    const char* folder;
    const char* expected;
    Array audio;
  };
  const std::vector<Case> cases = {{"rope", "rope", four},
                                   {"norope", "norope", four},
                                   {"q4", "q4", four},
                                   {"rope", "tiny", tensor::slice(four, {0}, {300})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto m = glmASRModel(c.folder);
    auto recorder = std::make_shared<GLMASRRecordingTokenizer>(m->tokenizer);
    m->tokenizer = recorder;
    const json& e = glmASRExpected()[c.expected];
    for (const float temperature : {0.0f, 0.8f}) {
      const STTOutput o = m->generate(c.audio, 8, temperature, 0.1f, 3, false);
      EXPECT_EQ(recorder->last, e["tokens"].get<std::vector<int>>());
      EXPECT_EQ(o.text, e["text"].get<std::string>());
      EXPECT_EQ(o.promptTokens, static_cast<int64_t>(e["prompt"].size()));
      EXPECT_EQ(o.generationTokens, static_cast<int64_t>(e["tokens"].size()));
      EXPECT_FALSE(o.segments);
      EXPECT_FALSE(o.language);
    }
    m->tokenizer = recorder->inner;
  }
  // The 8-bit entry of one layer came through its table name.
  const auto leaves = glmASRModel("q4")->leaf_modules();
  for (const auto& [path, module] : leaves) {
    const auto* q = dynamic_cast<const tensor::nn::QuantizedLinear*>(module.get());
    if (path == "language_model.model.layers.0.mlp.gate_proj") {
      ASSERT_TRUE(q);
      EXPECT_EQ(q->bits(), 8);
    } else if (path.find("_proj") != std::string::npos && path.rfind("language_model", 0) == 0) {
      ASSERT_TRUE(q) << path;
      EXPECT_EQ(q->bits(), 4);
    } else {
      EXPECT_FALSE(q) << path;
    }
  }
}

TEST(GLMASRModel, LongAudioIsChunkedAndStreamed) {
  auto m = glmASRModel("rope");
  const Array twelve = glmASRArray("audio.twelve");
  const json& chunks = glmASRExpected()["chunked"];
  std::string joined;
  std::vector<std::string> pieces;
  for (const auto& c : chunks) {
    const std::string t = c["text"].get<std::string>();
    if (t.empty()) continue;
    pieces.push_back(joined.empty() ? t : " " + t);
    joined += (joined.empty() ? "" : " ") + t;
  }
  const STTOutput o = m->generate(twelve, glmASRParameters(8));
  EXPECT_EQ(o.text, joined);
  ASSERT_TRUE(o.segments);
  ASSERT_EQ(o.segments->size(), chunks.size());
  int64_t prompts = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(std::get<std::string>((*o.segments)[i].at("text")), chunks[i]["text"].get<std::string>());
    EXPECT_NEAR(std::get<double>((*o.segments)[i].at("start")), chunks[i]["start"].get<double>(), 1e-6);
    EXPECT_NEAR(std::get<double>((*o.segments)[i].at("end")), chunks[i]["end"].get<double>(), 1e-6);
    prompts += static_cast<int64_t>(chunks[i]["prompt"].size());
  }
  EXPECT_EQ(o.promptTokens, prompts);
  const auto events = glmASRDrain(m->generateStream(twelve, glmASRParameters(8)));
  ASSERT_EQ(events.size(), pieces.size() + 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(*events[i].tokenText(), pieces[i]);
  ASSERT_EQ(events.back().kind(), STTGeneration::Kind::result);
  EXPECT_EQ(events.back().output()->text, joined);

  // The window is 250 frames of 320 samples: 5 s.
  EXPECT_FALSE(m->planAudioChunks(tensor::zeros({80000}), 1200.0f));
  const auto cut = m->planAudioChunks(tensor::zeros({80160}), 1200.0f);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(m->planAudioChunks(tensor::zeros({160000, 1}), 1200.0f));
  const auto short_ = m->planAudioChunks(tensor::zeros({64000}), 2.0f);
  ASSERT_TRUE(short_);
  for (const auto& c : *short_) EXPECT_LE(c.samples.shape(0), 64000);
  EXPECT_GE(short_->size(), 2u);
}

TEST(GLMASRModel, PlainStreamMatchesGenerate) {
  auto m = glmASRModel("rope");
  const Array four = glmASRArray("audio.four");
  const json& e = glmASRExpected()["rope"];
  const auto events = glmASRDrain(m->generateStream(four, glmASRParameters(8)));
  const auto& pieces = e["pieces"];
  ASSERT_EQ(events.size(), pieces.size() + 2);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(*events[i].tokenText(), pieces[i].get<std::string>());
  EXPECT_EQ(events[pieces.size()].kind(), STTGeneration::Kind::info);
  const STTOutput& o = *events.back().output();
  EXPECT_EQ(o.text, m->generate(four, glmASRParameters(8)).text);
  EXPECT_EQ(o.generationTokens, static_cast<int64_t>(pieces.size()));
  // No budget: the prompt still counts.
  const STTOutput none = m->generate(four, 0, 0.0f, 0.95f, 0, false);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.generationTokens, 0);
  EXPECT_EQ(none.promptTokens, static_cast<int64_t>(e["prompt"].size()));
}

TEST(GLMASRModel, RefusalsAndMissingTokenizer) {
  auto m = glmASRModel("rope");
  EXPECT_THROW(m->generate(tensor::zeros({0}), 8, 0.0f, 1.0f, 0, false), STTError);
  EXPECT_THROW(m->generate(tensor::zeros({1600}), -1, 0.0f, 1.0f, 0, false), STTError);
  EXPECT_EQ(m->generate(tensor::zeros({0}), glmASRParameters(8)).text, "");
  EXPECT_THROW(glmASRDrain(m->generateStream(tensor::zeros({0}), glmASRParameters(8))), STTError);
  GLMASRModel bare(m->config);
  try {
    glmASRDrain(bare.generateStream(tensor::zeros({1600}), 4, 0.0f, 1.0f));
    ADD_FAILURE() << "streamed";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_EQ(e.payload(), "Tokenizer not loaded");
  }
  EXPECT_THROW(bare.generate(tensor::zeros({1600}), 4, 0.0f, 1.0f, 0, false), STTError);
  try {
    GLMASRModel::fromPretrained("no-slash", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const GLMASRModelError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid repository ID: no-slash");
    EXPECT_EQ(e.domain(), "GLMASRModel");
    EXPECT_EQ(e.code(), 1);
  }
}

TEST(GLMASRWeights, SanitizeAndLookupNames) {
  const GLMASRModel::Weights in = {
      {"audio_encoder.adapting.0.weight", tensor::zeros({4, 8})},
      {"audio_encoder.adapting.2.bias", tensor::zeros({4})},
      {"model.layers.3.self_attn.o_proj.weight", tensor::zeros({2, 2})},
      {"lm_head.weight", tensor::zeros({5, 2})},
      {"language_model.lm_head.weight", tensor::zeros({5, 3})},
      {"audio_encoder.whisper.conv1.weight", tensor::zeros({12, 16, 3})},
      {"audio_encoder.whisper.conv2.weight", tensor::zeros({12, 3, 12})},
  };
  const auto out = GLMASRModel::sanitize(in);
  EXPECT_EQ(out.size(), 6u);  // the two head keys meet
  EXPECT_EQ(out.at("audio_encoder.adapting.fc1.weight").shape(), (tensor::Shape{4, 8}));
  EXPECT_EQ(out.count("audio_encoder.adapting.fc2.bias"), 1u);
  EXPECT_EQ(out.count("language_model.model.layers.3.self_attn.o_proj.weight"), 1u);
  EXPECT_EQ(out.count("language_model.lm_head.weight"), 1u);
  EXPECT_EQ(out.at("audio_encoder.whisper.conv1.weight").shape(), (tensor::Shape{12, 3, 16}));
  EXPECT_EQ(out.at("audio_encoder.whisper.conv2.weight").shape(), (tensor::Shape{12, 3, 12}));
  const std::vector<std::pair<std::string, std::string>> names = {
      {"language_model.model.layers.0.mlp.gate_proj", "model.layers.0.mlp.gate_proj"},
      {"language_model.lm_head", "lm_head"},
      {"language_model.model.embed_tokens", "model.embed_tokens"},
      {"audio_encoder.adapting.fc1", "audio_encoder.adapting.fc1"},
      {"language_model.other", "language_model.other"}};
  for (const auto& [path, name] : names) EXPECT_EQ(GLMASRModel::quantizationLookupName(path), name);
  // The module tree's own paths.
  const auto named = glmASRModel("rope")->parameters();
  const std::map<std::string, Array> params(named.begin(), named.end());
  for (const char* key : {"audio_encoder.whisper.conv1.weight", "audio_encoder.whisper.layers.0.self_attn.q_proj.bias",
                          "audio_encoder.layer_norm.weight", "audio_encoder.proj.weight",
                          "audio_encoder.adapting.fc1.weight", "audio_encoder.audio_bos_eos_token.weight",
                          "audio_encoder.whisper.embed_positions.weight", "language_model.model.embed_tokens.weight",
                          "language_model.model.layers.0.mlp.up_proj.weight", "language_model.model.norm.weight",
                          "language_model.lm_head.weight"})
    EXPECT_EQ(params.count(key), 1u) << key;
  EXPECT_EQ(params.count("audio_encoder.whisper.layers.0.self_attn.k_proj.bias"), 0u);
  const auto [boa, eoa] = glmASRModel("rope")->audioEncoder->getBoaEoaTokens();
  EXPECT_EQ(boa.shape(), (tensor::Shape{32}));
}

TEST(GLMASRLanguageModel, TiedHeadBiasesAndHeadWidth) {
  LlamaConfig c;
  c.vocabSize = 10;
  c.hiddenSize = 8;
  c.intermediateSize = 6;
  c.numHiddenLayers = 2;
  c.numAttentionHeads = 2;
  c.numKeyValueHeads = 1;
  c.headDim = 6;
  c.tieWordEmbeddings = true;
  c.attentionBias = true;
  c.mlpBias = true;
  GLMASRLanguageModel lm(c);
  const auto named = lm.parameters();
  const std::map<std::string, Array> params(named.begin(), named.end());
  EXPECT_EQ(params.count("lm_head.weight"), 0u);
  EXPECT_EQ(params.at("model.layers.0.self_attn.q_proj.weight").shape(), (tensor::Shape{12, 8}));
  EXPECT_EQ(params.at("model.layers.0.self_attn.o_proj.weight").shape(), (tensor::Shape{8, 12}));
  EXPECT_EQ(params.count("model.layers.1.self_attn.k_proj.bias"), 1u);
  EXPECT_EQ(params.count("model.layers.1.mlp.down_proj.bias"), 1u);
  EXPECT_EQ(lm.kvHeads(), (std::vector<int>{1, 1}));
  const Array logits = lm(Array(std::vector<int32_t>{1, 2, 3}, {1, 3}));
  EXPECT_EQ(logits.shape(), (tensor::Shape{1, 3, 10}));
  const Array hidden = (*lm.model)(Array(std::vector<int32_t>{1, 2, 3}, {1, 3}), nullptr, std::nullopt);
  EXPECT_LT(glmASRRelative(logits, tensor::matmul(hidden, tensor::transpose(lm.model->embedTokens->weight, {1, 0}))),
            1e-5);
  EXPECT_THROW(lm(std::nullopt), std::invalid_argument);
}

class GLMASRFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("glmasr-folder-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(glmASRFixtures() / "q4"))
      fs::copy(entry.path(), dir / entry.path().filename());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(GLMASRFolder, SkippedLayerLeavesItsScalesOverAndTheRegistryLoadsTheFolder) {
  const auto viaRegistry = STT::loadModel(dir.string(), std::nullopt, HubCache{});
  EXPECT_TRUE(std::dynamic_pointer_cast<GLMASRModel>(viaRegistry));
  json config = json::parse(std::ifstream(dir / "config.json"));
  config["quantization"]["model.layers.1.mlp.up_proj"] = false;
  std::ofstream(dir / "config.json") << config.dump();
  EXPECT_ANY_THROW(GLMASRModel::fromModelDirectory(dir));
  fs::remove(dir / "model.safetensors");
  EXPECT_ANY_THROW(GLMASRModel::fromModelDirectory(dir));
}

TEST(GLMASRLoading, APretrainedRepositoryIsMirroredThenLoaded) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server);
  for (const char* f : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"}) {
    std::ifstream in(glmASRFixtures() / "rope" / f, std::ios::binary);
    hub.addFile(f, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  hub.publish();
  const fs::path cacheDir = fs::temp_directory_path() / ("glmasr-pretrained-" + std::to_string(::getpid()));
  fs::remove_all(cacheDir);
  const auto model = GLMASRModel::fromPretrained("acme/voice", HubCache{cacheDir, {}, server.url()});
  EXPECT_EQ(model->generate(glmASRArray("audio.four"), 8, 0.0f, 1.0f, 0, false).text,
            glmASRExpected()["rope"]["text"].get<std::string>());
  fs::remove_all(cacheDir);
}

}  // namespace
}  // namespace corvane
