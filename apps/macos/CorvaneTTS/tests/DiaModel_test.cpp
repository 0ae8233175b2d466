// The Dia voice against its plain-torch reference through the real loader: encoder output,
// cross keys and values, each guided step's logits, the codes and the waveform; streams,
// cancellation, loading refusals and registry row 9.

#include <gtest/gtest.h>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Dia/DiaTTSModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using namespace testing;

constexpr double kDiaTolerance = 1e-4;
const std::string kDiaText = "[S1] Hello there. [S2] Hi! \u00e9";

fs::path diaFixtures() {
  static const fs::path dir = generatedFixtures("dia_reference");
  return dir;
}

const Array& diaExpected(const std::string& variant, const std::string& key) {
  static std::map<std::string, std::map<std::string, Array>> loaded;
  auto& arrays = loaded[variant];
  if (arrays.empty())
    arrays =
        tensor::load_safetensors((diaFixtures() / (variant + "_expected.safetensors")).string())
            .arrays;
  return arrays.at(key);
}

double diaRelativeDiff(const Array& ours, const Array& reference) {
  const auto a =
      tensor::astype(tensor::reshape(ours, {static_cast<int>(ours.size())}), Dtype::Float64)
          .to_vector<double>();
  const auto b = tensor::astype(tensor::reshape(reference, {static_cast<int>(reference.size())}),
                                Dtype::Float64)
                     .to_vector<double>();
  if (a.size() != b.size()) return 1e9;
  double diff = 0, scale = 1e-12;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return diff / scale;
}

std::vector<int> diaInts(const Array& a) {
  return tensor::astype(a, Dtype::Int32).to_vector<int>();
}

// A loopback Hub with the codec repository and one repository per checkpoint folder.
struct DiaHub {
  kestro::testing::LoopbackServer server;
  FakeHub codec{server, "mlx-community/descript-audio-codec-44khz"};
  std::vector<std::unique_ptr<FakeHub>> repos;
  fs::path dir;
  HubCache cache;

  DiaHub() {
    for (const std::string file : {"config.json", "model.safetensors"})
      codec.addFile(file, readFile(diaFixtures() / "descript-audio-codec-44khz" / file));
    codec.publish();
    dir = fs::path(KESTRO_TEST_BINARY_DIR) / "dia_scratch" / ("hub-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    cache = HubCache{dir, {}, server.url()};
    serve("acme/dia-tiny", diaFixtures() / "dia");
    serve("acme/dia-gelu", diaFixtures() / "dia_gelu");
  }
  ~DiaHub() { fs::remove_all(dir); }
  /// Serves `files` (name to content) as repository `repo`.
  void serve(const std::string& repo, const std::map<std::string, std::string>& files) {
    repos.push_back(std::make_unique<FakeHub>(server, repo));
    for (const auto& [name, content] : files) repos.back()->addFile(name, content);
    repos.back()->publish();
  }
  void serve(const std::string& repo, const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
      files[entry.path().filename().string()] = readFile(entry.path());
    serve(repo, files);
  }
};

DiaHub& diaHub() {
  static DiaHub hub;
  return hub;
}

std::shared_ptr<DiaTTSModel> diaModel(const std::string& variant) {
  static std::map<std::string, std::shared_ptr<DiaTTSModel>> models;
  auto& m = models[variant];
  if (!m)
    m = runBlocking(DiaTTSModel::fromPretrained(
        variant == "dia" ? "acme/dia-tiny" : "acme/dia-gelu", diaHub().cache));
  return m;
}

TEST(DiaNetwork, EncoderCrossKeysAndStepLogitsMatchTheReference) {
  for (const std::string v : {"dia", "dia_gelu"}) {
    SCOPED_TRACE(v);
    auto m = diaModel(v);
    const auto e = encodeDiaText(kDiaText, m->config);
    EXPECT_EQ(diaInts(e.tokens), diaInts(diaExpected(v, "tokens")));
    const Array tokens = tensor::concatenate({tensor::zeros_like(e.tokens), e.tokens}, 0);
    const Array positions = tensor::concatenate({e.positions, e.positions}, 0);
    const Array mask = tensor::concatenate({e.encoderMask, e.encoderMask}, 0);
    const Array encoderOut = (*m->model->encoder)(tokens, positions, mask);
    EXPECT_LT(diaRelativeDiff(encoderOut, diaExpected(v, "encoder_out")), kDiaTolerance);
    const auto cross = m->model->decoder->precomputeCrossAttentionKV(encoderOut, positions);
    ASSERT_EQ(cross.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_LT(diaRelativeDiff(*cross[i]->k, diaExpected(v, "cross_k_" + std::to_string(i))),
                kDiaTolerance)
          << i;
      EXPECT_LT(diaRelativeDiff(*cross[i]->v, diaExpected(v, "cross_v_" + std::to_string(i))),
                kDiaTolerance)
          << i;
    }
    // Guided greedy codes through the delay start, each step's logits for both rows.
    std::vector<Array> steps;
    m->onStepLogits = [&](int, const Array& logits) { steps.push_back(logits); };
    const Array grid = m->generateDiaCodes(kDiaText, 35, 24, 0.0f, 0.95f);
    m->onStepLogits = nullptr;
    EXPECT_EQ(grid.shape(), diaExpected(v, "grid").shape());
    EXPECT_EQ(diaInts(grid), diaInts(diaExpected(v, "grid")));
    const Array& stepLogits = diaExpected(v, "step_logits");
    ASSERT_EQ(static_cast<int>(steps.size()), stepLogits.shape(0));
    for (int s = 0; s < stepLogits.shape(0); ++s)
      EXPECT_LT(diaRelativeDiff(steps[s], tensor::take(stepLogits, s, 0)), kDiaTolerance) << s;
    const Array reverted = revertDiaDelays(grid, m->config.data.delayPattern, 96, 9, 1024);
    EXPECT_EQ(diaInts(reverted), diaInts(diaExpected(v, "reverted")));
  }
}

TEST(DiaNetwork, DenseGeneralAndWholeSequencePass) {
  // [B, T, N, H] contracted over N and H against [N, H, out].
  DiaDenseGeneral dense({2, 3}, {4}, {-2, -1});
  std::vector<float> w(24);
  for (int i = 0; i < 24; ++i) w[i] = static_cast<float>(i);
  dense.weight = Array(w, {2, 3, 4}, Dtype::Float32);
  const Array x = tensor::ones({1, 5, 2, 3});
  const Array y = dense(x);
  EXPECT_EQ(y.shape(), (tensor::Shape{1, 5, 4}));
  EXPECT_FLOAT_EQ(y.to_vector<float>()[0], 0 + 4 + 8 + 12 + 16 + 20);
  // The whole-sequence pass over the generated frames gives the steps' logits at once.
  auto m = diaModel("dia");
  const auto e = encodeDiaText(kDiaText, m->config);
  const Array tokens = tensor::concatenate({tensor::zeros_like(e.tokens), e.tokens}, 0);
  const Array positions = tensor::concatenate({e.positions, e.positions}, 0);
  const Array padding = tensor::concatenate({e.paddingMask, e.paddingMask}, 0);
  const Array encoderOut = (*m->model->encoder)(
      tokens, positions, tensor::concatenate({e.encoderMask, e.encoderMask}, 0));
  const auto cross = m->model->decoder->precomputeCrossAttentionKV(encoderOut, positions);
  DiaKVCacheList self{std::make_shared<DiaKVCache>(), std::make_shared<DiaKVCache>()};
  const Array grid = tensor::astype(diaExpected("dia", "grid"), Dtype::Int32);
  const int T = 6;
  const Array frames = tensor::transpose(tensor::slice(grid, {0, 0}, {9, T}), {1, 0});
  const Array ids =
      tensor::concatenate({tensor::expand_dims(frames, 0), tensor::expand_dims(frames, 0)}, 0);
  const Array steps = tensor::concatenate({tensor::reshape(tensor::arange(0, T), {1, T}),
                                           tensor::reshape(tensor::arange(0, T), {1, T})},
                                          0);
  const Array causal = makeDiaAttentionMask(tensor::full({2, T}, Array(true)),
                                            tensor::full({2, T}, Array(true)), true);
  const Array crossMask = makeDiaAttentionMask(tensor::full({2, 1}, Array(true)), padding, false);
  const Array logits =
      (*m->model->decoder)(ids, encoderOut, steps, positions, causal, crossMask, self, cross);
  EXPECT_EQ(logits.shape(), (tensor::Shape{2, T, 9, 1028}));
  EXPECT_EQ(self[0]->k->shape(2), T);
  const Array& stepLogits = diaExpected("dia", "step_logits");
  for (int s = 0; s < T; ++s)
    EXPECT_LT(diaRelativeDiff(tensor::take(logits, s, 1), tensor::take(stepLogits, s, 0)),
              kDiaTolerance)
        << s;
}

TEST(DiaSynthesis, WaveformStreamsAndCancellation) {
  auto m = diaModel("dia");
  GenerateParameters greedy;
  greedy.temperature = 0.0f;
  greedy.maxTokens = 24;
  const Array audio = runBlocking(
      m->generate(kDiaText, std::nullopt, std::nullopt, std::nullopt, std::nullopt, greedy));
  EXPECT_EQ(audio.ndim(), 1);
  const double floor32 =
      diaRelativeDiff(diaExpected("dia", "waveform_f32"), diaExpected("dia", "waveform"));
  EXPECT_LT(diaRelativeDiff(audio, diaExpected("dia", "waveform")),
            std::max(kDiaTolerance, 2 * floor32))
      << floor32;
  EXPECT_EQ(m->sampleRate(), 44100);
  // Voice and reference audio are ignored.
  const Array ignored = runBlocking(m->generate(kDiaText, std::string("x"), tensor::zeros({10}),
                                                std::string("t"), std::string("en"), greedy));
  EXPECT_EQ(ignored.to_vector<float>(), audio.to_vector<float>());
  // At temperature above 0 a stream's one event equals generate with the generator seeded alike.
  GenerateParameters warm = m->defaultGenerationParameters();
  warm.maxTokens = 20;
  tensor::random::seed(17);
  const Array drawn = runBlocking(
      m->generate(kDiaText, std::nullopt, std::nullopt, std::nullopt, std::nullopt, warm));
  tensor::random::seed(17);
  const auto events = drainEvents(m->generateStream(kDiaText, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt, warm, 0.5));
  EXPECT_TRUE(events.error.empty()) << events.error;
  ASSERT_EQ(events.audio.size(), 1u);
  EXPECT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio}));
  EXPECT_EQ(events.audio[0].to_vector<float>(), drawn.to_vector<float>());
  EXPECT_EQ(drawn.size(), 5u * 512u);  // 20 steps less the 15-frame delay, 512 samples a frame
  // Step counts: maxTokens 0 runs one step (and leaves no audio); above the audio length it is
  // capped.
  int calls = 0;
  m->onStepLogits = [&](int, const Array&) { ++calls; };
  GenerateParameters none = greedy;
  none.maxTokens = 0;
  try {
    m->synthesize(kDiaText, none);
    ADD_FAILURE();
  } catch (const DiaError& e) {
    EXPECT_EQ(e.kind(), DiaError::Kind::noAudio);
  }
  EXPECT_EQ(calls, 1);
  const auto failed = drainEvents(
      m->generateStream(kDiaText, std::nullopt, std::nullopt, std::nullopt, std::nullopt, none));
  EXPECT_TRUE(failed.audio.empty());
  EXPECT_EQ(failed.error, "DiaError.noAudio");
  // A cancelled task stops before the next step runs.
  calls = 0;
  {
    auto task = std::make_shared<kestro::TaskContext>();
    task->cancel();
    kestro::CurrentTaskScope scope(task);
    EXPECT_THROW(m->generateDiaCodes(kDiaText, 35, 24, 0.0f, 0.95f), kestro::CancellationError);
  }
  EXPECT_EQ(calls, 0);
  m->onStepLogits = nullptr;
  const auto d = m->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 3072);
  EXPECT_FLOAT_EQ(d.temperature, 1.3f);
  EXPECT_FLOAT_EQ(d.topP, 0.95f);
  EXPECT_EQ(d.topK, 0);
  EXPECT_FALSE(d.seed || d.repetitionPenalty || d.kvBits);
}

TEST(DiaSynthesis, ReleasedModelEndsTheStreamQuietly) {
  auto network = diaModel("dia");
  auto gone = std::make_shared<DiaTTSModel>(network->model, network->dac, network->config);
  std::weak_ptr<DiaTTSModel> watch = gone;
  GenerateParameters greedy;
  greedy.temperature = 0.0f;
  greedy.maxTokens = 24;
  auto stream = gone->generateStream(kDiaText, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, greedy);
  gone.reset();
  const auto events = drainEvents(std::move(stream));
  // The task may start before the release; either it ran to its one event, or it found the
  // model gone and ended with no event and no error.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(events.error.empty()) << events.error;
  if (!events.kinds.empty()) {
    EXPECT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio}));
  }
}

TEST(DiaLoading, RefusalsAndRegistryRow9) {
  auto& hub = diaHub();
  for (const std::string bad : {"acme", "/x", "acme/", "", "/"}) {
    try {
      runBlocking(DiaTTSModel::fromPretrained(bad, hub.cache));
      ADD_FAILURE() << bad;
    } catch (const DiaError& e) {
      EXPECT_EQ(e.kind(), DiaError::Kind::invalidRepo);
      EXPECT_EQ(e.repository(), bad);
    }
  }
  const std::string config = readFile(diaFixtures() / "dia" / "config.json");
  const std::string weights = readFile(diaFixtures() / "dia" / "model.safetensors");
  auto tensors =
      tensor::load_safetensors((diaFixtures() / "dia" / "model.safetensors").string()).arrays;
  const auto withWeights = [&](const std::function<void(std::map<std::string, Array>&)>& edit) {
    auto w = tensors;
    edit(w);
    const fs::path file = hub.dir.string() + "-w.safetensors";
    fs::create_directories(file.parent_path());
    tensor::save_safetensors(file.string(), w);
    return readFile(file);
  };
  const auto withConfig = [&](const std::function<void(nlohmann::json&)>& edit) {
    auto j = nlohmann::json::parse(config);
    edit(j);
    return j.dump();
  };
  struct Case {
    std::string repo;
    std::map<std::string, std::string> files;
    std::string message;
  };
  const Case cases[] = {
      // Every parameter with its shape: a truncated checkpoint is refused naming the key.
      {"acme/dia-truncated",
       {{"config.json", config}, {"model.safetensors", withWeights([](auto& w) {
                                    w.erase("decoder.layers.1.cross_attention.k_proj.weight");
                                  })}},
       "decoder.layers.1.cross_attention.k_proj.weight"},
      {"acme/dia-misshapen",
       {{"config.json", config}, {"model.safetensors", withWeights([](auto& w) {
                                    w["encoder.layers.0.mlp.wo.weight"] = tensor::zeros({64, 31});
                                  })}},
       "encoder.layers.0.mlp.wo.weight"},
      {"acme/dia-no-text-length",
       {{"config.json", withConfig([](nlohmann::json& c) { c["data"].erase("text_length"); })},
        {"model.safetensors", weights}},
       "text_length"},
      {"acme/dia-short-delays",
       {{"config.json", withConfig([](nlohmann::json& c) {
           c["data"]["delay_pattern"] = {0, 8};
         })},
        {"model.safetensors", weights}},
       "Dia config data.delay_pattern must hold one delay per channel"},
      {"acme/dia-other-weights",
       {{"config.json", config}, {"weights.safetensors", weights}},
       "model.safetensors"},
  };
  for (const auto& c : cases) {
    hub.serve(c.repo, c.files);
    try {
      runBlocking(DiaTTSModel::fromPretrained(c.repo, hub.cache));
      ADD_FAILURE() << c.repo;
    } catch (const AudioGenerationError& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.repo << ": " << e.message();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.repo << ": " << e.what();
    }
  }
  // The codec must hold every channel's codebook with 1024 entries.
  auto dacSettings = DescriptDACConfig::decode(nlohmann::json::parse(
      readFile(diaFixtures() / "descript-audio-codec-44khz" / "config.json")));
  dacSettings.nCodebooks = 4;
  const DescriptDAC small(dacSettings);
  try {
    checkDiaCodec(small, diaModel("dia")->config);
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(
        e.message(),
        "Dia writes 9 channels of codes up to 1023; its codec has 4 codebooks of 1024 entries");
  }
  EXPECT_NO_THROW(checkDiaCodec(*diaModel("dia")->dac, diaModel("dia")->config));
  // Row 9 by repository; a folder is refused.
  auto loaded = runBlocking(TTS::loadModel(std::string("dia"),
                                           ModelSource::repository("acme/dia-tiny", hub.cache),
                                           nullptr, std::nullopt));
  EXPECT_TRUE(std::dynamic_pointer_cast<DiaTTSModel>(loaded));
  try {
    runBlocking(TTS::loadModel(std::string("dia"),
                               ModelSource::localDirectory(diaFixtures() / "dia", "", hub.cache),
                               nullptr, std::nullopt));
    ADD_FAILURE();
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::unsupportedModelType);
  }
}

}  // namespace
}  // namespace corvane
