// The TADA voice assembled from a folder in its published layout (reduced sizes, random weights):
// a whole greedy run against the plain-torch loop, streams, reference encoding, the refusal of
// overlapping requests, and the loaders' folder, tokenizer and Hub rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneCore/tests/LMTestSupport.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADAModel.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;

const char* const kTADAModelConfig = R"({"hidden_size": 32, "num_hidden_layers": 2,
    "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 16, "intermediate_size": 64,
    "acoustic_dim": 16, "num_time_classes": 16, "head_layers": 2, "shift_acoustic": 2,
    "rope_theta": 10000, "acoustic_std": 1.5, "acoustic_mean": 0.1})";

TADAComponentSizes tadaModelSizes() {
  TADAComponentSizes s;
  s.codecWidth = 32;
  s.codecLayers = 2;
  s.codecHeads = 2;
  s.codecInner = 64;
  s.latentWidth = 16;
  s.encoderChannels = 4;
  s.decoderChannels = 6;
  s.alignerConvChannels = 16;
  s.alignerWidth = 32;
  s.alignerLayers = 2;
  s.alignerHeads = 2;
  s.alignerInner = 64;
  s.alignerVocabulary = 96;
  return s;
}

// Characters as the vocabulary (no merges), the Llama 3 special tokens at their real ids.
std::string tadaCharacters() {
  std::string chars;
  for (char c = 'a'; c <= 'z'; ++c) chars += c;
  for (char c = 'A'; c <= 'Z'; ++c) chars += c;
  return chars + ".,!?'";
}

std::vector<int> tadaCharIds(const std::string& text) {
  const std::string chars = tadaCharacters();
  std::vector<int> ids;
  for (char c : text) ids.push_back(c == ' ' ? static_cast<int>(chars.size()) : static_cast<int>(chars.find(c)));
  return ids;
}

nlohmann::json tadaTokenizerDocument() {
  nlohmann::json vocab = nlohmann::json::object();
  const std::string chars = tadaCharacters();
  for (std::size_t i = 0; i < chars.size(); ++i) vocab[std::string(1, chars[i])] = i;
  vocab["\u0120"] = chars.size();
  nlohmann::json added = nlohmann::json::array();
  for (const auto& [content, id] : std::vector<std::pair<std::string, int>>{
           {"<|begin_of_text|>", 128000}, {"<|end_of_text|>", 128001},
           {"<|finetune_right_pad_id|>", 128004}, {"<|start_header_id|>", 128006},
           {"<|end_header_id|>", 128007}, {"<|eot_id|>", 128009}})
    added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  return {{"added_tokens", added},
          {"normalizer", nullptr},
          {"pre_tokenizer",
           {{"type", "Sequence"},
            {"pretokenizers",
             {{{"type", "Split"},
               {"pattern", {{"Regex", "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+| ?[^\\s\\p{L}\\p{N}]+|\\s+"}}},
               {"behavior", "Isolated"},
               {"invert", false}},
              {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
               {"use_regex", false}}}}}},
          {"decoder", {{"type", "ByteLevel"}}},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()},
                     {"ignore_merges", true}}}};
}

HubCache tadaCache(const fs::path& directory, const std::string& endpoint = "") {
  HubCache cache;
  cache.directory = directory;
  if (!endpoint.empty()) cache.endpoint = endpoint;
  return cache;
}

void tadaWriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void tadaWriteTokenizer(const fs::path& folder) {
  tadaWriteText(folder / "tokenizer.json", tadaTokenizerDocument().dump());
  tadaWriteText(folder / "tokenizer_config.json",
                R"({"tokenizer_class": "PreTrainedTokenizerFast", "bos_token": "<|begin_of_text|>",
                    "eos_token": "<|eot_id|>"})");
}

// Random weights with the Snake scales kept away from zero.
std::map<std::string, Array> tadaRandomWeights(tensor::nn::Module& m, std::uint64_t seed,
                                               float scale) {
  auto w = testing::randomizeParameters(m, seed, scale);
  for (auto& [name, value] : w)
    if (name.ends_with(".alpha")) value = Array(0.6f) + tensor::abs(value);
  return w;
}

// A voice folder in the published layout, written once per process, and the weights in it.
struct TADAVoiceFolder {
  fs::path root;
  std::map<std::string, Array> model, decoder;

  static const TADAVoiceFolder& shared() {
    static const TADAVoiceFolder folder;
    return folder;
  }

  TADAVoiceFolder() {
    root = fs::temp_directory_path() / ("tada-voice-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto sizes = tadaModelSizes();
    TADAModel voice(TADAConfiguration::decode(nlohmann::json::parse(kTADAModelConfig)), sizes);
    model = testing::randomizeParameters(voice, 71, 0.3f);
    TADACodecDecoder codecDecoder(sizes);
    decoder = tadaRandomWeights(codecDecoder, 72, 0.3f);
    TADACodecEncoder codecEncoder(sizes);
    TADAAligner aligner(sizes);
    for (const char* part : {"decoder", "encoder", "aligner"}) fs::create_directories(root / part);
    tadaWriteText(root / "model" / "config.json", kTADAModelConfig);
    tensor::save_safetensors((root / "model" / "weights.safetensors").string(), model);
    tensor::save_safetensors((root / "decoder" / "weights.safetensors").string(), decoder);
    tensor::save_safetensors((root / "encoder" / "weights.safetensors").string(),
                             tadaRandomWeights(codecEncoder, 73, 0.3f));
    tensor::save_safetensors((root / "aligner" / "weights.safetensors").string(),
                             testing::randomizeParameters(aligner, 74, 0.2f));
    tadaWriteTokenizer(root);
  }
  ~TADAVoiceFolder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

std::shared_ptr<TADAModel> tadaLoadedVoice(const fs::path& folder = TADAVoiceFolder::shared().root) {
  return TADAModel::load(folder, tadaCache(fs::temp_directory_path()), std::nullopt, std::nullopt,
                         tadaModelSizes());
}

TADAReference tadaReference() {
  const Array features = tensor::random::normal({1, 3, 16}, tensor::float32, 0, 1,
                                                tensor::random::key(75));
  tensor::eval(features);
  const std::vector<int> ids = tadaCharIds("hey");
  return {"hey", {ids.begin(), ids.end()}, {2, 4, 7}, features};
}

GenerateParameters tadaGreedy() {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = 1024;
  return p;
}

TADAGenerationOptions tadaQuietOptions() {
  TADAGenerationOptions o;
  o.noiseTemperature = 0;  // no noise: the flow and so the run are deterministic
  o.flowSteps = 4;
  o.transitionSteps = 1;
  return o;
}

std::string tadaIdList(const std::vector<int>& ids) {
  std::string s = "[";
  for (int id : ids) s += std::to_string(id) + ",";
  return s + "]";
}

std::string tadaMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

TEST(TADAModel, GreedyRunMatchesTheReferenceLoop) {
  const auto& folder = TADAVoiceFolder::shared();
  auto voice = tadaLoadedVoice();
  const TADAReference reference = tadaReference();
  const Array audio = testing::runBlocking(
      voice->generate("Hi there.", reference, tadaGreedy(), tadaQuietOptions()));

  std::vector<int> prefix = {128000, 128006};
  for (int id : tadaCharIds("system")) prefix.push_back(id);
  prefix.insert(prefix.end(), {128007, 128009, 128006});
  for (int id : tadaCharIds("assistant")) prefix.push_back(id);
  prefix.push_back(128007);
  std::map<std::string, Array> inputs = {{"features", reference.features}};
  for (const auto* weights : {&folder.model, &folder.decoder})
    for (const auto& [k, v] : *weights) inputs.emplace(k, v);
  // At half speed the second pass speaks with the first pass's durations halved.
  TADAGenerationOptions halfSpeed = tadaQuietOptions();
  halfSpeed.speed = 2.0f;
  const Array fast =
      testing::runBlocking(voice->generate("Hi there.", reference, tadaGreedy(), halfSpeed));
  const std::string data = KESTRO_TEST_DATA_DIR;
  std::string script =
      "exec(open('" + data + "/../../../CorvaneCore/tests/data/lm_reference.py').read())\n" +
      "exec(open('" + data + "/tada_reference.py').read())\n" +
      "W = {k: v for k, v in list(globals().items()) if isinstance(v, np.ndarray) and '.' in k}\n"
      "cfg = {'hidden_size': 32, 'num_hidden_layers': 2, 'num_attention_heads': 2,\n"
      "       'num_key_value_heads': 1, 'head_dim': 16, 'rms_norm_eps': 1e-5, 'rope_theta': 10000.0,\n"
      "       'rope_scaling': None, 'acoustic_dim': 16, 'num_time_classes': 16, 'head_layers': 2,\n"
      "       'shift_acoustic': 2, 'acoustic_std': 1.5, 'acoustic_mean': 0.1, 'sample_rate': 24000,\n"
      "       'flow_width': 24}\n"
      "opts = {'acoustic': 1.6, 'duration': 1.0, 'guidance': 'cosine', 'time': 'logsnr',\n"
      "        'steps': 4, 'transition': 1}\n"
      "args = (" + tadaIdList(prefix) + ", " + tadaIdList(tadaCharIds("hey")) +
      ", [2, 4, 7], features, " + tadaIdList(tadaCharIds(" Hi there.")) + ")\n"
      "wave = tada_generate(W, cfg, *args, opts, 1024, 2)\n"
      "fast = tada_generate(W, cfg, *args, dict(opts, speed=2.0), 1024, 2)\n";
  const auto want = tensor::testing::run_oracle(inputs, script, {"wave", "fast"});
  for (const auto& [name, got] : {std::pair<std::string, Array>{"wave", audio}, {"fast", fast}}) {
    const Array& expected = want.at(name);
    ASSERT_EQ(got.shape(), expected.shape()) << name;
    EXPECT_LT(tensor::testing::max_abs_diff(got, expected), 2e-3) << name;
    EXPECT_GT(tensor::max(tensor::abs(got)).item<float>(), 1e-3f) << name;
  }
  EXPECT_LT(fast.shape(0), audio.shape(0));

  // A stream hands out progress up to 1, the same samples in order, then the info.
  auto stream = voice->generateStream("Hi there.", reference, tadaGreedy(), tadaQuietOptions(), 0.1);
  const auto events = testing::drainEvents(stream);
  ASSERT_EQ(events.error, "");
  ASSERT_FALSE(events.audio.empty());
  const Array joined = tensor::concatenate(events.audio, 0);
  ASSERT_EQ(joined.shape(), audio.shape());
  const int tail = events.audio.back().shape(0);
  EXPECT_LT(tensor::testing::max_abs_diff(
                tensor::slice(joined, {joined.shape(0) - tail}, {joined.shape(0)}),
                tensor::slice(audio, {audio.shape(0) - tail}, {audio.shape(0)})),
            1e-5);
  ASSERT_EQ(events.kinds.back(), AudioGeneration::Kind::info);
  ASSERT_EQ(events.info.size(), 1u);
  EXPECT_EQ(events.info[0].promptTokenCount, 11);
  EXPECT_EQ(events.info[0].generationTokenCount, 12);  // " Hi there." and the shift of 2
  ASSERT_FALSE(events.progress.empty());
  EXPECT_DOUBLE_EQ(events.progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(events.progress.begin(), events.progress.end()));
}

TEST(TADAModel, ConstructionAndRequestChecks) {
  const TADAConfiguration c = TADAConfiguration::decode(nlohmann::json::parse(kTADAModelConfig));
  const auto keys = [](tensor::nn::Module& m) {
    std::vector<std::string> names;
    for (const auto& [name, value] : m.parameters()) names.push_back(name);
    return names;
  };
  {
    TADAModel plain(c, tadaModelSizes());
    for (const auto& k : keys(plain)) EXPECT_FALSE(k.starts_with("bottleneck_proj")) << k;
    TADAConfiguration narrow = c;
    narrow.bottleneckDim = 8;
    TADAModel withBottleneck(narrow, tadaModelSizes());
    EXPECT_EQ(withBottleneck.bottleneck->weight.shape(), (tensor::Shape{8, 32}));
    EXPECT_TRUE(withBottleneck.bottleneck->bias);
    const auto d = plain.defaultGenerationParameters();
    EXPECT_EQ(d.maxTokens, 1024);
    EXPECT_FLOAT_EQ(d.temperature, 0.6f);
    EXPECT_FLOAT_EQ(d.topP, 0.9f);
    EXPECT_EQ(d.repetitionPenalty, std::optional<float>(1.1f));
    EXPECT_EQ(plain.sampleRate(), 24000);
  }

  auto voice = tadaLoadedVoice();
  const TADAReference reference = tadaReference();
  struct Case {
    std::string text;
    std::optional<TADAReference> reference;
    int maxTokens;
    std::string message;
  };
  const std::vector<Case> cases{
      {"Hi.", std::nullopt, 1024, "TADA requires reference audio and its matching transcript"},
      {" \n ", reference, 1024, "Text must not be empty"},
      // A limit must leave a step past the acoustic shift; one that cuts the prompt decodes the
      // one frame taught so far, from frame 0 since it stops before the output's first frame.
      {"Hi.", reference, 2, "Invalid TADA generation controls"},
      {"Hi.", reference, 3, "accepted"},
  };
  for (const Case& k : cases) {
    GenerateParameters p = tadaGreedy();
    p.maxTokens = k.maxTokens;
    EXPECT_EQ(tadaMessage([&] {
                testing::runBlocking(voice->generate(k.text, k.reference, p, tadaQuietOptions()));
              }),
              k.message);
  }

  // Overlapping requests are refused at once, while a missing reference is refused before.
  {
    std::lock_guard busy(voice->generationLock);
    EXPECT_EQ(tadaMessage([&] {
                testing::runBlocking(voice->generate("Hi.", reference, tadaGreedy(), tadaQuietOptions()));
              }),
              "TADA model is already generating");
    EXPECT_EQ(tadaMessage([&] { voice->encodeReference(tensor::zeros({2400}), "hey", 24000, false); }),
              "TADA model is already generating");
    EXPECT_EQ(tadaMessage([&] {
                testing::runBlocking(voice->generate("Hi.", std::nullopt, tensor::zeros({2400}),
                                                     std::nullopt, std::nullopt, tadaGreedy()));
              }),
              "Reference audio and a matching transcript are required for TADA");
    auto stream = voice->generateStream("Hi.", reference, tadaGreedy(), tadaQuietOptions(), 1.0);
    EXPECT_EQ(testing::drainEvents(stream).error, "TADA model is already generating");
  }
  // Intervals that are not positive and finite end the stream with no event; the lock is free
  // again afterwards.
  for (double interval : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto stream = voice->generateStream("Hi.", reference, tadaGreedy(), tadaQuietOptions(), interval);
    const auto events = testing::drainEvents(stream);
    EXPECT_EQ(events.error, "Streaming interval must be positive") << interval;
    EXPECT_TRUE(events.kinds.empty());
  }
  EXPECT_TRUE(voice->generationLock.try_lock());
  voice->generationLock.unlock();
}

TEST(TADAModel, ReferenceEncodingLoadsItsComponentsOnce) {
  auto voice = tadaLoadedVoice();
  EXPECT_FALSE(voice->_encoder);
  const Array audio = tensor::random::normal({12000}, tensor::float32, 0, 0.3f,
                                             tensor::random::key(76));
  const TADAReference a = voice->encodeReference(audio, "hey you", 24000, false);
  ASSERT_TRUE(voice->_encoder && voice->_aligner);
  EXPECT_EQ(a.text, "Hey you");
  EXPECT_EQ(a.tokens.size(), 7u);
  EXPECT_EQ(a.features.shape(), (tensor::Shape{1, 7, 16}));
  EXPECT_TRUE(std::is_sorted(a.positions.begin(), a.positions.end()));
  const auto encoder = voice->_encoder;
  const TADAReference b = voice->encodeReference(tensor::reshape(audio, {1, 12000}), "hey you", 24000, false);
  EXPECT_EQ(voice->_encoder, encoder);
  EXPECT_EQ(testing::values(a.features), testing::values(b.features));
  const auto seeded = [&](std::optional<std::uint64_t> seed) {
    return testing::values(voice->encodeReference(audio, "hey you", 24000, true, seed).features);
  };
  EXPECT_EQ(seeded(5), seeded(5));
  EXPECT_NE(seeded(std::nullopt), seeded(std::nullopt));
  EXPECT_NE(seeded(5), testing::values(a.features));
  EXPECT_EQ(tadaMessage([&] { voice->encodeReference(tensor::zeros({2, 1200}), "hey", 24000, false); }),
            "Reference audio must be a nonempty mono waveform");
  EXPECT_EQ(tadaMessage([&] { voice->encodeReference(tensor::zeros({0}), "", 24000, false); }),
            "Reference transcript must contain text");

  // The voice interface encodes raw 24 kHz audio itself.
  GenerateParameters p = tadaGreedy();
  p.seed = 3;
  const Array cloned = testing::runBlocking(
      voice->generate("Hi.", std::nullopt, audio, std::string("hey you"), std::nullopt, p));
  EXPECT_GT(cloned.size(), 0);

  // Weights that do not fit the encoder leave both components unloaded.
  const fs::path broken = fs::temp_directory_path() / ("tada-broken-" + std::to_string(::getpid()));
  fs::remove_all(broken);
  fs::copy(TADAVoiceFolder::shared().root, broken, fs::copy_options::recursive);
  tensor::save_safetensors((broken / "encoder" / "weights.safetensors").string(),
                           {{"stray.weight", tensor::zeros({2})}});
  auto damaged = tadaLoadedVoice(broken);
  EXPECT_NE(tadaMessage([&] { damaged->encodeReference(audio, "hey", 24000, false); }), "accepted");
  EXPECT_FALSE(damaged->_encoder);
  EXPECT_FALSE(damaged->_aligner);
  damaged->_directory.reset();
  EXPECT_EQ(tadaMessage([&] { damaged->encodeReference(audio, "hey", 24000, false); }),
            "Reference codec directory is unavailable");
  fs::remove_all(broken);
}

TEST(TADAModel, LoaderFolderTokenizerAndHubRules) {
  const fs::path source = TADAVoiceFolder::shared().root;
  const fs::path root = fs::temp_directory_path() / ("tada-loader-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Without "tokenizer.json" the configuration's repository is fetched; one that does not parse
  // is refused after the weights were read.
  fs::copy(source, root / "bad-repo", fs::copy_options::recursive);
  fs::remove(root / "bad-repo" / "tokenizer.json");
  auto config = nlohmann::json::parse(kTADAModelConfig);
  config["tokenizer_repo"] = "not a repository";
  tadaWriteText(root / "bad-repo" / "model" / "config.json", config.dump());
  EXPECT_EQ(tadaMessage([&] { tadaLoadedVoice(root / "bad-repo"); }), "Invalid tokenizer repository");
  // A tokenizer folder given explicitly wins; one without the end-of-turn token is refused.
  fs::create_directories(root / "tokenizer");
  auto document = tadaTokenizerDocument();
  auto& added = document["added_tokens"];
  added.erase(std::remove_if(added.begin(), added.end(),
                             [](const auto& t) { return t["id"] == 128009; }),
              added.end());
  tadaWriteText(root / "tokenizer" / "tokenizer.json", document.dump());
  tadaWriteText(root / "tokenizer" / "tokenizer_config.json",
                R"({"tokenizer_class": "PreTrainedTokenizerFast"})");
  EXPECT_EQ(tadaMessage([&] {
              TADAModel::load(source, tadaCache(root), root / "tokenizer", std::nullopt, tadaModelSizes());
            }),
            "TADA requires a compatible Llama 3 tokenizer: <|eot_id|>");
  // The tokenizer comes from the Hub when the folder has none.
  {
    kestro::testing::LoopbackServer server;
    testing::FakeHub hub(server, "acme/llama-tokenizer");
    hub.addFile("tokenizer.json", tadaTokenizerDocument().dump());
    hub.addFile("tokenizer_config.json", R"({"tokenizer_class": "PreTrainedTokenizerFast"})");
    fs::copy(source, root / "hub-tokenizer", fs::copy_options::recursive);
    fs::remove(root / "hub-tokenizer" / "tokenizer.json");
    config["tokenizer_repo"] = "acme/llama-tokenizer";
    tadaWriteText(root / "hub-tokenizer" / "model" / "config.json", config.dump());
    const HubCache cache = tadaCache(root / "cache", server.url());
    auto voice = TADAModel::load(root / "hub-tokenizer", cache, std::nullopt, std::nullopt,
                                 tadaModelSizes());
    EXPECT_EQ(voice->_tokenizer->encode("Hi", kestro::AddSpecialTokens::no), tadaCharIds("Hi"));
    EXPECT_EQ(hub.count("/resolve/main/tokenizer.json"), 1);
    EXPECT_EQ(hub.count("/resolve/main/tokenizer_config.json"), 1);
  }
  // fromPretrained fetches the five files of the snapshot into the model folder (the release
  // sizes then refuse these reduced weights), and fetches nothing when all five are there.
  {
    kestro::testing::LoopbackServer server;
    testing::FakeHub hub(server, "acme/tada-voice");
    for (const char* file : {"model/config.json", "model/weights.safetensors",
                             "decoder/weights.safetensors", "encoder/weights.safetensors",
                             "aligner/weights.safetensors"})
      hub.addFile(file, testing::readFile(source / file));
    hub.addFile("unrelated.bin", "x");
    hub.publish();
    const HubCache cache = tadaCache(root / "cache", server.url());
    EXPECT_NE(tadaMessage([&] {
                testing::runBlocking(TADAModel::fromPretrained("acme/tada-voice", cache, std::nullopt));
              }),
              "accepted");
    const fs::path local = ModelUtils::modelFolder(*RepoID::parse("acme/tada-voice"), cache);
    EXPECT_TRUE(fs::exists(local / "aligner" / "weights.safetensors"));
    EXPECT_FALSE(fs::exists(local / "unrelated.bin"));
    const int fetched = hub.count("/resolve/");
    EXPECT_NE(tadaMessage([&] {
                testing::runBlocking(TADAModel::fromPretrained("acme/tada-voice", cache, std::nullopt));
              }),
              "accepted");
    EXPECT_EQ(hub.count("/resolve/"), fetched);
    try {
      testing::runBlocking(TADAModel::fromPretrained("../escape", cache, std::nullopt));
      ADD_FAILURE() << "an invalid repository id was accepted";
    } catch (const TTSModelError& e) {
      EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane
