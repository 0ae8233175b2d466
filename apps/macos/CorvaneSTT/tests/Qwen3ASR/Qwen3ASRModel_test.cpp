// The Qwen3-ASR recogniser through its real loaders against the plain-torch reference of
// tests/data/make_qwen3asr_fixtures.py (its "models" folders, written into the build tree once):
// prompt ids, logits, greedy ids and transcripts of a short and a chunked long recording, the
// bfloat16 and untied copies, the stream (with and without the model's language line), the
// request checks, the language and output rules, the tokenizer against the plain-Python
// reference, and the tokenizer file written from vocab.json.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneSTT/tests/Qwen3ASR/Qwen3ASRFixtures.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

using qwen3asr_testing::models;

const json& expected() {
  static const json j = [] {
    std::ifstream in(models() / "expected.json");
    return json::parse(in);
  }();
  return j;
}

const Array& arrays(const std::string& name) {
  static const auto all =
      tensor::load_safetensors((models() / "expected.safetensors").string()).arrays;
  return all.at(name);
}

std::shared_ptr<Qwen3ASRModel> loaded(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<Qwen3ASRModel>> cache;
  auto& m = cache[folder];
  if (!m) m = Qwen3ASRModel::fromModelDirectory(models() / folder);
  return m;
}

Qwen3ASRRequest limited(int64_t maxTokens, float chunkDuration = 1200.0f) {
  Qwen3ASRRequest r;
  r.maxTokens = maxTokens;
  r.chunkDuration = chunkDuration;
  return r;
}

constexpr int64_t kMaxTokens = 8;

std::string trim(const std::string& s) {
  return splitLanguagePrefix(s).second;
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

double relativeDiff(const Array& a, const Array& b) {
  if (a.size() != b.size()) return 1e9;
  const Array fa = tensor::flatten(tensor::astype(a, Dtype::Float32));
  const Array fb = tensor::flatten(tensor::astype(b, Dtype::Float32));
  const double scale = tensor::max(tensor::abs(fb)).item<float>();
  return tensor::max(tensor::abs(fa - fb)).item<float>() / (scale > 0 ? scale : 1.0);
}

// Forwards to a model's tokenizer and keeps the ids of every decode: generate decodes each
// chunk's greedy ids once, so this shows the ids themselves, not only their text.
class RecordingTokenizer : public kestro::PretrainedTokenizer {
 public:
  explicit RecordingTokenizer(std::shared_ptr<kestro::PretrainedTokenizer> inner)
      : inner(std::move(inner)) {}
  std::vector<int> encode(const std::string& text) const override { return inner->encode(text); }
  std::vector<int> encode(const std::string& text, kestro::AddSpecialTokens add) const override {
    return inner->encode(text, add);
  }
  std::string decode(const std::vector<int>& ids) const override {
    decoded.push_back(ids);
    return inner->decode(ids);
  }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens special) const override {
    decoded.push_back(ids);
    return inner->decode(ids, special);
  }
  std::optional<int> tokenToId(const std::string& token) const override {
    return inner->tokenToId(token);
  }
  std::optional<int> eosTokenId() const override { return inner->eosTokenId(); }
  std::vector<int> applyChatTemplate(const nlohmann::json& messages,
                                     kestro::GenerationPrompt prompt) const override {
    return inner->applyChatTemplate(messages, prompt);
  }

  std::shared_ptr<kestro::PretrainedTokenizer> inner;
  mutable std::vector<std::vector<int>> decoded;
};

// The ids a model's tokenizer decodes during `run`; the model keeps its own tokenizer after.
template <class F>
std::vector<std::vector<int>> decodedIds(Qwen3ASRModel& m, F&& run) {
  auto recorder = std::make_shared<RecordingTokenizer>(m.tokenizer);
  m.tokenizer = recorder;
  try {
    run();
  } catch (...) {
    m.tokenizer = recorder->inner;
    throw;
  }
  m.tokenizer = recorder->inner;
  return recorder->decoded;
}

std::vector<int> idsOf(const json& list) {
  return list.get<std::vector<int>>();
}

template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(Qwen3ASRModel, BothLayoutsLoadToTheSameParameters) {
  for (const char* folder : {"original", "flat"}) {
    SCOPED_TRACE(folder);
    auto m = loaded(folder);
    EXPECT_FALSE(m->lmHead);  // tied: the checkpoint's head is dropped
    EXPECT_EQ(m->audioTower->conv2d1->weight.shape(), (tensor::Shape{8, 3, 3, 1}));
    std::set<std::string> params;
    for (const auto& [key, value] : m->parameters()) params.insert(key);
    EXPECT_TRUE(params.count("model.layers.0.self_attn.q_proj.weight"));
    EXPECT_TRUE(params.count("audio_tower.layers.1.self_attn.k_proj.bias"));
    EXPECT_TRUE(params.count("model.layers.1.self_attn.k_norm.weight"));
    EXPECT_FALSE(params.count("lm_head.weight"));
  }
  EXPECT_LT(relativeDiff(loaded("original")->audioTower->conv2d1->weight,
                         loaded("flat")->audioTower->conv2d1->weight),
            1e-7);
}

TEST(Qwen3ASRModel, TheRegistryRowLoadsTheFolder) {
  const STTModelPointer m =
      STT::loadModel((models() / "original").string(), std::nullopt, HubCache{});
  EXPECT_NE(dynamic_cast<Qwen3ASRModel*>(m.get()), nullptr);
}

TEST(Qwen3ASRModel, FromPretrainedFetchesTheRepositoryThroughTheHub) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/qwen3-asr");
  int files = 0;
  for (const auto& e : fs::directory_iterator(models() / "flat")) {
    std::ifstream in(e.path(), std::ios::binary);
    hub.addFile(e.path().filename().string(),
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ++files;
  }
  hub.publish();
  const fs::path dir = fs::temp_directory_path() / ("qwen3asr-hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const HubCache cache{dir, {}, server.url()};
  auto m = Qwen3ASRModel::fromPretrained("acme/qwen3-asr", cache);
  EXPECT_EQ(hub.count("/qwen3-asr/resolve/"), files);
  // The snapshot loads the folder's parameters and tokenizer.
  const auto want = loaded("flat")->parameters();
  const auto got = m->parameters();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(relativeDiff(got[i].second, want[i].second), 0) << got[i].first;
  }
  ASSERT_TRUE(m->tokenizer);
  const std::string text = "the speech, hello world";
  EXPECT_EQ(m->tokenizer->encode(text), loaded("flat")->tokenizer->encode(text));
  // A second load is served from the cache.
  Qwen3ASRModel::fromPretrained("acme/qwen3-asr", cache);
  EXPECT_EQ(hub.count("/qwen3-asr/resolve/"), files);
  fs::remove_all(dir);
}

TEST(Qwen3ASRModel, PromptAndFirstLogitsMatchTheReference) {
  auto m = loaded("original");
  const Array audio = arrays("audio.short");
  const Qwen3ASRAudioInput input = m->preprocessAudio(audio);
  EXPECT_EQ(input.features.shape(), (tensor::Shape{1, 16, 300}));
  EXPECT_EQ(input.numAudioTokens, 38);
  const Array ids = m->buildPrompt(input.numAudioTokens, "", std::nullopt);
  const auto want = expected()["short"][0]["prompt"].get<std::vector<int32_t>>();
  EXPECT_EQ(tensor::flatten(ids).to_vector<int32_t>(), want);
  const auto lastLogits = [&](const Qwen3ASRAudioInput& in) {
    const Array prompt = m->buildPrompt(in.numAudioTokens, "", std::nullopt);
    const Array logits = (*m)(prompt, std::nullopt, in.features, in.featureAttentionMask);
    const int L = logits.shape(1), V = logits.shape(2);
    return tensor::slice(logits, {0, L - 1, 0}, {1, L, V});
  };
  EXPECT_LT(relativeDiff(lastLogits(input), arrays("short.0")), 1e-4);
  // Every 30 s chunk of the 70 s recording, cut where the reference cut it.
  const auto pieces = splitAudioIntoChunks(arrays("audio.long"), 16000, 30.0f, 1.0f, 5.0f, 100.0f);
  const json& chunks = expected()["long"];
  ASSERT_EQ(pieces.size(), chunks.size());
  ASSERT_GE(pieces.size(), 3u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(pieces[i].second, chunks[i]["start"].get<double>(), 1e-4);
    EXPECT_LT(relativeDiff(lastLogits(m->preprocessAudio(pieces[i].first)),
                           arrays("long." + std::to_string(i))),
              1e-4);
  }
}

TEST(Qwen3ASRModel, GenerateMatchesTheReferenceOnShortAndChunkedAudio) {
  for (const char* folder : {"original", "flat"}) {
    SCOPED_TRACE(folder);
    auto m = loaded(folder);
    for (const auto& [name, chunkDuration] :
         std::vector<std::pair<std::string, float>>{{"short", 1200.0f}, {"long", 30.0f}}) {
      SCOPED_TRACE(name);
      const json& chunks = expected()[name];
      STTOutput out;
      const auto ids = decodedIds(*m, [&] {
        out = m->generate(arrays("audio." + name), limited(kMaxTokens, chunkDuration));
      });
      ASSERT_EQ(ids.size(), chunks.size());
      for (std::size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(ids[i], idsOf(chunks[i]["tokens"])) << "chunk " << i;
      std::string joined;
      int64_t tokens = 0;
      ASSERT_TRUE(out.segments);
      ASSERT_EQ(out.segments->size(), chunks.size());
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string text = trim(chunks[i]["text"].get<std::string>());
        joined += (i ? " " : "") + text;
        tokens += static_cast<int64_t>(chunks[i]["tokens"].size());
        const STTSegment& s = (*out.segments)[i];
        EXPECT_EQ(std::get<std::string>(s.at("text")), text);
        EXPECT_NEAR(std::get<double>(s.at("start")), chunks[i]["start"].get<double>(), 1e-4);
        EXPECT_NEAR(std::get<double>(s.at("end")), chunks[i]["end"].get<double>(), 1e-4);
      }
      EXPECT_EQ(out.text, trim(joined));
      EXPECT_EQ(out.generationTokens, tokens);
      EXPECT_EQ(out.totalTokens, out.promptTokens + out.generationTokens);
      // No language was asked for and the model wrote no language line.
      if (!out.text.empty()) {
        EXPECT_EQ(out.language, "English");
      }
    }
  }
}

TEST(Qwen3ASRModel, QuantizedTextLayersDecodeLikeTheirDequantizedReference) {
  auto m = loaded("q4");
  EXPECT_TRUE(m->model->layers[0].selfAttn->qProj->parameters().size() >=
              3);  // weight, scales, biases
  EXPECT_EQ(m->audioTower->proj1->weight.dtype(), Dtype::Float32);
  STTOutput out;
  const auto ids =
      decodedIds(*m, [&] { out = m->generate(arrays("audio.short"), limited(kMaxTokens)); });
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], idsOf(expected()["q4"]["tokens"]));
  EXPECT_EQ(out.text, trim(expected()["q4"]["text"].get<std::string>()));
  EXPECT_EQ(out.generationTokens, static_cast<int64_t>(expected()["q4"]["tokens"].size()));
  // Scales for the audio tower are refused by the strict update, naming the key.
  EXPECT_NE(messageOf([&] {
              Qwen3ASRModel::fromModelDirectory(models() / "q4_tower");
            }).find("audio_tower.proj1.scales"),
            std::string::npos);
}

TEST(Qwen3ASRModel, AFolderWithTheOlderTokenizerFilesTranscribesTheSame) {
  auto m = loaded("vocab_files");
  EXPECT_TRUE(fs::exists(models() / "vocab_files" / "tokenizer.json"));
  const Array audio = arrays("audio.short");
  const Array ids = m->buildPrompt(m->preprocessAudio(audio).numAudioTokens, "", std::nullopt);
  EXPECT_EQ(tensor::flatten(ids).to_vector<int32_t>(),
            expected()["short"][0]["prompt"].get<std::vector<int32_t>>());
  EXPECT_EQ(m->generate(audio, limited(kMaxTokens)).text,
            loaded("flat")->generate(audio, limited(kMaxTokens)).text);
}

TEST(Qwen3ASRModel, OneTokenBudgetGivesOneToken) {
  EXPECT_EQ(loaded("flat")->generate(arrays("audio.short"), limited(1)).generationTokens, 1);
}

TEST(Qwen3ASRModel, StreamHidesNothingButTheLanguageLineAndEndsWithTheWholeDecode) {
  auto m = loaded("flat");
  const json& chunk = expected()["short"][0];
  const std::string text = chunk["text"].get<std::string>();
  const auto count = static_cast<int64_t>(chunk["tokens"].size());
  // Without a language, pieces wait for the language line that never comes: one piece at the end.
  auto events = drain(m->generateStream(arrays("audio.short"), limited(kMaxTokens)));
  ASSERT_GE(events.size(), 2u);
  std::string pieces;
  std::size_t tokenEvents = 0;
  for (const auto& e : events)
    if (const auto* t = e.tokenText()) pieces += *t, ++tokenEvents;
  EXPECT_EQ(tokenEvents, text.empty() ? 0u : 1u);
  EXPECT_EQ(events[events.size() - 2].kind(), STTGeneration::Kind::info);
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(events.back().output()->text, trim(text));
  EXPECT_EQ(events.back().output()->generationTokens, count);
  EXPECT_FALSE(events.back().output()->language);
  // With a language every token is a piece of its own; the result keeps the given language.
  Qwen3ASRRequest english = limited(kMaxTokens);
  english.language = "en";
  events = drain(m->generateStream(arrays("audio.short"), english));
  tokenEvents = 0;
  for (const auto& e : events) tokenEvents += e.tokenText() != nullptr;
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(events.back().output()->language, "en");
  EXPECT_GT(tokenEvents, 0u);
  EXPECT_EQ(static_cast<int64_t>(tokenEvents), events.back().output()->generationTokens);
}

// The untied folder's head writes "language English<asr_text>the speech" in every chunk; its
// reference cuts the short recording into chunks of this length.
constexpr float kUntiedChunk = 1.5f;
TEST(Qwen3ASRModel, AnUntiedHeadWritesTheReferencesLanguageLine) {
  auto m = loaded("untied");
  ASSERT_TRUE(m->lmHead);
  const json& chunks = expected().at("untied").at("chunked");
  ASSERT_GE(chunks.size(), 2u);
  STTOutput out;
  const auto ids = decodedIds(
      *m, [&] { out = m->generate(arrays("audio.short"), limited(kMaxTokens, kUntiedChunk)); });
  ASSERT_EQ(ids.size(), chunks.size());
  ASSERT_TRUE(out.segments);
  ASSERT_EQ(out.segments->size(), chunks.size());
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(ids[i], idsOf(chunks[i]["tokens"])) << "chunk " << i;
    const auto [language, text] = splitLanguagePrefix(chunks[i]["text"].get<std::string>());
    ASSERT_EQ(language, "English");
    EXPECT_EQ(std::get<std::string>((*out.segments)[i].at("text")), text);
    EXPECT_EQ(std::get<std::string>((*out.segments)[i].at("language")), "English");
    joined += (i ? " " : "") + text;
  }
  EXPECT_EQ(out.text, joined);
  EXPECT_EQ(out.language, "English");
}

// Without a requested language the stream holds its pieces until the model's language line is
// complete and never emits any of it; later chunks are prompted with the language found.
TEST(Qwen3ASRModel, TheStreamHidesTheModelsLanguageLine) {
  auto m = loaded("untied");
  const json& want = expected().at("untied").at("stream");
  ASSERT_FALSE(want.at("pieces").empty());
  const auto events =
      drain(m->generateStream(arrays("audio.short"), limited(kMaxTokens, kUntiedChunk)));
  std::vector<std::string> pieces;
  for (const auto& e : events)
    if (const auto* t = e.tokenText()) pieces.push_back(*t);
  EXPECT_EQ(pieces, want["pieces"].get<std::vector<std::string>>());
  for (const auto& piece : pieces) {
    EXPECT_EQ(piece.find("language"), std::string::npos) << piece;
    EXPECT_EQ(piece.find("<asr_text>"), std::string::npos) << piece;
  }
  ASSERT_TRUE(events.back().output());
  const STTOutput& result = *events.back().output();
  EXPECT_EQ(result.text, want["text"].get<std::string>());
  EXPECT_EQ(result.language, want["language"].get<std::string>());
  EXPECT_EQ(result.generationTokens, static_cast<int64_t>(want["tokens"].size()));
  // One chunk: the stream ends with what generate gives.
  const STTOutput whole = m->generate(arrays("audio.short"), limited(kMaxTokens));
  const auto one = drain(m->generateStream(arrays("audio.short"), limited(kMaxTokens)));
  ASSERT_TRUE(one.back().output());
  EXPECT_EQ(one.back().output()->text, whole.text);
  EXPECT_EQ(one.back().output()->language, whole.language);
  EXPECT_EQ(whole.text, "the speech");
}

TEST(Qwen3ASRModel, TheBFloat16CopyStaysNearTheReferenceOnItsRoundedWeights) {
  auto m = loaded("bf16");
  EXPECT_EQ(m->model->embedTokens->weight.dtype(), Dtype::BFloat16);
  EXPECT_EQ(m->audioTower->proj1->weight.dtype(), Dtype::BFloat16);
  const Qwen3ASRAudioInput input = m->preprocessAudio(arrays("audio.short"));
  EXPECT_LT(relativeDiff(m->getAudioFeatures(input.features, input.featureAttentionMask),
                         arrays("bf16.audio")),
            2e-2);
  const Array ids = m->buildPrompt(input.numAudioTokens, "", std::nullopt);
  const Array logits = (*m)(ids, std::nullopt, input.features, input.featureAttentionMask);
  const int L = logits.shape(1), V = logits.shape(2);
  EXPECT_LT(relativeDiff(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), arrays("bf16.short")),
            2e-2);
}

TEST(Qwen3ASRModel, AStreamWhoseConsumerLeavesStopsWithoutResult) {
  auto m = Qwen3ASRModel::fromModelDirectory(models() / "flat");
  std::weak_ptr<Qwen3ASRModel> watch = m;
  {
    Qwen3ASRRequest r = limited(1000000);
    r.language = "English";
    auto stream = m->generateStream(arrays("audio.short"), r);
    m.reset();
    const auto first = stream.next().get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), STTGeneration::Kind::token);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
}

TEST(Qwen3ASRModel, RefusedRequestsNameTheirFault) {
  auto m = loaded("flat");
  const Array audio = arrays("audio.short");
  struct Case {
    Qwen3ASRRequest request;
    std::string message;
  };
  std::vector<Case> cases;
  const auto with = [](auto edit) {
    Qwen3ASRRequest r = limited(2);
    edit(r);
    return r;
  };
  cases.push_back({with([](auto& r) { r.repetitionPenalty = 0; }), "repetitionPenalty"});
  cases.push_back({with([](auto& r) { r.repetitionPenalty = -1.1f; }), "repetitionPenalty"});
  cases.push_back({with([](auto& r) { r.repetitionPenalty = NAN; }), "repetitionPenalty"});
  cases.push_back({with([](auto& r) { r.temperature = INFINITY; }), "temperature"});
  cases.push_back({with([](auto& r) { r.chunkDuration = 0; }), "chunkDuration"});
  cases.push_back({with([](auto& r) { r.minChunkDuration = 1e9f; }), "minChunkDuration"});
  cases.push_back({with([](auto& r) { r.chunkDuration = NAN; }), "chunkDuration"});
  // A context holding a placeholder would move the audio over the prompt text.
  cases.push_back({with([](auto& r) { r.context = "<|audio_pad|>"; }), "audio placeholders"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string message = messageOf([&] { m->generate(audio, c.request); });
    EXPECT_EQ(message.rfind("Invalid input: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // The stream ends with the same error; the protocol entry gives the empty output.
    EXPECT_EQ(messageOf([&] { drain(m->generateStream(audio, c.request)); }), message);
  }
  STTGenerateParameters p = m->defaultGenerationParameters();
  p.repetitionPenalty = 0;
  EXPECT_EQ(m->STTGenerationModel::generate(audio, std::optional(p)), STTOutput{});
  EXPECT_NE(messageOf([&] { m->generate(tensor::zeros({0}), limited(2)); }).find("empty"),
            std::string::npos);
  EXPECT_NE(messageOf([&] {
              m->generate(tensor::zeros({2, 2, 2}), limited(2));
            }).find("dimensions"),
            std::string::npos);
}

TEST(Qwen3ASRModel, MergingNeedsExactlyOneRunOfPlaceholders) {
  auto m = loaded("flat");
  const int32_t pad = 151676;
  const Array emb = tensor::zeros({1, 5, 32});
  const Array audio = tensor::ones({2, 32});
  const Array merged =
      m->mergeAudioFeatures(emb, audio, Array(std::vector<int32_t>{1, pad, pad, 2, 3}, {1, 5}));
  EXPECT_EQ(tensor::sum(merged).item<float>(), 64.0f);
  EXPECT_EQ(tensor::sum(tensor::slice(merged, {0, 1, 0}, {1, 3, 32})).item<float>(), 64.0f);
  for (const auto& ids :
       {std::vector<int32_t>{pad, 1, pad, 2, 3}, std::vector<int32_t>{pad, pad, pad, 2, 3},
        std::vector<int32_t>{pad, 1, 2, 2, 3}}) {
    EXPECT_THROW(m->mergeAudioFeatures(emb, audio, Array(ids, {1, 5})), STTError);
  }
  // Once a cache holds positions the features are not merged again.
  KVCacheList caches = m->makeCache();
  const Array ids(std::vector<int32_t>{1, 2}, {1, 2});
  (*m)(ids, std::nullopt, std::nullopt, std::nullopt, &caches);
  EXPECT_NO_THROW((*m)(Array(std::vector<int32_t>{3}, {1, 1}), std::nullopt,
                       tensor::zeros({1, 16, 100}), std::nullopt, &caches));
}

TEST(Qwen3ASRModel, WithoutATokenizerNothingRuns) {
  Qwen3ASRConfig c = loaded("flat")->config;
  auto bare = tensor::nn::make<Qwen3ASRModel>(c);
  EXPECT_EQ(messageOf([&] { bare->generate(arrays("audio.short"), limited(2)); }),
            "Model not initialized: Tokenizer not loaded");
  EXPECT_EQ(messageOf([&] { drain(bare->generateStream(arrays("audio.short"), limited(2))); }),
            "Model not initialized: Tokenizer not loaded");
  EXPECT_EQ(bare->STTGenerationModel::generate(arrays("audio.short")), STTOutput{});
}

TEST(Qwen3ASRModel, LoaderFailures) {
  try {
    Qwen3ASRModel::fromPretrained("no-slash", HubCache{});
    ADD_FAILURE();
  } catch (const Qwen3ASRModelError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid repository ID: no-slash");
    EXPECT_EQ(e.domain(), "Qwen3ASRModel");
    EXPECT_EQ(e.code(), 1);
  }
  // "{}" decodes, but its encoder output (2048) is not the decoder's width (1024).
  const fs::path dir =
      fs::path(KESTRO_TEST_BINARY_DIR) / ("qwen3asr-empty-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "{}";
  EXPECT_NE(
      messageOf([&] { Qwen3ASRModel::fromModelDirectory(dir); }).find("audio_config.output_dim"),
      std::string::npos);
  fs::remove_all(dir);
}

TEST(Qwen3ASRModel, LanguageRules) {
  Qwen3ASRConfig c = qwen3asr_testing::tinyConfig();
  Qwen3ASRModel none(c);
  c.supportLanguages = {"English", "Chinese"};
  Qwen3ASRModel some(c);
  using O = std::optional<std::string>;
  EXPECT_EQ(none.resolveLanguage(O(" ja ")), "Japanese");
  EXPECT_EQ(some.resolveLanguage(O("ja")), "ja");
  EXPECT_EQ(some.resolveLanguage(O("ENGLISH")), "English");
  EXPECT_EQ(some.resolveLanguage(O("zh")), "Chinese");
  EXPECT_EQ(some.resolveLanguage(O(" Klingon ")), "Klingon");
  EXPECT_EQ(some.resolveLanguage(O("   ")), std::nullopt);
  EXPECT_EQ(some.resolveLanguage(std::nullopt), std::nullopt);
  EXPECT_EQ(qwen3ASRLanguageAliases().size(), 23u);

  EXPECT_EQ(splitLanguagePrefix(" language German<asr_text> two words\n"),
            std::make_pair(O("German"), std::string("two words")));
  EXPECT_EQ(splitLanguagePrefix("language <asr_text>x"),
            std::make_pair(O(), std::string("language <asr_text>x")));
  EXPECT_EQ(splitLanguagePrefix(" plain "), std::make_pair(O(), std::string("plain")));

  EXPECT_EQ(none.parseOutput("language Chinese<asr_text>你好", std::nullopt),
            std::make_pair(O("Chinese"), std::string("你好")));
  EXPECT_EQ(none.parseOutput(" hi ", std::nullopt),
            std::make_pair(O("English"), std::string("hi")));
  EXPECT_EQ(none.parseOutput("  ", std::nullopt), std::make_pair(O(), std::string()));
  EXPECT_EQ(none.parseOutput("language German<asr_text>x", O("fr")),
            std::make_pair(O("French"), std::string("language German<asr_text>x")));

  EXPECT_EQ(joinDetectedLanguages({O("English"), O(), O(" English "), O("Chinese"), O("")}),
            "English,Chinese");
  EXPECT_EQ(joinDetectedLanguages({O(), O(" ")}), std::nullopt);

  EXPECT_EQ(none.buildPromptText(2, "", std::nullopt),
            "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|><|audio_pad|>"
            "<|audio_pad|><|audio_end|><|im_end|>\n<|im_start|>assistant\n");
  const std::string english = some.buildPromptText(0, "ctx", O("en"));
  EXPECT_EQ(english.substr(english.size() - 48),
            "<|im_start|>assistant\nlanguage English<asr_text>");
  EXPECT_EQ(english.find("system\nctx<|im_end|>"), 12u);
  const STTGenerateParameters d = none.defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 8192);
  EXPECT_FLOAT_EQ(d.topP, 0.95f);
  EXPECT_FLOAT_EQ(d.chunkDuration, 1200.0f);
}

// ---------------------------------------------------------------- tokenizer file

fs::path scratch(const std::string& name) {
  const fs::path dir =
      fs::path(KESTRO_TEST_BINARY_DIR) / ("qwen3asr-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Qwen3ASRTokenizerFile, WrittenLineForLine) {
  const fs::path dir = scratch("tok");
  std::ofstream(dir / "vocab.json") << R"({"a": 0, "b": 1, "ab": 2, "\"": 3, "\\": 4})";
  std::ofstream(dir / "merges.txt") << "#version: 0.2\na b\n\" \\\n\n";
  std::ofstream(dir / "tokenizer_config.json")
      << R"({"added_tokens_decoder": {"151644": {"content": "<|im_start|>", "special": true},
           "151643": {"content": "<|endoftext|>"}, "x": {"content": "no"}, "7": 3}})";
  ensureTokenizerJSON(dir);
  const std::string written = readAll(dir / "tokenizer.json");
  const std::string want =
      std::string("{\n  \"version\": \"1.0\",\n  \"truncation\": null,\n  \"padding\": null,\n") +
      "  \"added_tokens\": "
      "[{\"id\":151643,\"content\":\"<|endoftext|>\",\"single_word\":false,\"lstrip\":false,"
      "\"rstrip\":false,\"normalized\":false,\"special\":false},{\"id\":151644,\"content\":\"<|im_"
      "start|>\","
      "\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":"
      "true}],\n"
      "  \"normalizer\": {\"type\": \"NFC\"},\n  \"pre_tokenizer\": {\n    \"type\": "
      "\"Sequence\",\n"
      "    \"pretokenizers\": [\n      {\n        \"type\": \"Split\",\n"
      "        \"pattern\": {\"Regex\": "
      "\"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\\\r\\\\n\\\\p{L}\\\\p{N}]?\\\\p{L}+|"
      "\\\\p{N}{1,3}| "
      "?[^\\\\s\\\\p{L}\\\\p{N}]+[\\\\r\\\\n]*|\\\\s*[\\\\r\\\\n]+|\\\\s+(?!\\\\S)|\\\\s+\"},\n"
      "        \"behavior\": \"Isolated\",\n        \"invert\": false\n      },\n      {\n"
      "        \"type\": \"ByteLevel\",\n        \"add_prefix_space\": false,\n        "
      "\"trim_offsets\": true,\n"
      "        \"use_regex\": false\n      }\n    ]\n  },\n  \"post_processor\": null,\n  "
      "\"decoder\": {\n"
      "    \"type\": \"ByteLevel\",\n    \"add_prefix_space\": true,\n    \"trim_offsets\": true,\n"
      "    \"use_regex\": true\n  },\n  \"model\": {\n    \"type\": \"BPE\",\n    \"dropout\": "
      "null,\n"
      "    \"unk_token\": null,\n    \"continuing_subword_prefix\": \"\",\n    "
      "\"end_of_word_suffix\": \"\",\n"
      "    \"fuse_unk\": false,\n    \"byte_fallback\": false,\n"
      "    \"vocab\": {\"a\": 0, \"b\": 1, \"ab\": 2, \"\\\"\": 3, \"\\\\\": 4},\n"
      "    \"merges\": [\"a b\",\"\\\" \\\\\"]\n  }\n}";
  EXPECT_EQ(written, want);
  EXPECT_TRUE(json::accept(written));
  // An existing file is left alone.
  std::ofstream(dir / "vocab.json") << "not json";
  EXPECT_NO_THROW(ensureTokenizerJSON(dir));
  EXPECT_EQ(readAll(dir / "tokenizer.json"), want);
  fs::remove_all(dir);
}

// A merges.txt with CRLF line ends gives the same merges, and a control character in a merge
// is escaped: the file written is JSON the tokenizer can read.
// The folders' tokenizer.json and the one written from vocab.json and merges.txt (NFC, the
// Split pattern) against the plain-Python reference: ids, decodings with and without the
// special tokens, and every id alone (a byte of a longer character decodes to U+FFFD).
TEST(Qwen3ASRTokenizer, EncodesAndDecodesAsThePythonReference) {
  ensureTokenizerJSON(models() / "vocab_files");
  for (const auto& [name, folder] : std::vector<std::pair<std::string, std::string>>{
           {"folder", "flat"}, {"written", "vocab_files"}}) {
    SCOPED_TRACE(name);
    const auto tokenizer = loadTokenizer(models() / folder);
    EXPECT_EQ(tokenizer->tokenToId("<asr_text>"), 151704);
    EXPECT_EQ(tokenizer->eosTokenId(), kQwen3ASRImEndId);
    const json& rows = expected().at("tokenizer").at(name);
    ASSERT_EQ(rows.size(), 10u);
    for (const json& row : rows) {
      const std::string text = row["text"].get<std::string>();
      SCOPED_TRACE(text);
      const std::vector<int> ids = idsOf(row["ids"]);
      EXPECT_EQ(tokenizer->encode(text), ids);
      EXPECT_EQ(tokenizer->decode(ids), row["decoded"].get<std::string>());
      EXPECT_EQ(tokenizer->decode(ids, kestro::SpecialTokens::skip),
                row["decoded_skipping_special"].get<std::string>());
      const auto pieces = row["pieces"].get<std::vector<std::string>>();
      ASSERT_EQ(pieces.size(), ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(tokenizer->decode({ids[i]}), pieces[i]) << ids[i];
    }
  }
  // Every class name the checkpoints use builds the byte-level BPE tokenizer, which encodes as
  // the reference does; an unknown name is refused.
  const json& row = expected().at("tokenizer").at("folder")[0];
  for (const std::string tokenizerClass :
       {"Qwen2TokenizerFast", "PreTrainedTokenizerFast", "Qwen2Tokenizer", "GPT2Tokenizer", ""}) {
    SCOPED_TRACE(tokenizerClass);
    const auto tokenizer = loadTokenizer(models() / "flat", tokenizerClass);
    EXPECT_NE(dynamic_cast<const kestro::BPETokenizer*>(tokenizer.get()), nullptr);
    EXPECT_EQ(tokenizer->encode(row["text"].get<std::string>()), idsOf(row["ids"]));
  }
  EXPECT_ANY_THROW(loadTokenizer(models() / "flat", std::string("LlamaTokenizerFast")));
  // Only the written file folds a combining accent (NFC).
  const auto nfc = [](const char* name) { return expected()["tokenizer"][name][5]; };
  EXPECT_EQ(nfc("written")["text"], nfc("folder")["text"]);
  EXPECT_NE(nfc("written")["ids"], nfc("folder")["ids"]);
}

TEST(Qwen3ASRTokenizerFile, CarriageReturnsAndControlCharactersStayJSON) {
  const fs::path dir = scratch("crlf");
  std::ofstream(dir / "vocab.json") << R"({"a": 0, "b": 1, "ab": 2})";
  std::ofstream(dir / "merges.txt", std::ios::binary) << "#version: 0.2\r\na b\r\na\tb\x01\r\n\r\n";
  ensureTokenizerJSON(dir);
  const auto written = json::parse(readAll(dir / "tokenizer.json"), nullptr, false);
  ASSERT_FALSE(written.is_discarded());
  EXPECT_EQ(written["model"]["merges"], json::array({"a b", "a\tb\x01"}));
  fs::remove_all(dir);
}

TEST(Qwen3ASRTokenizerFile, BadSourcesWriteNothing) {
  const std::vector<std::pair<std::string, std::string>> vocabs = {
      {"not json", "vocab.json"},
      {"[1, 2]", "vocab.json"},
      {R"({"a": "x"})", "vocab.json"},
      {std::string("{\"\xff\": 1}"), "vocab.json"}};
  for (const auto& [vocab, file] : vocabs) {
    const fs::path dir = scratch("bad");
    std::ofstream(dir / "vocab.json", std::ios::binary) << vocab;
    std::ofstream(dir / "merges.txt") << "a b\n";
    EXPECT_NE(messageOf([&] { ensureTokenizerJSON(dir); }).find(file), std::string::npos) << vocab;
    EXPECT_FALSE(fs::exists(dir / "tokenizer.json"));
    fs::remove_all(dir);
  }
  const fs::path dir = scratch("badconfig");
  std::ofstream(dir / "vocab.json") << R"({"a": 0})";
  std::ofstream(dir / "merges.txt") << "a b\n";
  std::ofstream(dir / "tokenizer_config.json") << "{";
  EXPECT_NE(messageOf([&] { ensureTokenizerJSON(dir); }).find("tokenizer_config.json"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "tokenizer.json"));
  // Without merges there is nothing to build from, and that is not an error here.
  fs::remove(dir / "merges.txt");
  EXPECT_NO_THROW(ensureTokenizerJSON(dir));
  EXPECT_FALSE(fs::exists(dir / "tokenizer.json"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
