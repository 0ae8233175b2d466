// The Bark voice against its plain-torch reference: network logits, the three stages, the
// waveform, presets, entry points, streams, loading and registry row 3.

#include <gtest/gtest.h>

#include <set>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Bark/BarkModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/BarkTestSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using namespace testing;

constexpr double kBarkTolerance = 1e-4;
const std::string kBarkText = "H\u00e9llo world, the bark speaks.";

Array barkRow(const std::vector<int>& ids) {
  std::vector<std::int32_t> v(ids.begin(), ids.end());
  return Array(v, {1, static_cast<int>(v.size())}, Dtype::Int32);
}

std::optional<BarkHistory> barkPresetHistory(const std::string& variant) {
  return BarkHistory(barkExpected(variant, "history_semantic"),
                     barkExpected(variant, "history_coarse"),
                     barkExpected(variant, "history_fine"));
}

// A loopback Hub serving the reduced Encodec under the default codec repository.
struct BarkHub {
  kestro::testing::LoopbackServer server;
  FakeHub codec{server, "mlx-community/encodec-24khz-float32"};
  FakeHub presets{server, "acme/bark-presets"};
  fs::path dir;
  HubCache cache;

  BarkHub() {
    for (const std::string file : {"config.json", "model.safetensors"})
      codec.addFile(file, readFile(barkFixtures() / "encodec" / file));
    codec.publish();
    for (const std::string key : {"semantic_prompt", "coarse_prompt", "fine_prompt"}) {
      const std::string path = "speaker_embeddings/remote_" + key + ".npy";
      presets.addFile(path, readFile(barkFixtures() / "bark_remote" / path));
    }
    presets.publish();
    dir = fs::path(KESTRO_TEST_BINARY_DIR) / "bark_scratch" / ("hub-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    cache = HubCache{dir, {}, server.url()};
  }
  ~BarkHub() { fs::remove_all(dir); }
};

std::shared_ptr<BarkModel> barkVariant(const std::string& variant) {
  if (variant == "bark") return barkShared();
  static BarkHub hub;
  static std::map<std::string, std::shared_ptr<BarkModel>> models;
  auto& m = models[variant];
  if (!m) m = barkLoad(variant, hub.cache);
  m->options = BarkGenerationOptions();
  return m;
}

const char* const kBarkVariants[] = {"bark", "bark_alt", "bark_quant"};

TEST(BarkNetworks, LogitsMatchTheReferenceWithAndWithoutCaches) {
  for (const std::string v : kBarkVariants) {
    SCOPED_TRACE(v);
    auto m = barkVariant(v);
    const auto prompt = barkInts(v, "semantic_prompt");
    auto caches = m->semantic->makeCache();
    const Array first = (*m->semantic)(barkRow(prompt), true, &caches);
    EXPECT_EQ(first.shape(), (tensor::Shape{1, 1, 10048}));
    EXPECT_LT(barkRelativeDiff(first, barkExpected(v, "semantic_logits_0")), kBarkTolerance);
    EXPECT_EQ(caches.front()->offset(), 257);
    const Array second = (*m->semantic)(barkRow({77}), true, &caches);
    EXPECT_LT(barkRelativeDiff(second, barkExpected(v, "semantic_logits_1")), kBarkTolerance);
    // One uncached call over the merged prompt and the step gives the cached step's logits.
    auto extended = prompt;
    extended.push_back(77);
    EXPECT_LT(barkRelativeDiff((*m->semantic)(barkRow(extended), true, nullptr), second),
              kBarkTolerance);

    const auto cin = barkInts(v, "coarse_input");
    EXPECT_LT(barkRelativeDiff((*m->coarse)(barkRow(cin), false, nullptr),
                               barkExpected(v, "coarse_logits")),
              kBarkTolerance);
    // Three positions after 40 cached ones: the offset causal mask.
    auto coarseCaches = m->coarse->makeCache();
    (*m->coarse)(barkRow(std::vector<int>(cin.begin(), cin.end() - 3)), false, &coarseCaches);
    const Array tail =
        (*m->coarse)(barkRow(std::vector<int>(cin.end() - 3, cin.end())), false, &coarseCaches);
    EXPECT_LT(barkRelativeDiff(tail, barkExpected(v, "coarse_logits")), kBarkTolerance);

    const Array codes =
        tensor::reshape(tensor::astype(barkExpected(v, "fine_codes"), Dtype::Int32), {1, 50, 8});
    for (int k : {2, 7}) {
      const Array logits = (*m->fine)(codes, k);
      EXPECT_EQ(logits.shape(), (tensor::Shape{1, 50, 1056}));
      EXPECT_LT(barkRelativeDiff(logits, barkExpected(v, "fine_logits_" + std::to_string(k))),
                kBarkTolerance)
          << k;
    }
    EXPECT_THROW((*m->fine)(codes, 8), std::invalid_argument);
    EXPECT_THROW((*m->fine)(codes, 0), std::invalid_argument);
  }
}

TEST(BarkNetworks, LayoutOfTheLoadedModules) {
  auto plain = barkVariant("bark");
  auto biased = barkVariant("bark_alt");
  auto quant = barkVariant("bark_quant");
  const auto keys = [](tensor::nn::Module& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m.parameters()) out.insert(k);
    return out;
  };
  const auto p = keys(*plain), b = keys(*biased), q = keys(*quant);
  EXPECT_FALSE(p.count("semantic.layers.0.attn.att_proj.bias"));
  EXPECT_TRUE(b.count("semantic.layers.0.attn.att_proj.bias"));
  EXPECT_TRUE(b.count("coarse_acoustics.layers.1.attn.out_proj.bias"));
  EXPECT_FALSE(b.count("semantic.layers.0.mlp.in_proj.bias"));
  EXPECT_FALSE(b.count("fine_acoustics.layers.0.attn.att_proj.bias"));
  EXPECT_TRUE(p.count("fine_acoustics.layers.0.layernorm_1.bias"));
  EXPECT_FALSE(p.count("semantic.layers.0.layernorm_1.bias"));
  EXPECT_FALSE(p.count("semantic.layernorm_final.bias"));
  EXPECT_TRUE(p.count("fine_acoustics.layernorm_final.bias"));
  // Only the layers stored with scales are quantized.
  EXPECT_TRUE(q.count("semantic.layers.1.attn.att_proj.scales"));
  EXPECT_TRUE(q.count("semantic.input_embeds_layer.scales"));
  EXPECT_TRUE(q.count("fine_acoustics.lm_heads.6.scales"));
  EXPECT_FALSE(q.count("semantic.layers.1.attn.out_proj.scales"));
  EXPECT_FALSE(q.count("coarse_acoustics.input_embeds_layer.scales"));
  EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
                  quant->coarse->head.shared()) != nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
                  quant->coarse->layers.shared(0)->attn->input.shared()) == nullptr);
}

TEST(BarkStages, GreedyTokensMatchTheReference) {
  for (const std::string v : kBarkVariants) {
    SCOPED_TRACE(v);
    auto m = barkVariant(v);
    const auto ids = barkInts(v, "text_ids");
    EXPECT_EQ(m->tokenizer->encode(kBarkText), ids);
    m->options.allowEarlyStop = false;
    const auto semantic = m->generateSemantic(ids, std::nullopt, barkGreedy(12));
    EXPECT_EQ(semantic, barkInts(v, "semantic_a"));
    m->options = BarkGenerationOptions();
    const Array coarse = m->generateCoarse(semantic, std::nullopt, barkGreedy(12));
    EXPECT_EQ(coarse.shape(), barkExpected(v, "coarse_a").shape());
    EXPECT_EQ(barkIntsOf(coarse), barkInts(v, "coarse_a"));
    const Array fine = m->generateFine(coarse, std::nullopt, barkGreedy(12));
    EXPECT_EQ(fine.shape(), barkExpected(v, "fine_a").shape());
    EXPECT_EQ(barkIntsOf(fine), barkInts(v, "fine_a"));
    if (v == "bark_quant") continue;
    // With the preset's history: its semantic tokens in the prompt, a coarse context over
    // three windows, and the fine history ahead of the new frames.
    const auto history = barkPresetHistory(v);
    m->options.allowEarlyStop = false;
    const auto withHistory = m->generateSemantic(ids, history, barkGreedy(10));
    EXPECT_EQ(withHistory, barkInts(v, "semantic_b"));
    m->options = BarkGenerationOptions();
    m->options.coarseWindow = 12;
    const Array coarseB = m->generateCoarse(withHistory, history, barkGreedy(10));
    EXPECT_EQ(barkIntsOf(coarseB), barkInts(v, "coarse_b"));
    m->options.useFineHistory = true;
    EXPECT_EQ(barkIntsOf(m->generateFine(coarseB, history, barkGreedy(10))), barkInts(v, "fine_b"));
  }
  // Early stop at the step the reference scripted; two fine loops over 1100 frames.
  auto m = barkVariant("bark");
  const auto stopped =
      m->generateSemantic(barkInts("bark", "text_ids"), std::nullopt, barkGreedy(12));
  EXPECT_EQ(stopped, barkInts("bark", "semantic_a_stop"));
  EXPECT_EQ(static_cast<int>(stopped.size()), barkInts("bark", "stop_step")[0]);
  const Array longCoarse = tensor::astype(barkExpected("bark", "long_coarse"), Dtype::Int32);
  EXPECT_EQ(barkIntsOf(m->generateFine(longCoarse, std::nullopt, barkGreedy(1))),
            barkInts("bark", "long_fine"));
}

TEST(BarkStages, FineTemperatureZeroTakesTheArgMax) {
  auto m = barkVariant("bark");
  GenerateParameters hot = barkGreedy(12);
  hot.temperature = 5.0f;
  hot.seed = 3;
  m->options.fineTemperature = 0.0f;
  const Array coarse = tensor::astype(barkExpected("bark", "coarse_a"), Dtype::Int32);
  EXPECT_EQ(barkIntsOf(m->generateFine(coarse, std::nullopt, hot)), barkInts("bark", "fine_a"));
  m->options = BarkGenerationOptions();
  // Without an early stop the stage runs to its limit.
  m->options.allowEarlyStop = false;
  EXPECT_EQ(m->generateSemantic({5}, std::nullopt, barkGreedy(9)).size(), 9u);
  EXPECT_TRUE(m->generateSemantic({5}, std::nullopt, barkGreedy(0)).empty());
}

TEST(BarkSynthesis, WaveformThroughEncodec) {
  for (const std::string v : {"bark", "bark_alt"}) {
    SCOPED_TRACE(v);
    auto m = barkVariant(v);
    m->options.allowEarlyStop = false;
    const Array audio = m->generate(kBarkText, std::optional<BarkHistory>(), barkGreedy(12));
    EXPECT_EQ(audio.ndim(), 1);
    EXPECT_EQ(audio.dtype(), Dtype::Float32);
    EXPECT_LT(barkRelativeDiff(audio, barkExpected(v, "waveform_a")), kBarkTolerance);
    EXPECT_EQ(m->sampleRate(), 24000);
  }
}

TEST(BarkSynthesis, ErrorMessagesOfGeneration) {
  auto m = barkVariant("bark");
  auto bare = std::make_shared<BarkModel>(m->config);
  struct Case {
    std::function<void()> body;
    std::string message;
  };
  const Case cases[] = {
      {[&] { bare->generate("Hi", std::optional<BarkHistory>(), barkGreedy(3)); },
       "Bark tokenizer and Encodec"},
      {[&] { m->generate(" \n\t ", std::optional<BarkHistory>(), barkGreedy(3)); },
       "Bark needs nonempty text"},
      {[&] {
         m->options.coarseWindow = 0;
         m->generate("Hi", std::optional<BarkHistory>(), barkGreedy(3));
       },
       "Bark coarse history/window exceeds its context"},
      {[&] {
         m->options = BarkGenerationOptions();
         m->generate("Hi", std::optional<BarkHistory>(), barkGreedy(0));
       },
       "Bark stopped before generating semantic tokens"},
      {[&] { bare->history("de/speaker_3"); }, "Bark preset folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(barkError(c.body), c.message);
  m->options = BarkGenerationOptions();
  const auto d = m->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 768);
  EXPECT_FLOAT_EQ(d.temperature, 0.7f);
  EXPECT_FLOAT_EQ(d.topP, 1.0f);
  EXPECT_EQ(d.topK, 0);
  EXPECT_FLOAT_EQ(d.minP, 0.0f);
  EXPECT_FALSE(d.seed || d.repetitionPenalty || d.kvBits || d.maxKVSize);
  EXPECT_EQ(d.kvGroupSize, 64);
}

TEST(BarkStages, EachStageStopsAtItsCancellationCheck) {
  auto m = barkVariant("bark");
  auto task = std::make_shared<kestro::TaskContext>();
  task->cancel();
  kestro::CurrentTaskScope scope(task);
  const Array coarse = tensor::astype(barkExpected("bark", "coarse_a"), Dtype::Int32);
  EXPECT_THROW(m->generateSemantic({5}, std::nullopt, barkGreedy(3)), kestro::CancellationError);
  EXPECT_THROW(m->generateCoarse({5, 6}, std::nullopt, barkGreedy(3)), kestro::CancellationError);
  EXPECT_THROW(m->generateFine(coarse, std::nullopt, barkGreedy(3)), kestro::CancellationError);
}

TEST(BarkPresets, HistoryLookups) {
  BarkHub hub;
  auto m = barkLoad("bark", hub.cache);
  const auto expectPreset = [&](const std::string& voice) {
    const BarkHistory h = m->history(voice);
    EXPECT_EQ(barkIntsOf(h.semantic), barkInts("bark", "history_semantic")) << voice;
    EXPECT_EQ(barkIntsOf(h.fine), barkInts("bark", "history_fine")) << voice;
    EXPECT_EQ(h.coarse.shape(), (tensor::Shape{2, 45}));
  };
  expectPreset("de/speaker_3");  // default paths, no map entry
  expectPreset("mapped");        // the map's paths
  EXPECT_EQ(hub.presets.count("/resolve/"), 0);
  expectPreset("remote");  // only in the map's repository
  EXPECT_EQ(hub.presets.count("/acme/bark-presets/resolve/main/speaker_embeddings/remote_"), 3);
  const std::pair<std::string, std::string> refusals[] = {
      {"../speaker_3", "Invalid Bark preset name"},
      {"de/../../x", "Invalid Bark preset name"},
      {"/etc/x", "Invalid Bark preset name"},
      {"de\\speaker_3", "Invalid Bark preset name"},
      {std::string("de\0x", 4), "Invalid Bark preset name"},
      {"absolute", "Invalid Bark preset path"},
      {"backslash", "Invalid Bark preset path"},
      {"nobody", "Bark voice 'nobody' is unavailable"},
      {"de/Speaker 3", "Bark voice 'de/Speaker 3' is unavailable"},
      {"broken", "Bark voice 'broken' is unavailable"},
      {"", "Bark voice '' is unavailable"},
  };
  for (const auto& [voice, message] : refusals)
    EXPECT_EQ(barkError([&] { m->history(voice); }), message) << voice;
  // The cache's download hook serves the missing files in place of the network.
  int hooked = 0;
  HubCache hooking = hub.cache;
  hooking.downloadFile = [&](const RepoID& repo, const std::string& file,
                             const std::string& revision, const std::optional<std::string>& token) {
    ++hooked;
    EXPECT_EQ(repo.text(), "acme/bark-presets");
    EXPECT_EQ(revision, "main");
    EXPECT_FALSE(token);
    return barkFixtures() / "bark_remote" / file;
  };
  auto viaHook = barkLoad("bark", hooking);
  EXPECT_EQ(barkIntsOf(viaHook->history("remote").semantic), barkInts("bark", "history_semantic"));
  EXPECT_EQ(hooked, 3);
  // A preset file that is not a valid array fails with the reader's error.
  const fs::path broken = barkCopy("bark", "broken-preset", [](const fs::path& f) {
    std::ofstream(f / "speaker_embeddings/de/speaker_3_fine_prompt.npy") << "not numpy";
  });
  auto brokenModel = barkLoad("bark", hub.cache);
  brokenModel->folder = broken;
  EXPECT_NE(barkError([&] { brokenModel->history("de/speaker_3"); }).find("<other>"),
            std::string::npos);
  fs::remove_all(broken);
}

TEST(BarkEntryPoints, GenerateAndStreams) {
  BarkHub hub;
  auto m = barkLoad("bark", hub.cache);
  const std::string refused = "Bark accepts token histories or speaker presets for conditioning";
  const Array ref = tensor::zeros({100});
  EXPECT_EQ(barkError([&] {
              runBlocking(m->generate("Hi", std::string("nobody"), ref, std::nullopt, std::nullopt,
                                      barkGreedy(3)));
            }),
            refused);
  EXPECT_EQ(barkError([&] {
              runBlocking(
                  m->generate("Hi", std::nullopt, ref, std::nullopt, std::nullopt, barkGreedy(3)));
            }),
            refused);
  GenerateParameters seeded;
  seeded.temperature = 0.7f;
  seeded.maxTokens = 6;
  seeded.seed = 11;
  const Array whole = runBlocking(m->generate("Hello world", std::string("de/speaker_3"),
                                              std::nullopt, std::nullopt, std::nullopt, seeded));
  const auto events =
      drainEvents(m->generateStream("Hello world", std::string("de/speaker_3"), std::nullopt,
                                    std::nullopt, std::nullopt, seeded));
  EXPECT_TRUE(events.error.empty()) << events.error;
  ASSERT_EQ(events.audio.size(), 1u);
  EXPECT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio}));
  EXPECT_EQ(events.audio[0].to_vector<float>(), whole.to_vector<float>());
  const auto interval =
      drainEvents(m->generateStream("Hello world", std::string("de/speaker_3"), std::nullopt,
                                    std::nullopt, std::nullopt, seeded, 0.25));
  ASSERT_EQ(interval.audio.size(), 1u);
  EXPECT_EQ(interval.audio[0].to_vector<float>(), whole.to_vector<float>());
  const auto unknown = drainEvents(m->generateStream("Hi", std::string("nobody"), std::nullopt,
                                                     std::nullopt, std::nullopt, seeded));
  EXPECT_TRUE(unknown.audio.empty());
  EXPECT_NE(unknown.error.find("Bark voice 'nobody' is unavailable"), std::string::npos)
      << unknown.error;
  // A model released before its task runs ends the stream with no event and no error.
  auto gone = barkLoad("bark", hub.cache);
  std::weak_ptr<BarkModel> watch = gone;
  auto orphan =
      gone->generateStream("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, seeded);
  gone.reset();
  const auto orphaned = drainEvents(std::move(orphan));
  // The task may start before the release; either it ran to its one event, or it found the
  // model gone and ended with no event and no error.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(orphaned.error.empty()) << orphaned.error;
  if (!orphaned.kinds.empty()) {
    EXPECT_EQ(orphaned.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio}));
  }
}

TEST(BarkLoading, RefusalsAndSafety) {
  BarkHub hub;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::string message;  // a part of the error's text
  };
  const Case cases[] = {
      {"no-config", [](const fs::path& f) { fs::remove(f / "config.json"); }, "config.json"},
      {"bad-rate",
       [](const fs::path& f) {
         barkEditJSON(f / "config.json", [](nlohmann::json& c) { c["sample_rate"] = 22050; });
       },
       "Bark requires eight codebooks and 24 kHz audio"},
      // The tokenizer's largest id plus 10048 must stay below the text pad.
      {"wide-tokenizer",
       [](const fs::path& f) {
         barkEditJSON(f / "tokenizer.json",
                      [](nlohmann::json& t) { t["model"]["vocab"]["zzz"] = 119547; });
       },
       "largest id 119547 plus 10048 reaches Bark's text pad 129595"},
      {"missing-weight",
       [](const fs::path& f) {
         auto w =
             tensor::load_safetensors((f / "model-00002-of-00002.safetensors").string()).arrays;
         w.erase("fine_acoustics.lm_heads.3.weight");
         tensor::save_safetensors((f / "model-00002-of-00002.safetensors").string(), w);
       },
       "fine_acoustics.lm_heads.3.weight"},
      // A codec path leaving the model folder is a repository id, which the Hub parser refuses.
      {"codec-parent",
       [](const fs::path& f) {
         barkEditJSON(f / "config.json", [&](nlohmann::json& c) {
           c["codec_path"] = "../" + f.filename().string() + "/encodec";
         });
       },
       "Invalid repository"},
      {"codec-absolute",
       [](const fs::path& f) {
         barkEditJSON(f / "config.json",
                      [&](nlohmann::json& c) { c["codec_path"] = (f / "encodec").string(); });
       },
       "Invalid repository"},
  };
  for (const auto& c : cases) {
    const fs::path folder = barkCopy("bark", c.name, c.edit);
    const std::string message = barkError([&] { BarkModel::load(folder, hub.cache); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    fs::remove_all(folder);
  }
  // The codec's rate, channels and codebooks, on codecs built from edited settings.
  const auto codecSettings =
      nlohmann::json::parse(readFile(barkFixtures() / "encodec" / "config.json"));
  const std::pair<nlohmann::json, std::string> codecs[] = {
      {{{"audio_channels", 2}}, "Bark's codec must run at 24 kHz"},
      {{{"sampling_rate", 16000}}, "Bark's codec must run at 24 kHz"},
      {{{"target_bandwidths", {3.0}}},
       "Bark's codec has 4 codebooks of 1024 entries; Bark writes 8 of 1024"},
      {{{"codebook_size", 512}, {"target_bandwidths", {6.0, 12.0}}},
       "Bark's codec has 16 codebooks of 512 entries; Bark writes 8 of 1024"},
      {nlohmann::json::object(), "<none>"},
  };
  for (const auto& [edit, message] : codecs) {
    auto settings = codecSettings;
    settings.update(edit);
    Encodec codec(EncodecConfig::fromJSON(settings));
    EXPECT_EQ(barkError([&] { checkBarkCodec(codec); }), message) << edit.dump();
  }
  for (const std::string bad : {"acme", "/x", "", "a/../b"}) {
    try {
      runBlocking(BarkModel::fromPretrained(bad, hub.cache));
      ADD_FAILURE() << bad;
    } catch (const TTSModelError& e) {
      EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
      EXPECT_EQ(e.payload(), bad);
    }
  }
}

TEST(BarkLoading, RegistryRow3ByFolderAndRepository) {
  BarkHub hub;
  FakeHub repo(hub.server, "acme/bark-small");
  const fs::path base = barkFixtures() / "bark";
  for (const auto& entry : fs::recursive_directory_iterator(base))
    if (entry.is_regular_file())
      repo.addFile(fs::relative(entry.path(), base).string(), readFile(entry.path()));
  repo.publish();
  auto byFolder = runBlocking(TTS::loadModel(std::string("bark"),
                                             ModelSource::localDirectory(base, "", hub.cache),
                                             nullptr, std::nullopt));
  auto folderModel = std::dynamic_pointer_cast<BarkModel>(byFolder);
  ASSERT_TRUE(folderModel);
  EXPECT_TRUE(folderModel->tokenizer && folderModel->codec && folderModel->folder);
  auto byRepo = runBlocking(TTS::loadModel(std::string("bark"),
                                           ModelSource::repository("acme/bark-small", hub.cache),
                                           nullptr, std::nullopt));
  auto repoModel = std::dynamic_pointer_cast<BarkModel>(byRepo);
  ASSERT_TRUE(repoModel);
  // The snapshot brought the presets along.
  EXPECT_EQ(barkIntsOf(repoModel->history("de/speaker_3").semantic),
            barkInts("bark", "history_semantic"));
  EXPECT_EQ(repoModel->sampleRate(), 24000);
}

}  // namespace
}  // namespace corvane
