// MiMo ASR through its real loaders against the plain-torch reference of
// tests/data/make_mimo_fixtures.py: prompt ids, the embedded block, logits and local hidden state
// after the prefill, speech groups, greedy transcripts (plain, wrapped, quantized, bfloat16 and
// equal-width folders), streams, refused requests and every loader failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizer.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/MiMoASR/MiMoASRModel.h"
#include "CorvaneSTT/MiMoASR/MiMoASRPrompt.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/MiMoASR/MiMoASRFixtures.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mimo_testing::expectedArray;
using mimo_testing::expectedJSON;
using mimo_testing::fixtures;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

const HubCache& mimoNoHub() {
  static const HubCache cache{fs::temp_directory_path() / "mimo-asr-no-hub", {}, "http://127.0.0.1:9"};
  return cache;
}

std::shared_ptr<MiMoASRModel> mimoLoaded(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<MiMoASRModel>> cache;
  auto& m = cache[folder];
  if (!m) m = MiMoASRModel::fromModelDirectory(fixtures() / folder, std::nullopt, mimoNoHub());
  return m;
}

double mimoRelative(const Array& got, const Array& want) {
  EXPECT_EQ(got.shape(), want.shape());
  if (got.shape() != want.shape()) return 1e30;
  const Array a = tensor::astype(got, Dtype::Float32), b = tensor::astype(want, Dtype::Float32);
  return tensor::testing::max_abs_diff(a, b) / tensor::max(tensor::abs(b)).item<float>();
}

STTGenerateParameters mimoLimited(int64_t maxTokens) {
  STTGenerateParameters p = mimoLoaded("plain")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

int64_t mimoMaxTokens() {
  return expectedJSON().at("max_tokens").get<int64_t>();
}

std::vector<STTGeneration> mimoDrain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

std::string mimoStreamError(STTGenerationStream stream) {
  try {
    mimoDrain(std::move(stream));
  } catch (const STTError& e) {
    return e.kind() == STTError::Kind::invalidInput ? "invalidInput: " + e.payload() : e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<fs::path>& mimoCopies() {
  static std::vector<fs::path> made;
  return made;
}

void mimoRemoveCopies() {
  for (const auto& f : mimoCopies()) fs::remove_all(f);
  mimoCopies().clear();
}

/// A copy of a fixture folder with its configuration edited; mimoRemoveCopies() deletes it.
fs::path mimoEditedCopy(const std::string& folder, const std::string& name,
                        const std::function<void(json&)>& edit) {
  const fs::path out = fs::temp_directory_path() / ("mimo-asr-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::copy(fixtures() / folder, out, fs::copy_options::recursive);
  mimoCopies().push_back(out);
  json config = json::parse(std::ifstream(out / "config.json"));
  edit(config);
  std::ofstream(out / "config.json") << config.dump();
  return out;
}

std::string mimoLoadError(const fs::path& folder, const std::optional<fs::path>& tokenizer = std::nullopt,
                          const HubCache& cache = mimoNoHub()) {
  try {
    MiMoASRModel::fromModelDirectory(folder, tokenizer, cache);
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized) << e.what();
    return e.payload();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

TEST(MiMoASRModel, PromptIdsMatchTheReferenceForEachLanguage) {
  const auto m = mimoLoaded("plain");
  const Array codes = m->audioTokenizer->encode(expectedArray("audio"), 24000, 3);
  ASSERT_TRUE(tensor::array_equal(codes, expectedArray("codes")));
  const MiMoASRPrompt prompt{m->config, m->tokenizer};
  for (const auto& [language, key] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"en", "prompt_en"}, {"zh", "prompt_zh"}, {std::nullopt, "prompt_none"}})
    EXPECT_TRUE(tensor::array_equal(prompt.inputIds(codes, language), expectedArray(key))) << key;
}

TEST(MiMoASRModel, EmbeddingAndPrefillMatchTheReference) {
  const auto m = mimoLoaded("plain");
  const Array block = tensor::expand_dims(expectedArray("prompt_none"), 0);
  EXPECT_LT(mimoRelative(m->embedInputs(block), expectedArray("embed")), 1e-4);
  KVCacheList caches;
  for (int i = 0; i < m->config.languageModel.hiddenLayers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  const auto [logits, local] = m->forward(block, caches);
  EXPECT_LT(mimoRelative(logits, expectedArray("prefill_logits")), 1e-4);
  EXPECT_LT(mimoRelative(local, expectedArray("prefill_local")), 1e-4);
  EXPECT_EQ(caches.front()->offset(), block.shape(2) / m->config.groupSize);

  // Text groups only: the speech branch adds exact zeros to the text embeddings.
  const int T = block.shape(2), C = m->config.audioChannels;
  const Array header = tensor::slice(block, {0, 0, 0}, {1, 1 + C, 8});
  const Array textIds = tensor::slice(header, {0, 0, 0}, {1, 1, 8});
  const std::vector<int32_t> firstTwo{textIds.to_vector<int32_t>()[0], textIds.to_vector<int32_t>()[4]};
  const Array want = m->languageModel->embed(Array(firstTwo, {1, 2}));
  EXPECT_TRUE(tensor::array_equal(m->embedInputs(header), want));
  (void)T;
}

TEST(MiMoASRModel, SpeechGroupsFollowTheDelayPatternWithOrWithoutTheProjection) {
  const auto plain = mimoLoaded("plain");
  EXPECT_TRUE(plain->speechEmbeddingsToLocal);
  EXPECT_TRUE(tensor::array_equal(plain->decodeSpeechGroup(expectedArray("speech_hidden")),
                                  expectedArray("speech_group")));
  const auto equal = mimoLoaded("equal");
  EXPECT_FALSE(equal->speechEmbeddingsToLocal);
  for (const auto& [key, value] : equal->parameters())
    EXPECT_EQ(key.find("speech_embeddings_to_local"), std::string::npos) << key;
  EXPECT_TRUE(tensor::array_equal(equal->decodeSpeechGroup(expectedArray("equal_speech_hidden")),
                                  expectedArray("equal_speech_group")));
}

TEST(MiMoASRModel, GreedyTranscriptsMatchTheReference) {
  const std::string want = expectedJSON().at("greedy_text");
  const int64_t n = expectedArray("greedy_ids").shape(0);
  ASSERT_GE(expectedJSON().at("speech_groups").get<int>(), 1);
  const auto m = mimoLoaded("plain");
  const STTOutput out = m->generate(expectedArray("audio"), mimoLimited(mimoMaxTokens()));
  EXPECT_EQ(out.text, want);
  EXPECT_EQ(out.generationTokens, n);
  EXPECT_EQ(out.promptTokens, expectedArray("prompt_none").shape(1));
  EXPECT_EQ(out.totalTokens, out.promptTokens + n);
  EXPECT_FALSE(out.language);
  ASSERT_TRUE(out.segments);
  EXPECT_EQ(std::get<double>(out.segments->front().at("end")), 400.0 / 24000.0);
  // Prefilled one group at a time, the result is the same.
  EXPECT_EQ(m->generate(expectedArray("audio"), mimoLimited(mimoMaxTokens()), 1).text, want);
  // The same weights under the extra wrapper, with the tokenizer from the Hub repository.
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/mimo-tokenizer");
  for (const auto& entry : fs::directory_iterator(fixtures() / "tokenizer")) {
    std::ifstream in(entry.path(), std::ios::binary);
    hub.addFile(entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  hub.publish();
  const fs::path hubCache = fs::temp_directory_path() / ("mimo-asr-hub-" + std::to_string(::getpid()));
  fs::remove_all(hubCache);
  const auto wrapped =
      MiMoASRModel::fromModelDirectory(fixtures() / "wrapped", std::nullopt, HubCache{hubCache, {}, server.url()});
  EXPECT_EQ(wrapped->generate(expectedArray("audio"), mimoLimited(mimoMaxTokens())).text, want);
  fs::remove_all(hubCache);
}

TEST(MiMoASRModel, QuantizedAndBFloat16CopiesMatchTheirReferences) {
  const auto q4 = mimoLoaded("q4");
  EXPECT_EQ(q4->languageModel->layers[0].self_attn->q_proj->type_name(), "QuantizedLinear");
  EXPECT_EQ(q4->lmHead->type_name(), "Linear");
  const Array block = tensor::expand_dims(expectedArray("prompt_none"), 0);
  const auto caches = [](const MiMoASRModel& m) {
    KVCacheList c;
    for (int i = 0; i < m.config.languageModel.hiddenLayers; ++i) c.push_back(std::make_shared<KVCacheSimple>());
    return c;
  };
  KVCacheList c4 = caches(*q4);
  const auto [l4, h4] = q4->forward(block, c4);
  EXPECT_LT(mimoRelative(l4, expectedArray("q4_prefill_logits")), 1e-4);
  EXPECT_LT(mimoRelative(h4, expectedArray("q4_prefill_local")), 1e-4);
  EXPECT_EQ(q4->generate(expectedArray("audio"), mimoLimited(mimoMaxTokens())).text,
            expectedJSON().at("q4_greedy_text").get<std::string>());
  const auto bf16 = mimoLoaded("bf16");
  KVCacheList cb = caches(*bf16);
  const auto [lb, hb] = bf16->forward(block, cb);
  EXPECT_LT(mimoRelative(lb, expectedArray("prefill_logits")), 2e-2);
  EXPECT_LT(mimoRelative(hb, expectedArray("prefill_local")), 2e-2);
}

TEST(MiMoASRModel, StreamDeltasMakeTheFinalText) {
  const auto m = mimoLoaded("plain");
  const auto events = mimoDrain(m->generateStream(expectedArray("audio"), mimoLimited(mimoMaxTokens())));
  ASSERT_FALSE(events.empty());
  std::string joined;
  int results = 0;
  for (const auto& e : events) {
    if (const auto* t = e.tokenText()) {
      EXPECT_FALSE(t->empty());
      EXPECT_EQ(t->find('<'), std::string::npos) << *t;
      joined += *t;
    }
    results += e.output() != nullptr;
    EXPECT_NE(e.kind(), STTGeneration::Kind::info);
  }
  EXPECT_EQ(results, 1);
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(joined, events.back().output()->text);
  EXPECT_EQ(joined, expectedJSON().at("greedy_text").get<std::string>());
}

TEST(MiMoASRModel, AStoppedConsumerCancelsTheTaskWithoutAResult) {
  auto m = MiMoASRModel::fromModelDirectory(fixtures() / "plain", std::nullopt, mimoNoHub());
  std::weak_ptr<MiMoASRModel> watch = m;
  int results = 0;
  {
    auto stream = m->generateStream(expectedArray("audio"), mimoLimited(100000));
    m.reset();
    const auto first = stream.next().get();
    ASSERT_TRUE(first);
    results += first->output() != nullptr;
    stream.cancel();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(results, 0);
  // Inside a cancelled task the routine samples nothing.
  auto again = mimoLoaded("plain");
  auto task = std::make_shared<kestro::TaskContext>();
  task->cancel();
  kestro::CurrentTaskScope scope(task);
  EXPECT_EQ(again->runGeneration(expectedArray("audio"), mimoLimited(3), 512, {}).generationTokens, 0);
}

TEST(MiMoASRModel, RefusedRequestsGiveTheEmptyOutputOrAnInvalidInputStream) {
  const auto m = mimoLoaded("plain");
  const Array audio = expectedArray("audio");
  using Edit = std::function<void(STTGenerateParameters&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"negative tokens", [](STTGenerateParameters& p) { p.maxTokens = -1; }},
      {"negative temperature", [](STTGenerateParameters& p) { p.temperature = -0.5f; }},
      {"zero penalty", [](STTGenerateParameters& p) { p.repetitionPenalty = 0; }},
      {"bad cache bits", [](STTGenerateParameters& p) { p.kvBits = 7; }},
      {"bad cache group", [](STTGenerateParameters& p) {
         p.kvBits = 4;
         p.kvGroupSize = 0;
       }},
  };
  for (const auto& [name, edit] : cases) {
    STTGenerateParameters p = mimoLimited(2);
    edit(p);
    EXPECT_EQ(m->generate(audio, p), STTOutput()) << name;
    const std::string error = mimoStreamError(m->generateStream(audio, p));
    EXPECT_EQ(error.rfind("invalidInput: ", 0), 0u) << name << ": " << error;
  }
  const STTGenerateParameters p = mimoLimited(2);
  for (const Array& bad : {tensor::zeros({0}), Array(std::vector<float>{0.1f, NAN, 0.2f}, {3}),
                           tensor::zeros({2, 2, 2}), tensor::zeros({1, 0})}) {
    EXPECT_EQ(m->generate(bad, p), STTOutput());
    const std::string error = mimoStreamError(m->generateStream(bad, p));
    EXPECT_EQ(error.rfind("invalidInput: ", 0), 0u) << error;
  }
}

TEST(MiMoASRModel, EdgeCasesOfTheDecodingLoop) {
  const auto m = mimoLoaded("plain");
  const Array audio = expectedArray("audio");
  const STTOutput none = m->generate(audio, mimoLimited(0));
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.generationTokens, 0);
  EXPECT_EQ(none.promptTokens, expectedArray("prompt_none").shape(1));
  // A quantized cache from the first position still decodes the prefix the same way.
  STTGenerateParameters q = mimoLimited(1);
  q.kvBits = 8;
  q.kvGroupSize = 32;
  EXPECT_EQ(m->generate(audio, q).generationTokens, 1);
  STTGenerateParameters english = mimoLimited(1);
  english.language = "English";
  EXPECT_EQ(m->generate(audio, english).language, std::optional<std::string>("en"));
  english.language = "French";
  EXPECT_FALSE(m->generate(audio, english).language);
  const auto d = m->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 256);
  EXPECT_EQ(d.topP, 0.95f);
  EXPECT_EQ(d.chunkDuration, 1200.0f);
  EXPECT_EQ(m->sampleRate(), 24000);
}

TEST(MiMoASRLoader, FailuresNameTheirCause) {
  const fs::path plain = fixtures() / "plain";
  EXPECT_EQ(mimoLoadError(mimoEditedCopy("plain", "bad", [](json& c) { c["audio_channels"] = 0; })),
            "Inconsistent MiMo ASR configuration");
  {
    const fs::path empty = mimoEditedCopy("plain", "noweights", [](json&) {});
    for (const auto& e : fs::directory_iterator(empty))
      if (e.path().extension() == ".safetensors") fs::remove(e.path());
    EXPECT_EQ(mimoLoadError(empty), "No MiMo ASR safetensors found");
  }
  const auto withManifest = [](const std::string& name, const std::string& manifest) {
    const fs::path f = mimoEditedCopy("plain", name, [](json&) {});
    std::ofstream(f / "mlx_manifest.json") << manifest;
    return f;
  };
  {
    const fs::path f = mimoEditedCopy("plain", "nomanifest", [](json&) {});
    fs::remove(f / "mlx_manifest.json");
    EXPECT_EQ(mimoLoadError(f), "MiMo ASR requires mlx_manifest.json or audioTokenizerDirectory");
    // An explicit folder needs no manifest.
    EXPECT_EQ(mimoLoadError(f, fixtures() / "tokenizer"), "");
  }
  const std::string unresolved = "MiMo manifest does not resolve an audio tokenizer";
  EXPECT_EQ(mimoLoadError(withManifest("norepo", R"({"audio_tokenizer_repo": "noslash"})")), unresolved);
  EXPECT_EQ(mimoLoadError(withManifest("array", R"([1, 2])")), unresolved);
  EXPECT_EQ(mimoLoadError(withManifest("nodir", R"({"audio_tokenizer_dir": "../nowhere"})")), unresolved);
  EXPECT_EQ(mimoLoadError(withManifest("dirnum", R"({"audio_tokenizer_dir": 3})")), unresolved);
  EXPECT_EQ(mimoLoadError(withManifest("notjson", "{")).rfind("other: ", 0), 0u);
  // A named folder without "config.json" falls through to the repository.
  {
    kestro::testing::LoopbackServer server;
    testing::FakeHub hub(server, "acme/mimo-tokenizer");
    for (const auto& entry : fs::directory_iterator(fixtures() / "tokenizer")) {
      std::ifstream in(entry.path(), std::ios::binary);
      hub.addFile(entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    hub.publish();
    const fs::path cache = fs::temp_directory_path() / ("mimo-asr-fall-" + std::to_string(::getpid()));
    fs::remove_all(cache);
    const fs::path f = withManifest(
        "fall", R"({"audio_tokenizer_dir": "../nowhere", "audio_tokenizer_repo": "acme/mimo-tokenizer"})");
    const fs::path got = resolveAudioTokenizerDirectory(f, std::nullopt, HubCache{cache, {}, server.url()});
    EXPECT_EQ(got.string().rfind(cache.string(), 0), 0u) << got;
    EXPECT_TRUE(fs::exists(got / "config.json")) << got;
    fs::remove_all(cache);
  }
  EXPECT_EQ(resolveAudioTokenizerDirectory(plain, std::nullopt, mimoNoHub()), fixtures() / "tokenizer");
  EXPECT_EQ(resolveAudioTokenizerDirectory(plain, fs::path("/elsewhere"), mimoNoHub()), fs::path("/elsewhere"));
  const std::string mismatch = "MiMo audio tokenizer does not match the ASR codebooks";
  EXPECT_EQ(mimoLoadError(plain, fixtures() / "tokenizer_16k"), mismatch);
  EXPECT_EQ(mimoLoadError(mimoEditedCopy("plain", "codebooks", [](json& c) { c["speech_zeroemb_idx"] = "16-16-7"; }),
                          fixtures() / "tokenizer"),
            mismatch);
  // Quantized weights without the quantization section do not fit the plain model.
  EXPECT_EQ(mimoLoadError(mimoEditedCopy("q4", "noquant", [](json& c) { c.erase("quantization"); }),
                          fixtures() / "tokenizer")
                .rfind("other: ", 0),
            0u);
  try {
    MiMoASRModel::fromPretrained("noslash", mimoNoHub());
    ADD_FAILURE();
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
  }
  mimoRemoveCopies();
}

TEST(MiMoASRLoader, TheRegistryLoadsAQwen2FolderWithSpeechKeysAsMiMo) {
  const auto model = STT::loadModel((fixtures() / "plain").string(), std::nullopt, mimoNoHub());
  ASSERT_TRUE(std::dynamic_pointer_cast<MiMoASRModel>(model));
  EXPECT_EQ(model->sampleRate(), 24000);
}

}  // namespace
}  // namespace corvane
