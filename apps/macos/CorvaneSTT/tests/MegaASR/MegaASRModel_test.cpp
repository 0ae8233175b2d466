// The Mega-ASR recogniser through its real loaders against the plain-torch reference of
// tests/data/audio_lm_recogniser_fixtures_higgs_mega.py: router logits and probability (a 3 s
// recording on its leading window), adapted weights, transcripts in every routing mode, base
// weights bit-identical after swapping, the stream's deltas, the inference gate, and the
// loaders' errors.

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/MegaASR/MegaASRModel.h"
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

std::shared_ptr<MegaASRModel> megaASRLoaded(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<MegaASRModel>> cache;
  auto& m = cache[folder];
  if (!m) m = MegaASRModel::fromModelDirectory(hm::folders() / folder);
  return m;
}

const Array& megaASRRecording() {
  return hm::expectedArray("mega.audio");
}

STTGenerateParameters megaASRBudget(int64_t maxTokens, float chunk = 1200.0f) {
  auto p = megaASRLoaded("mega")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  p.chunkDuration = chunk;
  return p;
}

std::map<std::string, std::vector<float>> megaASRWeightsOf(MegaASRModel& m) {
  std::map<std::string, std::vector<float>> out;
  for (const auto& [k, v] : m.backbone->parameters())
    out[k] = tensor::astype(v, tensor::Dtype::Float32).to_vector<float>();
  return out;
}

TEST(MegaASRModel, RouterAndAdaptersMatchTheReference) {
  auto m = megaASRLoaded("mega");
  const auto& r = hm::expected()["mega"];
  EXPECT_EQ(m->router->maxFrames(), 64);
  const Array one = tensor::slice(megaASRRecording(), {0}, {16000});
  EXPECT_LT(hm::relativeError(m->router->logits(one), hm::expectedArray("mega.router.one")), 1e-4);
  // 3 s needs 76 positions of the 64 the table holds: the leading window is classified.
  EXPECT_LT(hm::relativeError(m->router->logits(megaASRRecording()),
                              hm::expectedArray("mega.router.short")),
            1e-4);
  EXPECT_NEAR(m->router->route(megaASRRecording()).degradedProbability,
              r["probability"]["short"].get<double>(), 1e-5);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->adapters->adapted) {
    keys.push_back(k);
    EXPECT_LT(hm::relativeError(v, hm::expectedArray("mega.adapted." + k)), 1e-5) << k;
    EXPECT_EQ(v.dtype(), m->adapters->originals.at(k).dtype());
  }
  EXPECT_EQ(keys, r["adapted"].get<std::vector<std::string>>());
  EXPECT_FALSE(m->adapters->active);
}

TEST(MegaASRModel, TranscriptsInEveryModeAndBaseWeightsRestored) {
  auto m = megaASRLoaded("mega");
  const auto& r = hm::expected()["mega"];
  const auto before = megaASRWeightsOf(*m);
  const auto check = [&](MegaASRRoutingMode mode, const char* which, bool active) {
    SCOPED_TRACE(which);
    const STTOutput o = m->transcribe(megaASRRecording(), megaASRBudget(8), "", mode);
    EXPECT_EQ(o.text, r[which]["text"].get<std::string>());
    EXPECT_EQ(o.language, r[which]["language"].get<std::string>());
    EXPECT_EQ(o.generationTokens, static_cast<int64_t>(r[which]["tokens"].size()));
    EXPECT_EQ(o.totalTokens, o.promptTokens + o.generationTokens);
    ASSERT_TRUE(o.segments);
    ASSERT_EQ(o.segments->size(), 1u);
    EXPECT_EQ(std::get<double>(o.segments->front().at("end")), 3.0);
    EXPECT_EQ(m->adapters->active, active);
  };
  check(MegaASRRoutingMode::base, "base", false);
  check(MegaASRRoutingMode::robust, "robust", true);
  check(MegaASRRoutingMode::base, "base", false);
  const bool degraded = r["probability"]["short"].get<double>() >= 0.5;
  check(MegaASRRoutingMode::automatic, "automatic", degraded);
  // A second automatic request on the same audio wants the same weights: no swap, so the
  // layer keeps the very buffer it had.
  const auto* held = m->backbone->model->layers[0].selfAttn->qProj->weight.raw_data();
  check(MegaASRRoutingMode::automatic, "automatic", degraded);
  EXPECT_EQ(m->backbone->model->layers[0].selfAttn->qProj->weight.raw_data(), held);
  EXPECT_EQ(m->generate(megaASRRecording(), megaASRBudget(8)).text,
            r["automatic"]["text"].get<std::string>());
  check(MegaASRRoutingMode::robust, "robust", true);
  check(MegaASRRoutingMode::base, "base", false);
  EXPECT_EQ(megaASRWeightsOf(*m), before);
  // Audio the router cannot classify keeps the base weights.
  m->transcribe(tensor::zeros({200}), megaASRBudget(1), "", MegaASRRoutingMode::robust);
  m->transcribe(tensor::zeros({200}), megaASRBudget(1), "", MegaASRRoutingMode::automatic);
  EXPECT_FALSE(m->adapters->active);
  // No budget: no text, no segment, no language.
  const STTOutput none =
      m->transcribe(megaASRRecording(), megaASRBudget(0), "", MegaASRRoutingMode::base);
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.segments->empty());
  EXPECT_FALSE(none.language);
  EXPECT_EQ(none.totalTokens, 0);
}

TEST(MegaASRModel, RefusedRequests) {
  auto m = megaASRLoaded("mega");
  const Array audio = tensor::zeros({1600});
  struct Case {
    std::function<void(STTGenerateParameters&)> set;
    Array audio;
    const char* error;
  };
  const Case cases[] = {
      {[](auto& p) { p.temperature = -0.1f; }, audio, "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.temperature = NAN; }, audio, "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.repetitionPenalty = 0; }, audio,
       "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.repetitionPenalty = INFINITY; }, audio,
       "Invalid input: Invalid sampling parameters"},
      {[](auto& p) { p.kvBits = 4; }, audio,
       "Invalid input: Mega-ASR does not quantize its key-value caches"},
      {[](auto&) {}, tensor::zeros({1, 2, 3}),
       "Invalid input: Audio must have 1 or 2 dimensions, found 3"},
      {[](auto&) {}, tensor::zeros({0}), "Invalid input: Audio is empty"},
  };
  for (const Case& c : cases) {
    STTGenerateParameters p = megaASRBudget(2);
    c.set(p);
    try {
      MegaASRModel::prepareRequestAudio(c.audio, p);
      ADD_FAILURE() << c.error;
    } catch (const STTError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(m->transcribe(c.audio, p, "", MegaASRRoutingMode::base).text, "");
    auto stream = m->transcribeStream(c.audio, p, "", MegaASRRoutingMode::base);
    EXPECT_THROW(stream.next().get(), STTError) << c.error;
  }
  // Stereo is mixed down.
  const Array stereo = tensor::stack({tensor::ones({4}), tensor::zeros({4})}, 1);
  EXPECT_EQ(MegaASRModel::prepareRequestAudio(stereo, megaASRBudget(1)).to_vector<float>(),
            (std::vector<float>(4, 0.5f)));
  // The gate is free again after every refusal.
  ASSERT_TRUE(m->inferenceGate.try_acquire());
  m->inferenceGate.release();
}

TEST(MegaASRModel, StreamDeltasHoldBackTheLanguageLine) {
  auto m = megaASRLoaded("mega_untied");
  const auto& r = hm::expected()["mega_untied"];
  auto stream = m->transcribeStream(megaASRRecording(), megaASRBudget(64, r["chunk"].get<float>()),
                                    "", MegaASRRoutingMode::base);
  std::vector<std::string> deltas;
  std::optional<STTOutput> result;
  while (auto e = stream.next().get()) {
    if (e->tokenText()) deltas.push_back(*e->tokenText());
    if (e->output()) result = *e->output();
  }
  ASSERT_TRUE(result);
  const auto& chunks = r["chunks"];
  ASSERT_EQ(chunks.size(), 2u);
  // The header is never sent; one space separates the chunks.
  const std::vector<std::string> want = {"t", "he", " speech", " ", "t", "he", " speech"};
  EXPECT_EQ(deltas, want);
  std::string joined;
  for (const auto& d : deltas) joined += d;
  EXPECT_EQ(joined, result->text);
  EXPECT_EQ(result->text,
            chunks[0]["text"].get<std::string>() + " " + chunks[1]["text"].get<std::string>());
  EXPECT_EQ(result->language, "English");
  ASSERT_EQ(result->segments->size(), 2u);
  EXPECT_DOUBLE_EQ(std::get<double>((*result->segments)[1].at("start")),
                   chunks[1]["start"].get<double>());
  EXPECT_DOUBLE_EQ(std::get<double>((*result->segments)[1].at("end")),
                   chunks[1]["end"].get<double>());
  // The budget is the request's: six tokens end it inside the first chunk.
  const STTOutput cut = m->transcribe(megaASRRecording(), megaASRBudget(6, r["chunk"].get<float>()),
                                      "", MegaASRRoutingMode::base);
  EXPECT_EQ(cut.text, "the speech");
  EXPECT_EQ(cut.segments->size(), 1u);
}

TEST(MegaASRModel, TheGateServesOneRequestAtATime) {
  auto m = megaASRLoaded("mega");
  const auto& r = hm::expected()["mega"];
  m->inferenceGate.acquire();
  std::atomic<bool> done{false};
  STTOutput out;
  std::thread waiting([&] {
    out = m->transcribe(megaASRRecording(), megaASRBudget(8), "", MegaASRRoutingMode::base);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done);
  m->inferenceGate.release();
  waiting.join();
  EXPECT_EQ(out.text, r["base"]["text"].get<std::string>());

  // A stream cancelled while another request holds the gate stops waiting without taking it.
  m->inferenceGate.acquire();
  auto stream =
      m->transcribeStream(megaASRRecording(), megaASRBudget(8), "", MegaASRRoutingMode::base);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream.cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m->inferenceGate.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(m->inferenceGate.try_acquire());
  m->inferenceGate.release();
  EXPECT_FALSE(stream.next().get());

  // A stream whose consumer goes away mid-decoding stops at its next token, lets go of the
  // model and gives the gate back.
  const long idle = m.use_count();
  {
    auto endless = megaASRBudget(100000);
    endless.repetitionPenalty = 1.1f;  // no repetition guard to end it
    auto decoding = m->transcribeStream(megaASRRecording(), endless, "", MegaASRRoutingMode::base);
    ASSERT_TRUE(decoding.next().get()->tokenText());
    decoding.cancel();
  }
  const auto start = std::chrono::steady_clock::now();
  while (m.use_count() > idle &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m.use_count(), idle);
  ASSERT_TRUE(m->inferenceGate.try_acquire());
  m->inferenceGate.release();

  // Two streams at once: each finishes with its own full result.
  auto a = m->transcribeStream(megaASRRecording(), megaASRBudget(8), "", MegaASRRoutingMode::base);
  auto b =
      m->transcribeStream(megaASRRecording(), megaASRBudget(8), "", MegaASRRoutingMode::robust);
  const auto last = [](STTGenerationStream& s) {
    std::optional<STTOutput> o;
    while (auto e = s.next().get())
      if (e->output()) o = *e->output();
    return o;
  };
  const auto ra = last(a), rb = last(b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->text, r["base"]["text"].get<std::string>());
  EXPECT_EQ(rb->text, r["robust"]["text"].get<std::string>());
  m->transcribe(megaASRRecording(), megaASRBudget(0), "", MegaASRRoutingMode::base);
}

class MegaASRFolder : public ::testing::Test {
 protected:
  /// The fixture folder with its weights linked, its configuration changed by `edit`.
  fs::path variant(const std::string& name, const std::function<void(nlohmann::json&)>& edit = {}) {
    const fs::path from = hm::folders() / "mega";
    const fs::path to =
        fs::temp_directory_path() / ("mega_asr_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
      if (e.path().filename() == "model.safetensors")
        fs::create_symlink(e.path(), to / "model.safetensors");
      else
        fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive);
    }
    if (edit) {
      std::ifstream in(to / "config.json");
      nlohmann::json c = nlohmann::json::parse(in);
      edit(c);
      std::ofstream(to / "config.json") << c.dump();
    }
    made_.push_back(to);
    return to;
  }
  void TearDown() override {
    for (const auto& f : made_) fs::remove_all(f);
  }
  static std::string refusal(const fs::path& folder) {
    try {
      MegaASRModel::fromModelDirectory(folder);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::vector<fs::path> made_;
};

TEST_F(MegaASRFolder, LoaderErrorsInTheirOrder) {
  const std::string inside =
      "Invalid input: Sidecar paths must stay inside the checkpoint directory";
  EXPECT_EQ(refusal(variant("up", [](auto& c) { c["router_weights"] = "../router.safetensors"; })),
            inside);
  EXPECT_EQ(refusal(variant("abs", [](auto& c) { c["lora_weights"] = "/tmp/lora.safetensors"; })),
            inside);
  EXPECT_EQ(
      refusal(variant("dot", [](auto& c) { c["router_weights"] = "extras/./router.safetensors"; })),
      "");
  // Quantization is refused before any sidecar path is looked at.
  EXPECT_EQ(refusal(variant("q",
                            [](auto& c) {
                              c["quantization"] = {{"group_size", 32}, {"bits", 4}};
                              c["router_weights"] = "../x";
                            })),
            "Invalid input: Mega-ASR requires dense base weights");
  // A missing adapter file is found before the router file is read.
  const fs::path nolora = variant("nolora");
  fs::remove(nolora / "extras" / "lora.safetensors");
  std::ofstream(nolora / "extras" / "router.safetensors") << "not a safetensors file";
  EXPECT_EQ(refusal(nolora),
            "Model not initialized: Missing Mega-ASR sidecar: extras/lora.safetensors");
  EXPECT_EQ(refusal(variant("heads",
                            [](auto& c) {
                              c["router_config"] = {{"nhead", 3}};
                            })),
            "Invalid input: Malformed or unsupported Mega-ASR router sidecar");
  const fs::path badlora = variant("badlora");
  tensor::save_safetensors((badlora / "extras" / "lora.safetensors").string(),
                           {{"layers.0.self_attn.q_proj.bias", tensor::zeros({4})}});
  EXPECT_EQ(refusal(badlora),
            "Invalid input: Unexpected prepared LoRA tensor: layers.0.self_attn.q_proj.bias");
}

TEST_F(MegaASRFolder, PretrainedPathsRepositoriesAndTheRegistry) {
  const HubCache cache{};
  const fs::path local = variant("local");
  const auto m = MegaASRModel::fromPretrained(local.string(), cache);
  EXPECT_FALSE(m->adapters->active);
  EXPECT_EQ(m->sampleRate(), 16000);
  EXPECT_EQ(m->defaultGenerationParameters().maxTokens, 8192);
  try {
    MegaASRModel::fromPretrained("not a repository", cache);
    FAIL();
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
  }
  const auto loaded = STT::loadModel(local.string(), std::nullopt, cache);
  EXPECT_TRUE(std::dynamic_pointer_cast<MegaASRModel>(loaded));
  // A leading "~" is the home folder; nothing goes to the Hub.
  kestro::testing::ScopedEnvironment env;
  env.set("HOME", local.parent_path().string());
  EXPECT_TRUE(MegaASRModel::fromPretrained("~/" + local.filename().string(), cache));
}

TEST(MegaASRModel, FromPretrainedDownloadsTheSidecarsWithTheEnvironmentsToken) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/mega-asr");
  const fs::path from = hm::folders() / "mega";
  const auto add = [&](const std::string& name) {
    std::ifstream in(from / name, std::ios::binary);
    hub.addFile(name,
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  };
  for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json",
                           "extras/router.safetensors", "extras/lora.safetensors"})
    add(name);
  // One stray weight in place of the backbone's: the downloads are what is looked at, and the
  // backbone's strict update then refuses the folder.
  const fs::path stray =
      fs::temp_directory_path() / ("mega-asr-stray-" + std::to_string(::getpid()));
  tensor::save_safetensors(stray.string(), {{"stray.weight", tensor::zeros({2})}});
  {
    std::ifstream in(stray, std::ios::binary);
    hub.addFile("model.safetensors",
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  fs::remove(stray);
  hub.publish();
  kestro::testing::ScopedEnvironment env;
  env.set("HF_TOKEN", "hf_mega");
  const fs::path dir = fs::temp_directory_path() / ("mega-asr-hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  EXPECT_THROW(MegaASRModel::fromPretrained("acme/mega-asr", HubCache{dir, {}, server.url()}),
               tensor::nn::UpdateError);
  EXPECT_EQ(hub.count("/extras/"), 2);
  for (const auto& request : server.requests())
    if (request.path.find("/resolve/") != std::string::npos) {
      EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer hf_mega"))
          << request.path;
    }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
