// The Higgs Audio 3 recogniser through its real loaders against the plain-torch reference of
// tests/data/audio_lm_recogniser_fixtures_higgs_mega.py: features, pooled encoder output and
// projector output of a 10 s recording (three 4 s chunks, the last padded), greedy ids and the
// cleaned text, with and without temporal down-sampling and in bfloat16; the request checks in
// their order, the stream, and the loaders' errors.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include <unistd.h>
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Model.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/HiggsAudio3/HiggsMegaFixtures.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ScopedEnvironment.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
namespace hm = higgs_mega_testing;

std::shared_ptr<HiggsAudio3Model> higgsAudio3Loaded(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<HiggsAudio3Model>> cache;
  auto& m = cache[folder];
  if (!m) m = HiggsAudio3Model::fromModelDirectory(hm::folders() / folder);
  return m;
}

const Array& higgsAudio3Recording() {
  return hm::expectedArray("higgs.audio");
}

STTGenerateParameters higgsAudio3Budget(int64_t maxTokens) {
  auto p = higgsAudio3Loaded("higgs")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

constexpr int64_t kHiggsAudio3MaxTokens = 8;

TEST(HiggsAudio3Model, AudioPathMatchesTheReference) {
  for (const char* variant : {"ds2", "ds1"}) {
    SCOPED_TRACE(variant);
    auto m = higgsAudio3Loaded(std::string(variant) == "ds2" ? "higgs" : "higgs_ds1");
    const std::string k = std::string("higgs.") + variant + ".";
    const Array& audio = higgsAudio3Recording();
    const Array first = tensor::slice(audio, {0}, {64000});
    const Array last = tensor::pad(tensor::slice(audio, {128000}, {160000}), {{0, 32000}});
    const Array mel0 = HiggsAudio3Frontend::features(first, 16, 16000);
    EXPECT_EQ(mel0.shape(), (tensor::Shape{1, 16, 400}));
    EXPECT_LT(hm::relativeError(mel0, hm::expectedArray(k + "features.0")), 1e-4);
    EXPECT_LT(hm::relativeError(HiggsAudio3Frontend::features(last, 16, 16000),
                                hm::expectedArray(k + "features.last")),
              1e-4);
    EXPECT_LT(hm::relativeError((*m->audioTower)(mel0), hm::expectedArray(k + "pooled.0")), 1e-4);
    const auto [ids, embeddings] = m->inputEmbeddings(audio, HiggsAudio3Model::defaultPrompt);
    const auto& r = hm::expected()["higgs"][variant];
    EXPECT_EQ(ids, hm::ids(r["prompt"]));
    EXPECT_EQ(embeddings.shape(1), r["prompt_tokens"].get<int>());
    // The projected rows of the three chunks sit where their placeholders stood.
    const int P = static_cast<int>(std::find(ids.begin(), ids.end(), 151672) - ids.begin());
    const Array& projected = hm::expectedArray(k + "projected");
    const int A = projected.shape(0);
    EXPECT_EQ(A, std::string(variant) == "ds2" ? 150 : 300);
    EXPECT_LT(hm::relativeError(tensor::slice(embeddings, {0, P, 0}, {1, P + A, 32}), projected),
              1e-4);
    const STTOutput o = m->run(audio, higgsAudio3Budget(kHiggsAudio3MaxTokens),
                               HiggsAudio3Model::defaultPrompt, 2048, 0.0f, {});
    EXPECT_EQ(o.text, r["text"].get<std::string>());
    EXPECT_EQ(o.generationTokens, static_cast<int64_t>(r["tokens"].size()));
    EXPECT_EQ(o.promptTokens, r["prompt_tokens"].get<int64_t>());
    EXPECT_EQ(o.totalTokens, o.promptTokens + o.generationTokens);
    ASSERT_TRUE(o.segments);
    ASSERT_EQ(o.segments->size(), 1u);
    EXPECT_EQ(std::get<double>(o.segments->front().at("end")), 10.0);
    EXPECT_EQ(std::get<std::string>(o.segments->front().at("text")), o.text);
    // The token callback sees every generated token, decoded alone.
    std::vector<std::string> pieces;
    m->run(audio, higgsAudio3Budget(kHiggsAudio3MaxTokens), HiggsAudio3Model::defaultPrompt, 7,
           0.0f, [&](const std::string& p) { pieces.push_back(p); });
    std::vector<std::string> want;
    for (int32_t t : hm::ids(r["tokens"])) want.push_back(m->tokenizer->decode({t}));
    EXPECT_EQ(pieces, want);
  }
}

TEST(HiggsAudio3Model, BFloat16CopyStaysNearTheRoundedReference) {
  auto m = higgsAudio3Loaded("higgs_bf16");
  EXPECT_EQ(m->lmHead->weight.dtype(), tensor::Dtype::BFloat16);
  const auto [ids, embeddings] =
      m->inputEmbeddings(higgsAudio3Recording(), HiggsAudio3Model::defaultPrompt);
  const int P = static_cast<int>(std::find(ids.begin(), ids.end(), 151672) - ids.begin());
  EXPECT_EQ(embeddings.dtype(), tensor::Dtype::BFloat16);
  EXPECT_LT(hm::relativeError(tensor::slice(embeddings, {0, P, 0}, {1, P + 150, 32}),
                              hm::expectedArray("higgs.bf16.projected")),
            2e-2);
  const Array logits = (*m)(std::nullopt, embeddings);
  const int L = logits.shape(1), V = logits.shape(2);
  EXPECT_LT(hm::relativeError(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}),
                              hm::expectedArray("higgs.bf16.first_logits")),
            2e-2);
}

TEST(HiggsAudio3Model, PromptRulesAndChunkLimits) {
  auto m = higgsAudio3Loaded("higgs");
  // 200 positions of 320 samples: 4 s is the longest chunk.
  const auto refusal = [&](const Array& audio, std::optional<float> d) -> std::string {
    try {
      m->inputEmbeddings(audio, "p", d);
    } catch (const STTError& e) {
      return e.what();
    }
    return "";
  };
  const Array second = tensor::zeros({16000});
  EXPECT_EQ(refusal(second, 4.0f), "");
  EXPECT_EQ(refusal(second, 4.01f),
            "Invalid input: Audio chunk exceeds the encoder positional context");
  for (float bad : {0.0f, -1.0f, INFINITY, NAN})
    EXPECT_EQ(refusal(second, bad), "Invalid input: chunkDuration must be positive and finite")
        << bad;
  EXPECT_EQ(refusal(tensor::zeros({1, 16000}), 1.0f),
            "Invalid input: Expected nonempty mono audio");
  EXPECT_EQ(refusal(tensor::zeros({0}), 1.0f), "Invalid input: Expected nonempty mono audio");
  // 100 samples: one chunk padded to 640, one audio vector; 1 s in 0.25 s pieces: four chunks.
  const auto [ids1, e1] = m->inputEmbeddings(tensor::zeros({100}), "p");
  const auto [ids4, e4] = m->inputEmbeddings(second, "p", 0.25f);
  EXPECT_EQ(std::count(ids1.begin(), ids1.end(), 151672), 1);
  EXPECT_EQ(std::count(ids4.begin(), ids4.end(), 151672), 4);
  EXPECT_EQ(e1.shape(1), static_cast<int>(ids1.size()));
  EXPECT_EQ(e4.shape(1), static_cast<int>(ids4.size()) - 4 + 4 * 3);
  // No tokenizer: refused before the audio is looked at.
  HiggsAudio3Model bare(m->config);
  try {
    bare.inputEmbeddings(tensor::zeros({1, 1}), "p");
    FAIL();
  } catch (const STTError& e) {
    EXPECT_EQ(std::string(e.what()), "Model not initialized: Higgs tokenizer not loaded");
  }
}

TEST(HiggsAudio3Model, RequestChecksInTheirOrder) {
  auto m = higgsAudio3Loaded("higgs");
  const Array audio = tensor::zeros({1600});
  struct Case {
    std::function<void(STTGenerateParameters&)> set;
    int step;
    const char* error;
  };
  const Case cases[] = {
      {[](auto& p) { p.maxTokens = -1; }, 2048, "Invalid input: Invalid token/prefill limits"},
      {[](auto&) {}, 0, "Invalid input: Invalid token/prefill limits"},
      {[](auto& p) {
         p.maxTokens = -1;
         p.temperature = -1;
       },
       2048, "Invalid input: Invalid token/prefill limits"},
      {[](auto& p) { p.temperature = -0.1f; }, 2048, "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.temperature = NAN; }, 2048, "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.temperature = INFINITY; }, 2048,
       "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.repetitionPenalty = 0; }, 2048,
       "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.repetitionPenalty = NAN; }, 2048,
       "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.repetitionPenalty = INFINITY; }, 2048,
       "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.chunkDuration = NAN; }, 2048,
       "Invalid input: chunkDuration must be positive and finite"},
  };
  for (const Case& c : cases) {
    STTGenerateParameters p = higgsAudio3Budget(2);
    c.set(p);
    try {
      m->run(audio, p, "x", c.step, 0.0f, {});
      ADD_FAILURE() << c.error;
    } catch (const STTError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The protocol form reports nothing and returns the empty output.
    if (c.step == 2048) {
      EXPECT_EQ(m->generate(audio, p).text, "");
    }
  }
  STTGenerateParameters p = higgsAudio3Budget(2);
  p.temperature = -0.0f;
  EXPECT_NO_THROW(m->run(audio, p, "x", 2048, 0.0f, {}));
  // A cache request is validated before any decoding; a valid one decodes as without it.
  p = higgsAudio3Budget(3);
  p.kvBits = 7;
  EXPECT_THROW(m->run(audio, p, "x", 2048, 0.0f, {}), KVCacheConfigurationError);
  p.kvBits = 4;
  const STTOutput with = m->run(audio, p, "x", 2048, 0.0f, {});
  p.kvBits.reset();
  EXPECT_EQ(with.text, m->run(audio, p, "x", 2048, 0.0f, {}).text);
  // No budget: nothing generated.
  const STTOutput none = m->run(audio, higgsAudio3Budget(0), "x", 2048, 0.0f, {});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.generationTokens, 0);
  HiggsAudio3Model bare(m->config);
  try {
    bare.run(audio, higgsAudio3Budget(1), "x", 1, 0.0f, {});
    FAIL();
  } catch (const STTError& e) {
    EXPECT_EQ(std::string(e.what()), "Model not initialized: Higgs tokenizer not loaded");
  }
}

TEST(HiggsAudio3Model, PrefillSlicesDecodeTheSame) {
  auto m = higgsAudio3Loaded("higgs");
  const auto& r = hm::expected()["higgs"]["ds2"];
  // 229 prompt positions: one forward, slices of 100 (100 + 100 + 29) and of 1.
  for (int step : {2048, 229, 100, 1}) {
    const STTOutput o = m->run(higgsAudio3Recording(), higgsAudio3Budget(kHiggsAudio3MaxTokens),
                               HiggsAudio3Model::defaultPrompt, step, 0.0f, {});
    EXPECT_EQ(o.text, r["text"].get<std::string>()) << step;
  }
  // The protocol form uses the default prompt and slices of 2048.
  EXPECT_EQ(m->generate(higgsAudio3Recording(), higgsAudio3Budget(kHiggsAudio3MaxTokens)).text,
            r["text"].get<std::string>());
}

TEST(HiggsAudio3Model, StreamSendsTokensThenOneResult) {
  auto m = higgsAudio3Loaded("higgs");
  const auto& r = hm::expected()["higgs"]["ds2"];
  auto stream = m->generateStream(higgsAudio3Recording(), higgsAudio3Budget(kHiggsAudio3MaxTokens));
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  ASSERT_EQ(events.size(), r["tokens"].size() + 1);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_TRUE(events[i].tokenText());
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(events.back().output()->text, r["text"].get<std::string>());
  // A refused request ends the stream with its error.
  auto bad = m->generateStream(tensor::zeros({2, 2}), higgsAudio3Budget(1));
  try {
    bad.next().get();
    FAIL();
  } catch (const STTError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid input: Expected nonempty mono audio");
  }
  // A consumer that stops listening cancels the task: it stops decoding at its next token and
  // lets go of the model, and the stream ends without a result.
  const long idle = m.use_count();
  {
    auto dropped = m->generateStream(higgsAudio3Recording(), higgsAudio3Budget(100000));
    ASSERT_TRUE(dropped.next().get()->tokenText());
    dropped.cancel();
    EXPECT_FALSE(dropped.next().get());
  }
  // The work holds the model until its task returns.
  const auto start = std::chrono::steady_clock::now();
  while (m.use_count() > idle &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m.use_count(), idle);
}

class HiggsAudio3Folder : public ::testing::Test {
 protected:
  fs::path copy(const std::string& name) {
    const fs::path to =
        fs::temp_directory_path() / ("higgs_audio3_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(to);
    fs::copy(hm::folders() / "higgs_ds1", to);
    made_.push_back(to);
    return to;
  }
  void TearDown() override {
    for (const auto& f : made_) fs::remove_all(f);
  }
  std::vector<fs::path> made_;
};

TEST_F(HiggsAudio3Folder, LoaderErrors) {
  const fs::path empty = copy("empty");
  fs::remove(empty / "model.safetensors");
  try {
    HiggsAudio3Model::fromModelDirectory(empty);
    FAIL();
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_EQ(std::string(e.what()), "Model not initialized: No safetensors in model directory");
  }
  const fs::path rate = copy("rate");
  {
    std::ifstream in(rate / "config.json");
    nlohmann::json c = nlohmann::json::parse(in);
    c["sample_rate"] = 24000;
    std::ofstream(rate / "config.json") << c.dump();
  }
  try {
    HiggsAudio3Model::fromModelDirectory(rate);
    FAIL();
  } catch (const STTError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid input: Unsupported Higgs model configuration");
  }
  // Without a text head the strict update fails, tied embeddings or not.
  const fs::path headless = copy("headless");
  {
    auto w = tensor::load_safetensors((headless / "model.safetensors").string()).arrays;
    w.erase("audio_decoder_proj.text_lm_head.weight");
    tensor::save_safetensors((headless / "model.safetensors").string(), w);
  }
  EXPECT_THROW(HiggsAudio3Model::fromModelDirectory(headless), std::exception);
  EXPECT_THROW(HiggsAudio3Model::fromModelDirectory(hm::folders() / "missing"), std::exception);
}

TEST_F(HiggsAudio3Folder, PretrainedPathsRepositoriesAndTheRegistry) {
  const HubCache cache{};
  // An existing path loads without the Hub.
  auto local = HiggsAudio3Model::fromPretrained((hm::folders() / "higgs_ds1").string(), cache);
  EXPECT_FALSE(local->projector->temporal);
  try {
    HiggsAudio3Model::fromPretrained("not a repository", cache);
    FAIL();
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
  }
  // The registry reaches the real loader for a folder of this type.
  const auto model = STT::loadModel((hm::folders() / "higgs_ds1").string(), std::nullopt, cache);
  EXPECT_TRUE(std::dynamic_pointer_cast<HiggsAudio3Model>(model));
  // A leading "~" is the home folder.
  kestro::testing::ScopedEnvironment env;
  env.set("HOME", hm::folders().string());
  EXPECT_FALSE(HiggsAudio3Model::fromPretrained("~/higgs_ds1", cache)->projector->temporal);
}

TEST(HiggsAudio3Model, FromPretrainedSendsTheEnvironmentsToken) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/higgs-audio-v3-stt");
  // The configuration and tokenizer of the fixture with one stray weight: the download is what
  // is looked at, and the strict update then refuses the folder.
  for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
    std::ifstream in(hm::folders() / "higgs_ds1" / name, std::ios::binary);
    hub.addFile(name,
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  const fs::path stray =
      fs::temp_directory_path() / ("higgs-audio3-stray-" + std::to_string(::getpid()));
  tensor::save_safetensors(stray.string(), {{"stray.weight", tensor::zeros({2})}});
  {
    std::ifstream in(stray, std::ios::binary);
    hub.addFile("model.safetensors",
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  fs::remove(stray);
  hub.publish();
  kestro::testing::ScopedEnvironment env;
  env.set("HF_TOKEN", "hf_higgs");
  const fs::path dir =
      fs::temp_directory_path() / ("higgs-audio3-hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  EXPECT_THROW(
      HiggsAudio3Model::fromPretrained("acme/higgs-audio-v3-stt", HubCache{dir, {}, server.url()}),
      tensor::nn::UpdateError);
  EXPECT_EQ(hub.count("/model.safetensors"), 1);
  for (const auto& request : server.requests())
    if (request.path.find("/resolve/") != std::string::npos) {
      EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer hf_higgs"));
    }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
