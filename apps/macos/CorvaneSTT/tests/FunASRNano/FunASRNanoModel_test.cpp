// The Fun-ASR-Nano recogniser through its real loader against the plain-torch reference of
// tests/data/audio_lm_recogniser_fixtures.py: the filterbank, the stacking, the SANM encoder, the
// adaptor, the prompt and its embeddings, greedy ids and texts (plain, with hot words, with a
// context, in two chunks), the stream's pieces, the request refusals, the prompt texts and the
// checkpoint clean-up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/FunASRNano/FunASRNanoFeatures.h"
#include "CorvaneSTT/FunASRNano/FunASRNanoModel.h"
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

const fs::path& funASRFixtures() {
  static const fs::path dir = audio_lm_testing::fixtures("funasr");
  return dir;
}

const json& funASRExpected() {
  static const json j = [] {
    std::ifstream in(funASRFixtures() / "expected.json");
    return json::parse(in);
  }();
  return j;
}

const Array& funASRArray(const std::string& name) {
  static const auto all =
      tensor::load_safetensors((funASRFixtures() / "expected.safetensors").string()).arrays;
  return all.at(name);
}

std::shared_ptr<FunASRNanoModel> funASRModel() {
  static const auto m = FunASRNanoModel::fromModelDirectory(funASRFixtures() / "model");
  return m;
}

// The largest difference over the largest reference magnitude.
double funASRRelative(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  const Array fa = tensor::astype(a, Dtype::Float32), fb = tensor::astype(b, Dtype::Float32);
  const double scale = tensor::max(tensor::abs(fb)).item<float>();
  return tensor::max(tensor::abs(fa - fb)).item<float>() / (scale > 0 ? scale : 1.0);
}

// Keeps the ids of every decode, so the greedy ids themselves can be compared.
class FunASRRecordingTokenizer : public kestro::PretrainedTokenizer {
 public:
  explicit FunASRRecordingTokenizer(std::shared_ptr<kestro::PretrainedTokenizer> inner)
      : inner(std::move(inner)) {}
  std::vector<int> encode(const std::string& text) const override { return inner->encode(text); }
  std::vector<int> encode(const std::string& text, kestro::AddSpecialTokens add) const override {
    return inner->encode(text, add);
  }
  std::string decode(const std::vector<int>& ids) const override {
    last = ids;
    return inner->decode(ids);
  }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens s) const override {
    last = ids;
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

STTGenerateParameters funASRParameters(int64_t maxTokens, float chunkDuration = 1200.0f) {
  STTGenerateParameters p = funASRModel()->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  p.chunkDuration = chunkDuration;
  return p;
}

std::vector<STTGeneration> funASRDrain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(FunASRNanoModel, FilterbankMatchesTheReference) {
  const auto& model = *funASRModel();
  const Array second = funASRArray("audio.second");
  for (const char* window : {"hamming", "HANNING", "povey", "blackman"}) {
    SCOPED_TRACE(window);
    SenseVoiceFrontendConfig f = model.config.frontend;
    f.window = window;
    EXPECT_LT(funASRRelative(computeFbankFeatures(second, f), funASRArray(std::string("fbank.second.") + window)),
              1e-4);
  }
  const Array one = computeFbankFeatures(tensor::slice(second, {0}, {400}), model.config.frontend);
  EXPECT_EQ(one.shape(), (tensor::Shape{1, 8}));
  EXPECT_LT(funASRRelative(one, funASRArray("fbank.400")), 1e-4);
  const Array silence = computeFbankFeatures(tensor::zeros({800}), model.config.frontend);
  EXPECT_LT(funASRRelative(silence, funASRArray("fbank.silence")), 1e-6);
  EXPECT_NEAR(tensor::max(silence).item<float>(), std::log(1e-8f), 1e-4);
}

TEST(FunASRNanoModel, StackedFeaturesMonoMixAndRefusals) {
  const auto& model = *funASRModel();
  const Array second = funASRArray("audio.second");
  const Array stacked = model.extractFeatures(second);
  EXPECT_EQ(stacked.shape(), (tensor::Shape{17, 56}));  // 98 frames in rows of 6
  EXPECT_LT(funASRRelative(stacked, funASRArray("stacked.second")), 1e-4);
  const Array twice = tensor::stack({second, second}, 1);
  EXPECT_LT(funASRRelative(model.extractFeatures(twice), stacked), 1e-6);
  // One window: a single row whose seven frames are that frame.
  const Array single = model.extractFeatures(tensor::slice(second, {0}, {400}));
  ASSERT_EQ(single.shape(), (tensor::Shape{1, 56}));
  for (int k = 1; k < 7; ++k)
    EXPECT_LT(funASRRelative(tensor::slice(single, {0, 8 * k}, {1, 8 * k + 8}), tensor::slice(single, {0, 0}, {1, 8})),
              1e-7);
  for (const Array& bad : {tensor::zeros({0}), tensor::zeros({2, 2, 400}), tensor::zeros({399})})
    EXPECT_THROW(model.extractFeatures(bad), STTError);
}

TEST(FunASRNanoModel, EncoderAdaptorAndPromptMatchTheReference) {
  auto& model = *funASRModel();
  const Array audio = funASRArray("audio.short");
  const Array stacked = model.extractFeatures(audio);
  EXPECT_LT(funASRRelative(stacked, funASRArray("short.stacked")), 1e-4);
  const Array encoded = (*model.audioEncoder)(tensor::expand_dims(stacked, 0));
  EXPECT_LT(funASRRelative(tensor::squeeze(encoded, 0), funASRArray("short.encoded")), 1e-4);
  // Fifty frames merged in pairs; the stale copy of linear2.bias in the first file lost.
  const Array adapted = (*model.audioAdaptor)(encoded);
  EXPECT_EQ(adapted.shape(1), 25);
  EXPECT_LT(funASRRelative(tensor::squeeze(adapted, 0), funASRArray("short.adapted")), 1e-4);
  const auto [ids, embeddings] = model.prepareInputs(audio, std::nullopt, {}, true);
  const json& plain = funASRExpected()["plain"];
  EXPECT_EQ(ids.to_vector<int32_t>(), plain["prompt"].get<std::vector<int32_t>>());
  EXPECT_EQ(plain["placeholders"].get<int>(), 7);  // (50 − 1) / 8 + 1: only seven frames spliced in
  EXPECT_LT(funASRRelative(tensor::squeeze(embeddings, 0), funASRArray("short.embeddings")), 1e-4);
}

TEST(FunASRNanoModel, GreedyTranscriptsWithHotWordsAndContext) {
  auto model = funASRModel();
  auto recorder = std::make_shared<FunASRRecordingTokenizer>(model->tokenizer);
  model->tokenizer = recorder;
  struct Case {
    const char* name;
    FunASRNanoRequestOptions options;
  };
  const std::vector<Case> cases = {
      {"plain", {}},
      {"hot_words", {{"matrix", "  ", "tensor"}, std::nullopt}},
      {"context", {{}, std::string("  weekly budget review ")}},
  };
  const Array audio = funASRArray("audio.short");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json& e = funASRExpected()[c.name];
    const STTOutput o = model->generate(audio, funASRParameters(8), c.options);
    EXPECT_EQ(recorder->last, e["tokens"].get<std::vector<int>>());
    EXPECT_EQ(o.text, e["text"].get<std::string>());
    EXPECT_EQ(o.promptTokens, static_cast<int64_t>(e["prompt"].size()));
    EXPECT_EQ(o.generationTokens, static_cast<int64_t>(e["tokens"].size()));
    ASSERT_TRUE(o.segments);
    EXPECT_EQ(o.segments->size(), 1u);
  }
  model->tokenizer = recorder->inner;
  // One chunk: its pieces and the result, no space after it.
  const auto events = funASRDrain(model->generateStream(audio, funASRParameters(8), FunASRNanoRequestOptions{}));
  const json& pieces = funASRExpected()["plain"]["pieces"];
  ASSERT_EQ(events.size(), pieces.size() + 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(*events[i].tokenText(), pieces[i].get<std::string>());
  EXPECT_EQ(events.back().output()->text, funASRExpected()["plain"]["text"].get<std::string>());
}

TEST(FunASRNanoModel, TwoChunksStreamPiecesWithASpaceAfterEach) {
  auto model = funASRModel();
  const json& e = funASRExpected();
  const int64_t budget = e["chunked_max_tokens"].get<int64_t>();
  const Array audio = funASRArray("audio.short");
  const auto& chunks = e["chunked"];
  ASSERT_EQ(chunks.size(), 2u);
  std::vector<std::string> pieces;
  std::string joined;
  for (const auto& c : chunks) {
    for (const auto& p : c["pieces"]) pieces.push_back(p.get<std::string>());
    pieces.push_back(" ");
    if (!c["text"].get<std::string>().empty())
      joined += (joined.empty() ? "" : " ") + c["text"].get<std::string>();
  }
  FunASRNanoRequestOptions everyPosition;
  everyPosition.prefillStepSize = 1;
  for (const auto& options : {FunASRNanoRequestOptions{}, everyPosition}) {
    SCOPED_TRACE(options.prefillStepSize);
    const auto events = funASRDrain(model->generateStream(audio, funASRParameters(budget, 2.0f), options));
    ASSERT_FALSE(events.empty());
    std::vector<std::string> got;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].kind(), STTGeneration::Kind::token);
      got.push_back(*events[i].tokenText());
    }
    EXPECT_EQ(got, pieces);
    ASSERT_EQ(events.back().kind(), STTGeneration::Kind::result);
    const STTOutput& o = *events.back().output();
    EXPECT_EQ(o.text, joined);
    ASSERT_TRUE(o.segments);
    ASSERT_EQ(o.segments->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(std::get<std::string>((*o.segments)[i].at("text")), chunks[i]["text"].get<std::string>());
      EXPECT_NEAR(std::get<double>((*o.segments)[i].at("start")), chunks[i]["start"].get<double>(), 1e-6);
      EXPECT_NEAR(std::get<double>((*o.segments)[i].at("end")), chunks[i]["end"].get<double>(), 1e-6);
    }
  }
  // No budget: no chunk is processed.
  const STTOutput none = model->generate(audio, funASRParameters(0, 2.0f), {});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.promptTokens, 0);
  ASSERT_TRUE(none.segments);
  EXPECT_TRUE(none.segments->empty());
}

TEST(FunASRNanoModel, RequestsRefusedBeforeAnyModelWork) {
  auto model = funASRModel();
  const Array audio = tensor::zeros({1600});
  struct Case {
    const char* name;
    std::function<void(STTGenerateParameters&, FunASRNanoRequestOptions&)> change;
    Array audio;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"kvBits", [](auto& p, auto&) { p.kvBits = 4; }, audio},
      {"prefill step", [](auto&, auto& o) { o.prefillStepSize = 0; }, audio},
      {"NaN temperature", [&](auto& p, auto&) { p.temperature = nan; }, audio},
      {"negative temperature", [](auto& p, auto&) { p.temperature = -0.1f; }, audio},
      {"zero penalty", [](auto& p, auto&) { p.repetitionPenalty = 0; }, audio},
      {"infinite penalty", [](auto& p, auto&) { p.repetitionPenalty = INFINITY; }, audio},
      {"hot words and context", [](auto&, auto& o) { o.hotWords = {"a"}; o.context = "b"; }, audio},
      {"empty audio", [](auto&, auto&) {}, tensor::zeros({0})},
      {"rank 3", [](auto&, auto&) {}, tensor::zeros({1, 1600, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    STTGenerateParameters p = funASRParameters(4);
    FunASRNanoRequestOptions o;
    c.change(p, o);
    EXPECT_THROW(model->generate(c.audio, p, o), STTError);
    EXPECT_THROW(funASRDrain(model->generateStream(c.audio, p, o)), STTError);
    // The protocol entry answers with the empty output.
    if (!p.kvBits && o.prefillStepSize == 2048 && o.hotWords.empty()) {
      EXPECT_EQ(model->generate(c.audio, p).text, "");
    }
  }
  FunASRNanoModel bare(model->config);
  EXPECT_THROW(bare.generate(audio, funASRParameters(4), {}), STTError);
}

TEST(FunASRNanoModel, StoppedConsumerCancelsTheTask) {
  auto model = funASRModel();
  auto stream = model->generateStream(funASRArray("audio.short"), funASRParameters(512, 2.0f),
                                      FunASRNanoRequestOptions{});
  const auto first = stream.next().get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), STTGeneration::Kind::token);
  stream.cancel();
  bool result = false;
  try {
    while (auto e = stream.next().get()) result = result || e->kind() == STTGeneration::Kind::result;
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(result);
}

TEST(FunASRNanoPrompt, LanguageNamesInstructionsAndContextItems) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> names = {
      {std::nullopt, std::nullopt}, {"auto", std::nullopt}, {"  ", std::nullopt},
      {"zh_CN", "中文"},             {"yue", "中文"},         {" EN ", "英文"},
      {"Japanese", "日文"},          {"jp", "日文"},          {"fr", "fr"},
      {" French ", "French"}};
  for (const auto& [in, out] : names) EXPECT_EQ(languageName(in), out) << in.value_or("(none)");

  EXPECT_EQ(transcriptionInstruction(std::nullopt, {}, true), "语音转写：");
  EXPECT_EQ(transcriptionInstruction("zh_CN", {}, true), "语音转写成中文：");
  EXPECT_EQ(transcriptionInstruction("Auto", {}, true), "语音转写：");
  EXPECT_EQ(transcriptionInstruction("ja", {}, false), "语音转写成日文，不进行文本规整：");
  const std::string header =
      "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n";
  EXPECT_EQ(transcriptionInstruction(std::nullopt, contextItems({"matrix", " ", "tensor"}, std::nullopt), true),
            header + "热词列表：[matrix, tensor]\n语音转写：");
  EXPECT_EQ(transcriptionInstruction(std::nullopt, contextItems({}, "  weekly budget review \n"), true),
            header + "热词列表：[weekly budget review]\n语音转写：");
  EXPECT_TRUE(contextItems({" ", "\n"}, " ").empty());
  EXPECT_THROW(contextItems({"a"}, "b"), STTError);
  EXPECT_EQ(contextItems({"a"}, " "), std::vector<std::string>{"a"});
}

TEST(FunASRNanoWeights, SanitizeTable) {
  using W = FunASRNanoModel::Weights;
  const W in = {{"module.audio_encoder.encoders0.0.self_attn.fsmn_block.weight", tensor::zeros({16, 1, 5})},
                {"audio_encoder.encoders.0.self_attn.fsmn_block.weight", tensor::zeros({16, 5, 1})},
                {"module.llm.lm_head.weight", tensor::zeros({4, 2})},
                {"module.audio_adaptor.linear1.weight", tensor::zeros({3, 2})}};
  const W out = FunASRNanoModel::sanitizeWeights(in, true);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at("audio_encoder.encoders0.0.self_attn.fsmn_block.weight").shape(), (tensor::Shape{16, 5, 1}));
  EXPECT_EQ(out.at("audio_encoder.encoders.0.self_attn.fsmn_block.weight").shape(), (tensor::Shape{16, 5, 1}));
  EXPECT_EQ(out.at("audio_adaptor.linear1.weight").shape(), (tensor::Shape{3, 2}));
  EXPECT_EQ(FunASRNanoModel::sanitizeWeights(in, false).count("llm.lm_head.weight"), 1u);
  // The same key with and without the prefix: neither copy can be trusted.
  const W twice = {{"module.llm.model.norm.weight", tensor::zeros({2})}, {"llm.model.norm.weight", tensor::ones({2})}};
  try {
    FunASRNanoModel::sanitizeWeights(twice, true);
    ADD_FAILURE() << "accepted";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    EXPECT_NE(e.payload().find("llm.model.norm.weight"), std::string::npos);
  }
  // The module tree's paths are the checkpoint's.
  const auto named = funASRModel()->parameters();
  const std::map<std::string, Array> params(named.begin(), named.end());
  for (const char* key : {"audio_encoder.encoders0.0.self_attn.fsmn_block.weight",
                          "audio_adaptor.blocks.1.feed_forward.w_1.weight", "llm.model.embed_tokens.weight",
                          "llm.model.layers.1.self_attn.q_norm.weight", "audio_encoder.tp_norm.bias"})
    EXPECT_EQ(params.count(key), 1u) << key;
  EXPECT_EQ(params.at("audio_adaptor.blocks.0.feed_forward.w_1.weight").shape(), (tensor::Shape{8, 32}));
  EXPECT_EQ(params.count("llm.lm_head.weight"), 0u);
}

class FunASRFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("funasr-folder-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void writeConfig(const json& config) { std::ofstream(dir / "config.json") << config.dump(); }
  std::string failure() {
    try {
      FunASRNanoModel::fromModelDirectory(dir);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "loaded";
  }
  fs::path dir;
};

TEST_F(FunASRFolder, LoaderRefusals) {
  writeConfig({{"input_size", 400}});
  EXPECT_EQ(failure(), "Invalid input: Unsupported or inconsistent Fun-ASR-Nano configuration.");
  writeConfig({{"qwen_tokenizer_path", "../tokenizer"}});
  EXPECT_EQ(failure(), "Invalid input: Tokenizer directory must be inside the model directory.");
  writeConfig({{"qwen_tokenizer_path", "sub/../../x"}});
  EXPECT_EQ(failure(), "Invalid input: Tokenizer directory must be inside the model directory.");
  writeConfig({{"qwen_tokenizer_path", "."}});
  EXPECT_EQ(failure(), "Model not initialized: No Fun-ASR-Nano safetensors found.");
  writeConfig({{"qwen_tokenizer_path", "./Qwen3-0.6B/"}});
  EXPECT_EQ(failure(), "Model not initialized: No Fun-ASR-Nano safetensors found.");
  fs::remove(dir / "config.json");
  EXPECT_NE(failure(), "loaded");
  // A checkpoint missing the decoder fails the strict update.
  const fs::path source = funASRFixtures() / "model";
  fs::copy(source / "config.json", dir / "config.json");
  fs::copy(source / "Qwen3-0.6B", dir / "Qwen3-0.6B", fs::copy_options::recursive);
  auto weights = tensor::load_safetensors((source / "model-00002.safetensors").string()).arrays;
  std::erase_if(weights, [](const auto& kv) { return kv.first.rfind("module.llm.", 0) == 0; });
  tensor::save_safetensors((dir / "model.safetensors").string(), weights);
  EXPECT_NE(failure(), "loaded");
}

TEST_F(FunASRFolder, PretrainedTakesLocalFoldersAndRefusesBareWords) {
  const auto m = FunASRNanoModel::fromPretrained((funASRFixtures() / "model").string(), HubCache{});
  EXPECT_TRUE(m->tokenizer);
  try {
    FunASRNanoModel::fromPretrained("bareword", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
  }
}

TEST(FunASRNanoLoading, QuantizedDecoderLayersOnlyWhereScalesArePresent) {
  auto model = FunASRNanoModel::fromModelDirectory(funASRFixtures() / "q4");
  auto recorder = std::make_shared<FunASRRecordingTokenizer>(model->tokenizer);
  model->tokenizer = recorder;
  model->generate(funASRArray("audio.short"), funASRParameters(8), {});
  EXPECT_EQ(recorder->last, funASRExpected()["q4"]["tokens"].get<std::vector<int>>());
  for (const auto& [path, module] : model->leaf_modules()) {
    const bool quantized = dynamic_cast<const tensor::nn::QuantizedLinear*>(module.get()) ||
                           dynamic_cast<const tensor::nn::QuantizedEmbedding*>(module.get());
    EXPECT_EQ(quantized, path.rfind("llm.model.layers.", 0) == 0 && path.find("_proj") != std::string::npos)
        << path;
  }
  EXPECT_ANY_THROW(FunASRNanoModel::fromModelDirectory(funASRFixtures() / "q4_adaptor"));
}

std::string funASRFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FunASRNanoLoading, APretrainedRepositoryBringsItsTokenizerFolder) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server);
  const fs::path source = funASRFixtures() / "model";
  // Only the small stale file: the download is what is under test, so the update fails after it.
  for (const char* f : {"config.json", "model-00001.safetensors", "Qwen3-0.6B/tokenizer.json",
                        "Qwen3-0.6B/tokenizer_config.json"})
    hub.addFile(f, funASRFileBytes(source / f));
  hub.addFile("other/notes.bin", "not fetched");
  hub.publish();
  const fs::path cacheDir = fs::temp_directory_path() / ("funasr-pretrained-" + std::to_string(::getpid()));
  fs::remove_all(cacheDir);
  EXPECT_THROW(FunASRNanoModel::fromPretrained("acme/voice", HubCache{cacheDir, {}, server.url()}),
               tensor::nn::UpdateError);
  EXPECT_GE(hub.count("Qwen3-0.6B/tokenizer.json"), 1);
  EXPECT_GE(hub.count("model-00001.safetensors"), 1);
  EXPECT_EQ(hub.count("notes.bin"), 0);
  fs::remove_all(cacheDir);
}

}  // namespace
}  // namespace corvane
