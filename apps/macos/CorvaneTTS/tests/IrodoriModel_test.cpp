// The Irodori voice: synthesis against the plain-torch reference (with and without a reference
// recording), its arithmetic, streams and timings; loading (keys, quantization settings and a
// quantized checkpoint, the tokenizer cache, refusals) and registry row 15 from a folder and from
// the Hub, with the codec and the tokenizers in their own repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Irodori/IrodoriLoading.h"
#include "CorvaneTTS/Irodori/IrodoriTTSModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/IrodoriTestSupport.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::expectClose;
using testing::irodoriReference;
using testing::irodoriWant;

fs::path scratch(const std::string& name) {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / ("irodori-" + std::to_string(getpid()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("irodori-" + std::to_string(getpid())), ec);
    });
    // Tokenizer caches of the default root land here, not in the user's folder.
    setenv("XDG_CACHE_HOME", (r / "user-cache").c_str(), 1);
    return r;
  }();
  const fs::path d = root / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

HubCache offlineCache() {
  HubCache cache;
  cache.directory = scratch("hub");
  cache.endpoint = "http://127.0.0.1:9";
  return cache;
}

std::shared_ptr<IrodoriTTSModel> voice(const fs::path& cacheRoot) {
  return IrodoriTTSModel::load(irodoriReference() / "voice", offlineCache(), cacheRoot);
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(IrodoriVoice, SynthesisMatchesTheReference) {
  auto v = voice(scratch("tok"));
  EXPECT_FALSE(v->lastTimings());
  EXPECT_EQ(v->sampleRate(), 16000);
  EXPECT_EQ(v->defaultGenerationParameters().maxTokens, 750);
  for (const char* name : {"plain", "reference"}) {
    SCOPED_TRACE(name);
    v->initialNoise = irodoriWant(std::string("voice.") + name + ".noise");
    const std::optional<Array> ref = std::string(name) == "reference"
                                         ? std::optional<Array>(irodoriWant("voice.reference"))
                                         : std::nullopt;
    const Array wav = v->synthesize("abc de", std::nullopt, ref, 0);
    // The codec is itself checked within 2e-4; its encoder's share passes through the speaker
    // encoder and three guided steps.
    expectClose(wav, irodoriWant(std::string("voice.") + name + ".wav"), "waveform",
                ref ? 3e-3 : 3e-4);
    ASSERT_TRUE(v->lastTimings());
    EXPECT_EQ(v->lastTimings()->latentFrames,
              irodoriWant(std::string("voice.") + name + ".frames").item<int>());
  }
  // A stereo reference laid out [2, T] is averaged; [T, 2] and rank 3 are refused, keeping the
  // last timings.
  const auto before = v->lastTimings();
  const Array ref = irodoriWant("voice.reference");
  const Array stereo = tensor::stack({ref, ref}, 0);
  v->initialNoise = irodoriWant("voice.reference.noise");
  expectClose(v->synthesize("abc de", std::nullopt, stereo, 0), irodoriWant("voice.reference.wav"),
              "stereo", 3e-3);
  const auto kept = v->lastTimings();
  EXPECT_EQ(
      message([&] { (void)v->synthesize("abc de", std::nullopt, tensor::transpose(stereo), 0); }),
      "IrodoriTTS generation error: Reference audio must be [samples] or [channels, samples] "
      "with 1 to 8 channels, got [44, 2]");
  EXPECT_EQ(message([&] {
              (void)v->synthesize("abc de", std::nullopt, tensor::zeros({1, 2, 44}), 0);
            }),
            "IrodoriTTS generation error: Reference audio must be [samples] or [channels, samples] "
            "with 1 to 8 channels, got [1, 2, 44]");
  EXPECT_EQ(v->lastTimings(), kept);
  (void)before;
}

// Latent patches of 2 frames and speaker patches of 2 of those: the sampled patches are unfolded
// to frames before decoding, the reference is cut to whole patches of patches, and the crop counts
// frames (3 frames sample 2 patches; the fourth frame is cropped).
TEST(IrodoriVoice, PatchedVoiceMatchesTheReference) {
  auto v =
      IrodoriTTSModel::load(irodoriReference() / "voice-patch", offlineCache(), scratch("tok"));
  EXPECT_EQ(v->emptyReferenceLatent().first.shape(), (tensor::Shape{1, 4, 8}));
  const Array ref = irodoriWant("voice-patch.reference");
  const auto [latent, mask] = v->encodeReference(ref);
  EXPECT_EQ(latent.shape(), (tensor::Shape{1, 8, 8}));
  for (const char* name : {"plain", "reference"}) {
    SCOPED_TRACE(name);
    const std::string key = std::string("voice-patch.") + name;
    v->initialNoise = irodoriWant(key + ".noise");
    EXPECT_EQ(v->initialNoise->shape(), (tensor::Shape{1, 2, 16}));
    const Array wav = v->synthesize(
        "abc", std::nullopt,
        std::string(name) == "reference" ? std::optional<Array>(ref) : std::nullopt, 0);
    expectClose(wav, irodoriWant(key + ".wav"), "waveform",
                std::string(name) == "reference" ? 3e-3 : 3e-4);
    EXPECT_EQ(wav.shape(0), 3 * 8);
    ASSERT_TRUE(v->lastTimings());
    EXPECT_EQ(v->lastTimings()->latentFrames, irodoriWant(key + ".frames").item<int>());
  }
}

TEST(IrodoriVoice, ArithmeticAndMessages) {
  auto v = voice(scratch("tok"));
  // fps 2000: 0.001 s and 0.004 s give 2 and 8 frames.
  EXPECT_EQ(v->durationFrames(5.4), 5);
  EXPECT_EQ(v->durationFrames(0.01), 2);
  EXPECT_EQ(v->durationFrames(1e9), 8);
  EXPECT_EQ(v->durationFrames(std::numeric_limits<double>::infinity()), 8);
  EXPECT_EQ(v->durationFrames(-std::numeric_limits<double>::infinity()), 2);
  EXPECT_EQ(message([&] { (void)v->durationFrames(std::nan("")); }),
            "IrodoriTTS generation error: Duration prediction is not finite");

  const struct {
    std::vector<float> rows;
    int frames;
    int cut;
  } cuts[] = {{{}, 0, 0},
              {std::vector<float>(6, 0.0f), 3, 0},
              {{1, 1, 1, 1, 0, 0}, 3, 2},
              {{5, 5, 5, 5, 5, 5}, 3, 3}};
  for (const auto& c : cuts)
    EXPECT_EQ(IrodoriTTSModel::trailingSilenceCut(c.frames ? Array(c.rows, {c.frames, 2})
                                                           : tensor::zeros({0, 2})),
              c.cut);

  const auto [ids, mask] = v->tokenizeText("abc");
  EXPECT_EQ(ids.to_vector<int>(), (std::vector<int>{1, 3, 4, 5, 6, 2}));
  EXPECT_FALSE(v->tokenizeCaption(std::nullopt));
  const auto [empty, emptyMask] = v->emptyReferenceLatent();
  EXPECT_EQ(empty.shape(), (tensor::Shape{1, 1, 8}));
  EXPECT_FALSE(tensor::any(emptyMask).item<bool>());

  auto bare = std::make_shared<IrodoriTTSModel>(v->config);
  EXPECT_EQ(message([&] { (void)bare->synthesize("a", std::nullopt, std::nullopt, 0); }),
            "Model not initialized: Irodori-TTS requires DACVAE to be loaded");
  EXPECT_EQ(message([&] { (void)bare->tokenizeText("a"); }),
            "IrodoriTTS tokenizer error: Text tokenizer not loaded");
  EXPECT_EQ(message([&] { (void)bare->encodeReference(tensor::zeros({8})); }),
            "IrodoriTTS generation error: DACVAE not loaded");
  auto captioned = v->config;
  captioned.dit.useCaptionCondition = true;
  auto caption = std::make_shared<IrodoriTTSModel>(captioned);
  EXPECT_EQ(message([&] { (void)caption->tokenizeCaption(std::nullopt); }),
            "IrodoriTTS tokenizer error: Caption tokenizer not loaded");
  caption->tokenizer = v->tokenizer;
  const auto defaultCaption = caption->tokenizeCaption(std::nullopt);
  ASSERT_TRUE(defaultCaption);
  EXPECT_TRUE(tensor::any(defaultCaption->second).item<bool>());
  const auto blank = caption->tokenizeCaption(std::string(" \n "));
  EXPECT_FALSE(tensor::any(blank->second).item<bool>());
}

TEST(IrodoriVoice, StreamsAndGenerate) {
  auto v = voice(scratch("tok"));
  v->initialNoise = irodoriWant("voice.plain.noise");
  const GenerateParameters p;
  const Array whole = testing::runBlocking(
      v->generate("abc de", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  expectClose(whole, irodoriWant("voice.plain.wav"), "generate", 3e-4);
  AudioGenerationStream stream =
      v->generateStream("abc de", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 0.5);
  const testing::StreamEvents e = testing::drainEvents(stream);
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::info,
                                                         AudioGeneration::Kind::audio}));
  ASSERT_TRUE(e.audio.size() == 1 && e.info.size() == 1);
  expectClose(e.audio[0], whole, "stream", 0);
  EXPECT_EQ(e.info[0].generationTokenCount, whole.shape(0));

  // Drawn noise: two calls draw the same.
  v->initialNoise.reset();
  const Array a = v->synthesize("abc de", std::nullopt, std::nullopt, 0);
  const Array b = v->synthesize("abc de", std::nullopt, std::nullopt, 0);
  expectClose(a, b, "same noise", 0);

  kestro::VirtualScheduler executor;
  AudioGenerationStream orphan = [&executor] {
    auto gone = voice(scratch("tok"));
    gone->streamExecutor = &executor;
    return gone->generateStream("abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                GenerateParameters());
  }();
  executor.runUntilIdle();
  EXPECT_EQ(testing::drainEvents(orphan).error, "Model not initialized: Model deallocated");
}

TEST(IrodoriLoading, SanitizeKeys) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"model.cond_module.2.weight", "model.condModule.layers.2.weight"},
      {"cond_module.0.weight", "model.condModule.layers.0.weight"},
      {"cond_module.layers.2.bias", "model.condModule.layers.2.bias"},
      {"delta_cond_module.-1.weight", "model.deltaCondModule.layers.-1.weight"},
      {"cond_module_x.0.weight", "model.condModuleX.0.weight"},
      {"in_proj.weight", "model.inProj.weight"},
      {"blocks.1.attention_adaln.scale_up.bias", "model.blocks.1.attentionAdaLN.scaleUp.bias"},
      {"blocks.0.mlp_adaln.gate_down.weight", "model.blocks.0.mlpAdaLN.gateDown.weight"},
      {"duration_predictor.token_blocks.0.caption_modulation.bias",
       "model.durationPredictor.tokenBlocks.0.captionModulation.bias"},
      {"pretrained_text_backbone.backbone.layers.1.attn.Wqkv.weight",
       "model.pretrainedTextBackbone.backbone.layers.1.attn.Wqkv.weight"},
      {"model..text_encoder..residual_up.weight", "model.textEncoder.residualUp.weight"},
      {"a__b_.c", "model.aB.c"},
  };
  for (const auto& c : cases) {
    const auto out = IrodoriTTSModel::sanitize({{c.in, Array(1.0f)}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.out) << c.in;
  }
  // Colliding keys keep the value met last in key order ("in_proj" before "model.").
  const auto both = IrodoriTTSModel::sanitize(
      {{"model.in_proj.bias", Array(1.0f)}, {"in_proj.bias", Array(2.0f)}});
  EXPECT_EQ(both.size(), 1u);
  EXPECT_EQ(both.at("model.inProj.bias").item<float>(), 1.0f);
}

TEST(IrodoriLoading, QuantizationSettings) {
  const fs::path dir = scratch("quant");
  const struct {
    const char* json;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {R"({"quantization": {"group_size": 64, "bits": 4}})", std::pair{64, 4}},
      {R"({"quantization_config": {"group_size": 32, "bits": 8}})", std::pair{32, 8}},
      {R"({"quantization": 5, "quantization_config": {"group_size": 32, "bits": 4}})",
       std::pair{32, 4}},
      {R"({"quantization": {"group_size": 64, "bits": "4"}})", std::nullopt},
      {R"({"quantization": {"group_size": 64}})", std::nullopt},
      // Settings no packing has are no settings (the packed weights are then refused).
      {R"({"quantization": {"group_size": 0, "bits": 4}})", std::nullopt},
      {R"({"quantization": {"group_size": 64, "bits": 0}})", std::nullopt},
      {R"({"quantization": {"group_size": 64, "bits": 33}})", std::nullopt},
      {R"({"quantization": {"group_size": 64, "bits": 4.5}})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    writeText(dir / "config.json", c.json);
    EXPECT_EQ(irodoriReadQuantization(dir / "config.json"), c.want) << c.json;
  }
  EXPECT_FALSE(irodoriReadQuantization(dir / "missing.json"));
}

// A voice folder beside the reference one with these weights and configuration.
fs::path voiceCopy(const std::string& name, const std::map<std::string, Array>& weights,
                   const nlohmann::json& config) {
  const fs::path dir = scratch(name);
  const fs::path from = irodoriReference() / "voice";
  fs::copy(from / "dacvae", dir / "dacvae", fs::copy_options::recursive);
  fs::copy(from / "tokenizer", dir / "tokenizer", fs::copy_options::recursive);
  writeText(dir / "config.json", config.dump());
  tensor::save_safetensors((dir / "model.safetensors").string(), weights);
  return dir;
}

TEST(IrodoriLoading, QuantizedCheckpointMatchesItsDequantizedWeights) {
  auto plain = voice(scratch("tok"));
  auto weights = testing::irodoriFolderWeights(irodoriReference() / "voice");
  auto dequantized = weights;
  std::vector<std::string> quantized, kept;
  for (const auto& [path, module] : plain->leaf_modules()) {
    if (!std::dynamic_pointer_cast<tensor::nn::Linear>(module)) continue;
    const Array& w = weights.at(path + ".weight");
    if (w.shape(-1) % 32 != 0) {
      kept.push_back(path);
      continue;
    }
    const auto q = tensor::quantize(w, 32, 4);
    weights.insert_or_assign(path + ".weight", q.wq);
    weights.insert_or_assign(path + ".scales", q.scales);
    weights.insert_or_assign(path + ".biases", *q.biases);
    dequantized.insert_or_assign(path + ".weight",
                                 tensor::dequantize(q.wq, q.scales, q.biases, 32, 4));
    quantized.push_back(path);
  }
  ASSERT_FALSE(quantized.empty());
  ASSERT_FALSE(kept.empty());
  auto config = nlohmann::json::parse(bytesOf(irodoriReference() / "voice" / "config.json"));
  const auto full = IrodoriTTSModel::load(voiceCopy("dequantized", dequantized, config),
                                          offlineCache(), scratch("tok"));
  config["quantization"] = {{"group_size", 32}, {"bits", 4}};
  const auto packed = IrodoriTTSModel::load(voiceCopy("quantized", weights, config), offlineCache(),
                                            scratch("tok"));
  std::map<std::string, std::shared_ptr<tensor::nn::Module>> leaves;
  for (const auto& [path, module] : packed->leaf_modules()) leaves[path] = module;
  for (const auto& path : quantized)
    EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(leaves.at(path))) << path;
  // Layers without scales stay in full precision.
  for (const auto& path : kept)
    EXPECT_FALSE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(leaves.at(path))) << path;
  for (auto* model : {full.get(), packed.get()})
    model->initialNoise = irodoriWant("voice.plain.noise");
  expectClose(packed->synthesize("abc de", std::nullopt, std::nullopt, 0),
              full->synthesize("abc de", std::nullopt, std::nullopt, 0), "waveform", 1e-3);
}

TEST(IrodoriLoading, TokenizerPatches) {
  using nlohmann::json;
  const auto patched = [](const std::string& text, const std::string& name) {
    return json::parse(irodoriPatchTokenizerFile(text, name));
  };
  const json t =
      patched(R"({"post_processor": {"type": "X"}, "decoder": {}, "model": 1})", "tokenizer.json");
  EXPECT_TRUE(t["post_processor"].is_null());
  EXPECT_TRUE(t["decoder"].is_null());
  EXPECT_EQ(t["model"], 1);
  const struct {
    const char* in;
    json maxLength;
  } cases[] = {{R"({"model_max_length": 1000000000000000019884624838656})", 4096},
               {R"({"model_max_length": 1000001})", 4096},
               {R"({"model_max_length": 1000000})", 1000000},
               {R"({"model_max_length": 512})", 512},
               {R"({})", nullptr}};
  for (const auto& c : cases) {
    const json cfg = patched(c.in, "tokenizer_config.json");
    EXPECT_EQ(cfg["tokenizer_class"], "XLMRobertaTokenizer");
    if (c.maxLength.is_null())
      EXPECT_FALSE(cfg.contains("model_max_length"));
    else
      EXPECT_EQ(cfg["model_max_length"], c.maxLength) << c.in;
  }
  EXPECT_EQ(message([&] { (void)irodoriPatchTokenizerFile("[1]", "tokenizer.json"); }),
            "IrodoriTTS tokenizer error: Expected a JSON object in tokenizer.json");
  EXPECT_THROW((void)irodoriPatchTokenizerFile("{", "tokenizer.json"), nlohmann::json::exception);
}

TEST(IrodoriLoading, TokenizerCacheFolders) {
  const fs::path root = scratch("cache");
  const fs::path source = scratch("source");
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(irodoriReference() / "voice" / "tokenizer" / f, source / f);
  const fs::path first = irodoriPreparedTokenizerDirectory(source, root);
  EXPECT_EQ(first.parent_path(), root / "corvane" / "irodori-tokenizer");
  EXPECT_TRUE(first.filename().string().starts_with("v2-"));
  EXPECT_EQ(first.filename().string().size(), 3u + 64u);
  const auto written = fs::last_write_time(first / "tokenizer.json");
  EXPECT_EQ(irodoriPreparedTokenizerDirectory(source, root), first);
  EXPECT_EQ(fs::last_write_time(first / "tokenizer.json"), written);
  EXPECT_EQ(nlohmann::json::parse(bytesOf(first / "tokenizer_config.json"))["tokenizer_class"],
            "XLMRobertaTokenizer");
  // Loading the voice twice uses one folder; the model's own files stay as they are.
  const std::string original =
      bytesOf(irodoriReference() / "voice" / "tokenizer" / "tokenizer.json");
  const fs::path loads = scratch("loads");
  (void)voice(loads);
  (void)voice(loads);
  int folders = 0;
  for (const auto& e : fs::directory_iterator(loads / "corvane" / "irodori-tokenizer")) {
    (void)e;
    ++folders;
  }
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(bytesOf(irodoriReference() / "voice" / "tokenizer" / "tokenizer.json"), original);

  // One changed byte: a second folder.
  std::string changed = bytesOf(source / "tokenizer.json");
  changed.back() = changed.back() == '}' ? ' ' : '}';
  writeText(source / "tokenizer.json", changed + "}");
  const fs::path second = irodoriPreparedTokenizerDirectory(source, root);
  EXPECT_NE(second, first);

  // Racing loaders accept each other's folder.
  const fs::path raced = scratch("race");
  std::vector<fs::path> results(4);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back(
          [&, i] { results[i] = irodoriPreparedTokenizerDirectory(source, raced); });
    for (auto& t : threads) t.join();
  }
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(raced / "corvane" / "irodori-tokenizer")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A file that is not an object leaves no folder behind.
  const fs::path broken = scratch("broken");
  writeText(source / "tokenizer_config.json", "[1]");
  EXPECT_THROW(irodoriPreparedTokenizerDirectory(source, broken), IrodoriTTSError);
  EXPECT_TRUE(fs::is_empty(broken / "corvane" / "irodori-tokenizer"));
  fs::remove(source / "tokenizer_config.json");
  EXPECT_THROW(irodoriPreparedTokenizerDirectory(source, broken), fs::filesystem_error);
}

TEST(IrodoriLoading, RefusesBrokenFolders) {
  const fs::path folder = scratch("broken-voice");
  fs::copy(irodoriReference() / "voice", folder, fs::copy_options::recursive);
  const HubCache cache = offlineCache();
  // Weights two files share: the later file's value is loaded.
  auto loaded = IrodoriTTSModel::load(folder, cache, scratch("tok"));
  ASSERT_TRUE(loaded->tokenizer);
  EXPECT_EQ(loaded->captionTokenizer, loaded->tokenizer);

  // A checkpoint without one parameter fails instead of speaking noise.
  auto weights = tensor::load_safetensors((folder / "model-b.safetensors").string()).arrays;
  weights.erase(weights.begin());
  tensor::save_safetensors((folder / "model-b.safetensors").string(), weights);
  EXPECT_THROW(IrodoriTTSModel::load(folder, cache, scratch("tok")), std::exception);
  // An unknown weight fails too.
  weights["model.not_a_layer.weight"] = Array(1.0f);
  tensor::save_safetensors((folder / "model-b.safetensors").string(), weights);
  EXPECT_THROW(IrodoriTTSModel::load(folder, cache, scratch("tok")), std::exception);

  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".safetensors") fs::remove(e.path());
  EXPECT_EQ(message([&] { (void)IrodoriTTSModel::load(folder, cache, scratch("tok")); }),
            "Model not initialized: No model safetensors in " + folder.string());
  writeText(folder / "config.json", R"({"dit": {"num_layers": "2"}})");
  EXPECT_THROW(IrodoriTTSModel::load(folder, cache, scratch("tok")), DecodingError);
  writeText(folder / "config.json", R"({"dit": {"flow_parameterization": "x"}})");
  EXPECT_EQ(message([&] { (void)IrodoriTTSModel::load(folder, cache, scratch("tok")); }),
            "IrodoriTTS generation error: flow_parameterization must be 'rf_velocity' or "
            "'meanflow', got x");
  EXPECT_EQ(message([&] {
              (void)testing::runBlocking(IrodoriTTSModel::fromPretrained("not an id", cache));
            }),
            "Invalid input: Invalid repository ID: not an id");
}

TEST(IrodoriRegistry, RowFifteenLoadsFromAFolder) {
  (void)scratch("registry");  // points the user's caches at the scratch folder
  const auto model = testing::runBlocking(TTS::loadModel(
      std::optional<std::string>("irodori"),
      ModelSource::localDirectory(irodoriReference() / "voice", "", {}), nullptr, std::nullopt));
  ASSERT_TRUE(std::dynamic_pointer_cast<IrodoriTTSModel>(model));
  EXPECT_EQ(model->sampleRate(), 16000);
}

std::vector<std::string> filesNamed(const fs::path& root, const std::string& name) {
  std::vector<std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename() == name && !fs::is_directory(entry.path()))
      contents.push_back(bytesOf(entry.path()));
  return contents;
}

TEST(IrodoriRegistry, RowFifteenLoadsFromTheHubAndThenOffline) {
  const fs::path voiceFolder = irodoriReference() / "voice";
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/irodori");
  // The tokenizer and the codec come from their own repositories when the voice has none beside it.
  auto config = nlohmann::json::parse(bytesOf(voiceFolder / "config.json"));
  config["dit"]["text_tokenizer_repo"] = "acme/irodori-tokenizer";
  config["dacvae_repo"] = "acme/irodori-dacvae";
  hub.addFile("config.json", config.dump());
  for (const auto& name : {"model-a.safetensors", "model-b.safetensors"})
    hub.addFile(name, bytesOf(voiceFolder / name));
  hub.publish();
  testing::FakeHub codecHub(server, "acme/irodori-dacvae");
  for (const auto& name : {"config.json", "model.safetensors"})
    codecHub.addFile(name, bytesOf(voiceFolder / "dacvae" / name));
  codecHub.publish();
  // The tokenizer repository also holds its text model's "config.json", which the ".json"
  // download brings along.
  const fs::path tokenizerRepo = irodoriReference() / "tokenizer-repo";
  testing::FakeHub tokenizerHub(server, "acme/irodori-tokenizer");
  for (const auto& name : {"config.json", "tokenizer.json", "tokenizer_config.json"})
    tokenizerHub.addFile(name, bytesOf(tokenizerRepo / name));
  tokenizerHub.publish();

  HubCache cache;
  cache.directory = scratch("hub-voice");
  cache.endpoint = server.url();
  const auto fromHub = testing::runBlocking(
      TTS::loadModel(std::optional<std::string>("irodori"),
                     ModelSource::repository("acme/irodori", cache), nullptr, std::nullopt));
  ASSERT_TRUE(std::dynamic_pointer_cast<IrodoriTTSModel>(fromHub));
  EXPECT_GT(hub.count("/acme/irodori/resolve/"), 0);
  EXPECT_GT(tokenizerHub.count("/acme/irodori-tokenizer/resolve/"), 0);
  EXPECT_GT(codecHub.count("/acme/irodori-dacvae/resolve/"), 0);
  // The downloaded tokenizer files are exactly as served: the patched copy lives elsewhere.
  EXPECT_EQ(filesNamed(cache.directory, "tokenizer.json"),
            std::vector<std::string>{bytesOf(voiceFolder / "tokenizer" / "tokenizer.json")});
  EXPECT_EQ(filesNamed(cache.directory, "tokenizer_config.json"),
            std::vector<std::string>{bytesOf(voiceFolder / "tokenizer" / "tokenizer_config.json")});
  // Both "config.json" files (the voice's and the tokenizer repository's) as served.
  auto configs = filesNamed(cache.directory, "config.json");
  std::sort(configs.begin(), configs.end());
  std::vector<std::string> served{config.dump(), bytesOf(tokenizerRepo / "config.json"),
                                  bytesOf(voiceFolder / "dacvae" / "config.json")};
  std::sort(served.begin(), served.end());
  EXPECT_EQ(configs, served);
  const auto ids =
      std::dynamic_pointer_cast<IrodoriTTSModel>(fromHub)->tokenizer->encode("こんにちは");

  // A second load needs no server.
  HubCache offline = cache;
  offline.endpoint = "http://127.0.0.1:9";
  const auto again = testing::runBlocking(IrodoriTTSModel::fromPretrained("acme/irodori", offline));
  EXPECT_EQ(again->tokenizer->encode("こんにちは"), ids);
  EXPECT_EQ(again->sampleRate(), 16000);
}

TEST(IrodoriRegistry, CaptionVoiceTakesItsCaptionTokenizerFromItsOwnRepository) {
  const fs::path voiceFolder = irodoriReference() / "voice";
  kestro::testing::LoopbackServer server;
  testing::FakeHub textHub(server, "acme/irodori-tokenizer");
  testing::FakeHub captionHub(server, "acme/irodori-caption-tokenizer");
  // The caption tokenizer is loaded as served, so its repository serves files the tokenizer
  // library takes as they are.
  for (auto* hub : {&textHub, &captionHub}) {
    for (const auto& name : {"tokenizer.json", "tokenizer_config.json"}) {
      const std::string bytes = bytesOf(voiceFolder / "tokenizer" / name);
      hub->addFile(name, hub == &textHub ? bytes : irodoriPatchTokenizerFile(bytes, name));
    }
    hub->publish();
  }
  auto config = nlohmann::json::parse(bytesOf(irodoriReference() / "caption" / "config.json"));
  config["dit"]["caption_tokenizer_repo"] = "acme/irodori-caption-tokenizer";
  // Short sampling: three steps over eight frames (this voice predicts no duration).
  config["sampler"] = nlohmann::json::parse(bytesOf(voiceFolder / "config.json"))["sampler"];
  config["sampler"]["sequence_length"] = 8;
  const fs::path dir = scratch("caption-voice");
  fs::copy(voiceFolder / "dacvae", dir / "dacvae", fs::copy_options::recursive);
  for (const auto& name : {"model-a.safetensors", "model-b.safetensors"})
    fs::copy_file(irodoriReference() / "caption" / name, dir / name);
  writeText(dir / "config.json", config.dump());

  HubCache cache;
  cache.directory = scratch("hub-caption");
  cache.endpoint = server.url();
  const auto model = IrodoriTTSModel::load(dir, cache, scratch("tok"));
  ASSERT_TRUE(model->tokenizer && model->captionTokenizer);
  EXPECT_NE(model->tokenizer, model->captionTokenizer);
  EXPECT_GT(textHub.count("/resolve/"), 0);
  EXPECT_GT(captionHub.count("/acme/irodori-caption-tokenizer/resolve/"), 0);
  // A caption conditions the whole synthesis.
  const Array wav = model->synthesize("abc de", std::string("calm"), std::nullopt, 0);
  EXPECT_EQ(wav.ndim(), 1);
  EXPECT_GT(wav.shape(0), 0);
  EXPECT_TRUE(std::isfinite(tensor::sum(tensor::abs(wav)).item<float>()));
  ASSERT_TRUE(model->lastTimings());

  // With a tokenizer folder beside the voice, captions use its tokenizer.
  fs::copy(voiceFolder / "tokenizer", dir / "tokenizer", fs::copy_options::recursive);
  const auto local = IrodoriTTSModel::load(dir, offlineCache(), scratch("tok"));
  EXPECT_TRUE(local->tokenizer);
  EXPECT_FALSE(local->captionTokenizer);
  EXPECT_EQ(local->tokenizeCaption("calm")->first.to_vector<int>(),
            model->tokenizeCaption("calm")->first.to_vector<int>());
}

}  // namespace
}  // namespace corvane
