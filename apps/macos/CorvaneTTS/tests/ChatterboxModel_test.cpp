#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "CorvaneTTS/Chatterbox/T3GPT2Model.h"
#include "CorvaneTTS/Chatterbox/T3Sampling.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Quantized.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/ChatterboxTestSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ScopedEnvironment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

// A scratch copy of a generated folder: the large files linked, the rest copied, so the loader
// can write its tokenizer files without touching the shared fixture.
fs::path chatterboxScratch(const std::string& name, const std::string& tag) {
  const fs::path from = testing::chatterboxFixtures() / name;
  const fs::path to = fs::path(KESTRO_TEST_BINARY_DIR) /
                      ("chatterbox_scratch_" + std::to_string(::getpid()) + "_" + tag);
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".safetensors")
      fs::create_symlink(p, to / p.filename());
    else
      fs::copy_file(p, to / p.filename());
  }
  return to;
}

// A Hub with no S3 tokenizer repository: the fetch fails quickly and offline.
struct ChatterboxNoHub {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  ChatterboxNoHub() {
    cache.directory = fs::temp_directory_path() / ("chatterbox-hub-" + std::to_string(::getpid()));
    cache.endpoint = server.url();
  }
  ~ChatterboxNoHub() { fs::remove_all(cache.directory); }
};

std::vector<std::string> chatterboxLines(const std::string& out) {
  std::vector<std::string> lines;
  std::string line;
  const std::regex seconds(R"(\d+\.\d\ds)");
  for (char c : out) {
    if (c == '\n') {
      lines.push_back(std::regex_replace(line, seconds, "#s"));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The Llama voice, loaded once per process from a scratch copy.
std::shared_ptr<ChatterboxModel> chatterboxLlamaVoice() {
  static std::shared_ptr<ChatterboxModel> model = [] {
    ChatterboxNoHub hub;
    ::testing::internal::CaptureStdout();
    auto m = ChatterboxModel::loadModelDirectory(chatterboxScratch("chatterbox", "voice"), std::nullopt,
                                                 testing::chatterboxTinySizes(), hub.cache);
    ::testing::internal::GetCapturedStdout();
    return m;
  }();
  return model;
}

// A speech head that draws the stop token first, so that a run is one S3Gen pass over the
// silence tokens.
struct ChatterboxStopAtOnce {
  explicit ChatterboxStopAtOnce(ChatterboxModel& m) : t3(dynamic_cast<T3Model&>(*m.t3)), saved(t3.speechHead.shared()) {
    auto head = std::make_shared<nn::Linear>(t3.dim, static_cast<int>(t3.hp.speechTokensDictSize));
    std::vector<float> bias(t3.hp.speechTokensDictSize, 0.0f);
    bias[t3.hp.stopSpeechToken] = 50.0f;
    head->weight = tensor::zeros(head->weight.shape());
    head->bias = Array(bias, {static_cast<int>(bias.size())});
    t3.speechHead = head;
  }
  ~ChatterboxStopAtOnce() { t3.speechHead = saved; }
  T3Model& t3;
  std::shared_ptr<nn::Linear> saved;
};

TEST(ChatterboxLoading, LoadsTheVoiceFolderWithItsTokenizerAndConditioning) {
  ChatterboxNoHub hub;
  const fs::path folder = chatterboxScratch("chatterbox", "load");
  ::testing::internal::CaptureStdout();
  auto m = ChatterboxModel::loadModelDirectory(folder, std::nullopt, testing::chatterboxTinySizes(), hub.cache);
  const auto lines = chatterboxLines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Warning: Could not load S3TokenizerV2: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  Voice cloning will fall back to default conditioning tokens.");
  EXPECT_FALSE(m->s3Tokenizer);
  ASSERT_TRUE(m->tokenizer);
  ASSERT_TRUE(m->defaultConditioning);
  EXPECT_EQ(m->defaultConditioning->promptFeat.shape(), (tensor::Shape{1, 8, 80}));
  EXPECT_EQ(m->defaultConditioning->promptFeatLen.to_vector<int>(), std::vector<int>{0});
  EXPECT_EQ(m->modelDir(), folder);
  EXPECT_NE(dynamic_cast<T3Model*>(m->t3.get()), nullptr);
  // The tokenizer was written from vocab.json and merges.txt; a second load writes nothing.
  const auto written = fs::last_write_time(folder / "tokenizer.json");
  EXPECT_EQ(testing::readFile(folder / "tokenizer_config.json"), R"({"tokenizer_class":"GPT2Tokenizer"})");
  EXPECT_FALSE(m->tokenizer->encode("the quick fox 123").empty());
  ::testing::internal::CaptureStdout();
  ChatterboxModel::loadModelDirectory(folder, std::nullopt, testing::chatterboxTinySizes(), hub.cache);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs::last_write_time(folder / "tokenizer.json"), written);
  fs::remove_all(folder);
}

TEST(ChatterboxLoading, LoadsTheTurboShardsAndAPartialConditioning) {
  ChatterboxNoHub hub;
  const fs::path folder = chatterboxScratch("chatterbox_turbo", "turbo");
  ::testing::internal::CaptureStdout();
  auto m = ChatterboxModel::loadModelDirectory(folder, std::nullopt, testing::chatterboxTinySizes(), hub.cache);
  const auto lines = chatterboxLines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(m->config.isTurbo());
  EXPECT_NE(dynamic_cast<T3GPT2Model*>(m->t3.get()), nullptr);
  ASSERT_TRUE(m->defaultConditioning);
  const auto& d = *m->defaultConditioning;
  EXPECT_EQ(d.speakerEmb.shape(), (tensor::Shape{1, 256}));
  EXPECT_NE(tensor::max(tensor::abs(d.speakerEmb)).item<float>(), 0.0f);
  EXPECT_EQ(d.condPromptSpeechTokens.shape(), (tensor::Shape{1, 0}));
  EXPECT_EQ(d.emotionAdv.to_vector<float>(), std::vector<float>{0.5f});
  EXPECT_EQ(d.xVector.shape(), (tensor::Shape{1, 192}));
  EXPECT_EQ(d.promptFeat.shape(), (tensor::Shape{1, 0, 80}));
  fs::remove_all(folder);
}


TEST(ChatterboxLoading, RefusesBrokenCheckpointsAndWarnsOnBrokenConditioning) {
  ChatterboxNoHub hub;
  const auto sizes = testing::chatterboxTinySizes();
  auto load = [&](const fs::path& folder, std::vector<std::string>* lines = nullptr) {
    ::testing::internal::CaptureStdout();
    try {
      auto m = ChatterboxModel::loadModelDirectory(folder, std::nullopt, sizes, hub.cache);
      auto out = chatterboxLines(::testing::internal::GetCapturedStdout());
      // The Hub layer's own notes about its cache are not the loader's.
      std::erase_if(out, [](const std::string& l) { return l.rfind("Cached model", 0) == 0; });
      if (lines) *lines = out;
      return m;
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
  };
  // Half the parameters missing: refused, naming them, instead of speaking noise.
  const fs::path half = chatterboxScratch("chatterbox_turbo", "half");
  fs::remove(half / "model-00002-of-00002.safetensors");
  try {
    load(half);
    ADD_FAILURE() << "a truncated checkpoint loaded";
  } catch (const nn::UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("t3."), std::string::npos) << e.what();
  }
  fs::remove_all(half);

  // Only the parameters inference never reads may be absent, and they are named.
  const fs::path lacking = chatterboxScratch("chatterbox_turbo", "lacking");
  auto weights = ChatterboxModel::loadWeights(lacking);
  for (const char* key : {"t3.tfmr.wte.weight", "t3.text_head.weight", "ve.similarity_weight"}) weights.erase(key);
  for (const auto& entry : fs::directory_iterator(lacking))
    if (entry.path().extension() == ".safetensors" && entry.path().filename() != "conds.safetensors")
      fs::remove(entry.path());
  tensor::save_safetensors((lacking / "model.safetensors").string(), weights);
  weights.clear();
  std::vector<std::string> lacked;
  load(lacking, &lacked);
  ASSERT_EQ(lacked.size(), 3u);
  EXPECT_EQ(lacked[0], "Warning: The checkpoint leaves out unused parameters: t3.text_head.weight, "
                       "t3.tfmr.wte.weight, ve.similarity_weight");
  fs::remove_all(lacking);

  // Keys that name no parameter stay ignored; each malformed conditioning array takes the
  // warning path naming its key.
  const fs::path folder = chatterboxScratch("chatterbox_turbo", "conds");
  tensor::save_safetensors((folder / "extra.safetensors").string(),
                           {{"t3.unknown.weight", Array(1.0f)}, {"s3gen.flow.nothing.bias", Array(2.0f)}});
  struct Case {
    std::map<std::string, Array> conds;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {{{"t3.speaker_emb", tensor::zeros({1, 100})}}, "\"t3.speaker_emb\" must be float [1, 256], got [1, 100]"},
      {{{"gen.prompt_token", Array({1, 7000}, {1, 2}, Dtype::Int32)}},
       "\"gen.prompt_token\" holds tokens outside a vocabulary of 6561"},
      {{{"gen.prompt_token", tensor::zeros({1, 2})}}, "\"gen.prompt_token\" must be integer [1, n], got [1, 2]"},
      {{{"t3.emotion_adv", tensor::zeros({2})}}, "\"t3.emotion_adv\" must be one float, got [2]"},
      {{{"gen.prompt_feat", tensor::zeros({1, 7, 79})}}, "\"gen.prompt_feat\" must be float [1, F, 80] or [1, 80, F], got [1, 7, 79]"},
      {{{"gen.embedding", tensor::zeros({192})}}, "\"gen.embedding\" must be float [1, 192], got [192]"},
  };
  const std::string prefix = "Warning: Could not load default conditioning from conds.safetensors: ";
  for (const auto& c : cases) {
    fs::remove(folder / "conds.safetensors");
    tensor::save_safetensors((folder / "conds.safetensors").string(), c.conds);
    std::vector<std::string> lines;
    auto m = load(folder, &lines);
    EXPECT_FALSE(m->defaultConditioning) << c.warning;
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], prefix + c.warning);
  }
  fs::remove(folder / "conds.safetensors");
  kestro::writeFileAtomically(folder / "conds.safetensors", "not a safetensors file");
  std::vector<std::string> lines;
  EXPECT_FALSE(load(folder, &lines)->defaultConditioning);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u);
  // Without the file: no message and no built-in voice.
  fs::remove(folder / "conds.safetensors");
  EXPECT_FALSE(load(folder, &lines)->defaultConditioning);
  EXPECT_EQ(lines.size(), 2u);
  fs::remove_all(folder);
}

TEST(ChatterboxLoading, QuantizesOnlyTheLayersTheCheckpointStoresQuantized) {
  ChatterboxNoHub hub;
  const auto sizes = testing::chatterboxTinySizes();
  const fs::path folder = chatterboxScratch("chatterbox_turbo", "quantized");
  ::testing::internal::CaptureStdout();
  auto plain = ChatterboxModel::loadModelDirectory(folder, std::nullopt, sizes, hub.cache);
  // Two layers stored as 4-bit groups of 32 in a shard that sorts last; the per-layer entry that
  // skips one of them falls through to the global settings because its scales are there.
  std::map<std::string, Array> packed;
  const std::vector<std::string> layers = {"t3.speech_head", "t3.tfmr.h.0.attn.c_attn"};
  for (const auto& path : layers) {
    auto* linear = dynamic_cast<nn::Linear*>(plain->module_at(path));
    ASSERT_NE(linear, nullptr);
    const auto q = tensor::quantize(linear->weight, 32, 4);
    packed[path + ".weight"] = q.wq;
    packed[path + ".scales"] = q.scales;
    packed[path + ".biases"] = *q.biases;
  }
  tensor::save_safetensors((folder / "zz-quantized.safetensors").string(), packed);
  auto config = nlohmann::json::parse(testing::readFile(folder / "config.json"));
  const std::string floatConfig = config.dump();
  config["quantization"] = {{"group_size", 32}, {"bits", 4}, {"t3.tfmr.h.0.attn.c_attn", false}};
  fs::remove(folder / "config.json");
  kestro::writeFileAtomically(folder / "config.json", config.dump());
  auto quantized = ChatterboxModel::loadModelDirectory(folder, std::nullopt, sizes, hub.cache);
  const Array x = tensor::random::normal({1, 3, 64});
  for (const auto& path : layers) {
    SCOPED_TRACE(path);
    auto* q = dynamic_cast<nn::QuantizedLinear*>(quantized->module_at(path));
    ASSERT_NE(q, nullptr);
    const Array w = tensor::dequantize(packed[path + ".weight"], packed[path + ".scales"], packed[path + ".biases"], 32, 4);
    const Array expected = tensor::matmul(x, tensor::transpose(w)) + *dynamic_cast<nn::Linear*>(plain->module_at(path))->bias;
    EXPECT_LT(testing::chatterboxError((*q)(x), expected), 1e-4);
  }
  EXPECT_EQ(dynamic_cast<nn::QuantizedLinear*>(quantized->module_at("t3.tfmr.h.1.attn.c_attn")), nullptr);
  // Without quantization settings the layers stay float, and the packed arrays do not fit them.
  fs::remove(folder / "config.json");
  kestro::writeFileAtomically(folder / "config.json", floatConfig);
  EXPECT_THROW(ChatterboxModel::loadModelDirectory(folder, std::nullopt, sizes, hub.cache), nn::UpdateError);
  ::testing::internal::GetCapturedStdout();
  fs::remove_all(folder);
}

struct ChatterboxArgMaxDraws {
  ChatterboxArgMaxDraws() { setT3ArgMaxDraws(true); }
  ~ChatterboxArgMaxDraws() { setT3ArgMaxDraws(false); }
};

Array chatterboxRun(ChatterboxModel& m, const std::string& text, std::vector<std::string>* lines = nullptr,
                    const std::optional<Array>& ref = std::nullopt) {
  tensor::random::seed(7);
  ::testing::internal::CaptureStdout();
  Array wav;
  try {
    wav = testing::runBlocking(m.generate(text, std::nullopt, ref, std::nullopt, std::nullopt,
                                          m.defaultGenerationParameters()));
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  const auto out = chatterboxLines(::testing::internal::GetCapturedStdout());
  if (lines) *lines = out;
  return wav;
}

// The lines of a run in a cancelled task: T3 stops before its first step and the pipeline at
// the check after stage 1, so S3Gen never runs.
std::vector<std::string> chatterboxCancelledRun(ChatterboxModel& m, const std::string& text) {
  auto task = std::make_shared<kestro::TaskContext>();
  task->cancel();
  kestro::CurrentTaskScope scope(task);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(m.runChatterboxPipeline(text, std::nullopt, m.defaultGenerationParameters()), kestro::CancellationError);
  return chatterboxLines(::testing::internal::GetCapturedStdout());
}

TEST(ChatterboxPipeline, DefaultVoiceRunPrintsTheStagesAndStreamsTheSameWave) {
  auto m = chatterboxLlamaVoice();
  ChatterboxStopAtOnce stop(*m);
  ChatterboxArgMaxDraws greedy;
  std::vector<std::string> lines;
  const Array wav = chatterboxRun(*m, "11111", &lines);
  const std::vector<std::string> expected = {
      "[Chatterbox] Text tokenized: [1, 5]",
      "[Chatterbox] Stage 1: T3 text\u2192speech tokens (maxTokens=16)",
      "[T3-LLaMA] Starting generation (maxNewTokens=16, temp=0.8, topP=1, minP=0.05, cfg=0.5)",
      "[T3-LLaMA] EOS at step 0/16 (1 tokens, #s)",
      "[T3-LLaMA] Generation complete: 2 tokens (2 unique) in #s",
      "[T3-LLaMA]   first10=[6561, 6562], last10=[6561, 6562]",
      "[T3-LLaMA]   stopToken=6562, startToken=6561",
      "[Chatterbox] Stage 1 complete: [1, 2] in #s",
      "[Chatterbox] Stage 2: S3Gen speech tokens\u2192mel (nTimesteps=2, tokens=[1, 4])",
      "[Chatterbox] Stage 2 complete: mel [1, 80, 8] in #s",
      "[Chatterbox] Stage 3: Vocoder mel\u2192waveform",
      "[Chatterbox] Stage 3 complete: waveform [1, 3840] in #s",
  };
  EXPECT_EQ(lines, expected);
  ASSERT_EQ(wav.shape(), (tensor::Shape{1, 3840}));
  EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(wav, {0, 0}, {1, 480}))).item<float>(), 0.0f);
  EXPECT_NEAR(tensor::max(tensor::abs(wav)).item<float>(), 0.95f, 1e-6);

  // The stream yields the same wave, then its statistics, then ends.
  tensor::random::seed(7);
  ::testing::internal::CaptureStdout();
  auto events = testing::drainEvents(m->generateStream("11111", std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, m->defaultGenerationParameters()));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(events.error, "");
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio, AudioGeneration::Kind::info}));
  EXPECT_TRUE(tensor::array_equal(events.audio[0], wav));
  EXPECT_EQ(events.info[0].generationTokenCount, 3840);
  EXPECT_EQ(events.info[0].promptTokenCount, 0);

  // The guidance override reaches the Llama model.
  m->cfgWeightOverride = 0.0f;
  lines = chatterboxCancelledRun(*m, "11111");
  m->cfgWeightOverride.reset();
  EXPECT_EQ(lines.at(2), "[T3-LLaMA] Starting generation (maxNewTokens=16, temp=0.8, topP=1, minP=0.05, cfg=0)");
}

TEST(ChatterboxPipeline, TokenLimitsFollowTheTextWithoutAPrompt) {
  auto m = chatterboxLlamaVoice();
  ChatterboxStopAtOnce stop(*m);
  ChatterboxArgMaxDraws greedy;
  const auto saved = m->defaultConditioning;
  auto plain = *saved;
  plain.condPromptSpeechTokens = tensor::zeros({1, 0}, Dtype::Int32);
  m->defaultConditioning = plain;
  for (const auto& [digits, limit] : std::vector<std::pair<int, int>>{{5, 200}, {40, 400}, {100, 768}}) {
    const auto lines = chatterboxCancelledRun(*m, std::string(digits, '1'));
    EXPECT_EQ(lines.at(1), "[Chatterbox] No prompt speech tokens \u2014 capping maxTokens to " + std::to_string(limit) +
                               " (text length: " + std::to_string(digits) + ")");
  }
  // S3Gen's 2500 tokens bound the limit with a long prompt. In a cancelled task T3 stops before
  // its first step and the pipeline at the check after stage 1, before S3Gen runs.
  plain.promptToken = tensor::zeros({1, 2490}, Dtype::Int32);
  m->defaultConditioning = plain;
  {
    const auto lines = chatterboxCancelledRun(*m, "1");
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "Warning: capping maxTokens from 200 to 7 so that S3Gen's 2500 tokens hold the 2490 prompt tokens");
    EXPECT_EQ(lines[3], "[Chatterbox] Stage 1: T3 text\u2192speech tokens (maxTokens=7)");
    EXPECT_EQ(lines[5], "[T3-LLaMA] Generation complete: 1 tokens (1 unique) in #s");
  }
  plain.promptToken = tensor::zeros({1, 2497}, Dtype::Int32);
  m->defaultConditioning = plain;
  EXPECT_THROW(chatterboxRun(*m, "1"), AudioGenerationError);
  m->defaultConditioning = saved;
}

TEST(ChatterboxPipeline, FiltersFadesAndRefusals) {
  auto m = chatterboxLlamaVoice();
  EXPECT_EQ(m->filterSpeechTokens(Array({6561, 6562, 8000}, {1, 3}, Dtype::Int32)).to_vector<int>(), std::vector<int>{0});
  EXPECT_EQ(m->filterSpeechTokens(Array({6561, 5, -1, 6560, 6562}, {1, 5}, Dtype::Int32)).to_vector<int>(),
            (std::vector<int>{5, 6560}));
  const Array shortWave = tensor::ones({1, 959});
  EXPECT_TRUE(tensor::array_equal(chatterboxFadeIn(shortWave, 24000), shortWave));
  const Array faded = chatterboxFadeIn(tensor::ones({1, 960}), 24000);
  EXPECT_EQ(faded.to_vector<float>()[479], 0.0f);
  EXPECT_EQ(faded.to_vector<float>()[480], 0.0f);
  EXPECT_NEAR(faded.to_vector<float>()[959], 1.0f, 1e-6);
  const Array silence = tensor::zeros({1, 100});
  EXPECT_TRUE(tensor::array_equal(chatterboxPeakNormalize(silence), silence));
  // Built-in features: bands first are turned to frames first; 80 frames stored frames first stay.
  const Array square = tensor::random::normal({1, 80, 80});
  EXPECT_TRUE(tensor::array_equal(chatterboxDefaultPromptFeatures(square), square));
  const Array bandsFirst = tensor::random::normal({1, 80, 6});
  EXPECT_TRUE(tensor::array_equal(chatterboxDefaultPromptFeatures(bandsFirst), tensor::transpose(bandsFirst, {0, 2, 1})));
  const Array framesFirst = tensor::random::normal({1, 6, 80});
  EXPECT_TRUE(tensor::array_equal(chatterboxDefaultPromptFeatures(framesFirst), framesFirst));

  const auto saved = m->defaultConditioning;
  m->defaultConditioning.reset();
  try {
    chatterboxRun(*m, "1");
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
    EXPECT_EQ(e.message(), "Chatterbox requires reference audio for voice cloning. Pass refAudio parameter.");
  }
  m->defaultConditioning = saved;
  for (const Array& bad : {tensor::zeros({0}), Array({0.1f, std::nanf(""), 0.2f}, {3})})
    EXPECT_THROW(chatterboxRun(*m, "1", nullptr, bad), AudioGenerationError);
  const auto tokenizer = m->tokenizer;
  m->tokenizer.reset();
  try {
    chatterboxRun(*m, "1");
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::modelNotInitialized);
    EXPECT_EQ(e.message(), "Tokenizer not loaded");
  }
  m->tokenizer = tokenizer;
}

TEST(ChatterboxPipeline, CloningRunPrintsTheReferenceLines) {
  auto m = chatterboxLlamaVoice();
  ChatterboxStopAtOnce stop(*m);
  ChatterboxArgMaxDraws greedy;
  std::vector<std::string> lines;
  const Array clip = testing::chatterboxExpected("clip3s");
  const Array wav = chatterboxRun(*m, "11111", &lines, clip);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "[Chatterbox] Processing reference audio (shape: [2, 72000])...");
  EXPECT_EQ(lines[1].rfind("[Chatterbox]   VoiceEncoder: trimmed 48000 \u2192 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "[Chatterbox]   S3TokenizerV2 not loaded \u2014 falling back to defaults");
  EXPECT_EQ(lines[3], "[Chatterbox]   VoiceEncoder: speakerEmb [1, 256]");
  EXPECT_EQ(lines[4], "[Chatterbox]   CAMPPlus: xVector [1, 192]");
  // The default prompt's four tokens take the first eight of the clip's 151 frames.
  EXPECT_EQ(lines[5], "[Chatterbox]   Aligned: promptToken [1, 4], promptFeat [1, 80, 8]");
  EXPECT_EQ(lines[6], "[Chatterbox] Conditioning prepared in #s");
  EXPECT_EQ(lines[7], "[Chatterbox]   speakerEmb: [1, 256], s3genPromptToken: [1, 4], s3genPromptFeat: [1, 80, 8], "
                      "xVector: [1, 192]");
  EXPECT_EQ(wav.shape(), (tensor::Shape{1, 3840}));
}

TEST(ChatterboxPipeline, FetchesTheSpeechTokenizerAndClonesWithItsTokens) {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = fs::temp_directory_path() / ("chatterbox-s3-hub-" + std::to_string(::getpid()));
  cache.endpoint = server.url();
  testing::FakeHub hub(server, S3TokenizerV2::defaultRepository);
  hub.addFile("speech_tokenizer_v2_25hz.safetensors",
              testing::readFile(testing::chatterboxFixtures() / "s3tokenizer" / "speech_tokenizer_v2_25hz.safetensors"));
  hub.publish();
  const fs::path folder = chatterboxScratch("chatterbox", "s3");
  ::testing::internal::CaptureStdout();
  auto m = ChatterboxModel::loadModelDirectory(folder, std::nullopt, testing::chatterboxTinySizes(), cache);
  const auto loadLines = chatterboxLines(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(loadLines.empty());
  EXPECT_EQ(loadLines.back(), "[Chatterbox] Loaded S3TokenizerV2 from mlx-community/S3TokenizerV2");
  ASSERT_TRUE(m->s3Tokenizer);
  EXPECT_EQ(m->s3Tokenizer->config.nAudioState, 64);

  ChatterboxStopAtOnce stop(*m);
  ChatterboxArgMaxDraws greedy;
  std::vector<std::string> lines;
  const Array clip = testing::chatterboxExpected("clip3s");
  const Array wav = chatterboxRun(*m, "11111", &lines, clip);
  ASSERT_GE(lines.size(), 8u);
  // The 3 s clip at 16 kHz is 300 mel frames, 76 tokens at 25 Hz; T3 keeps up to the configured prompt
  // length of them, S3Gen all, and the 24 kHz clip's 152 frames hold exactly two per token.
  EXPECT_EQ(lines[2], "[Chatterbox]   S3TokenizerV2: T3 tokens [1, 76] (plen=150), S3Gen tokens [1, 76]");
  EXPECT_EQ(lines[5], "[Chatterbox]   Aligned: promptToken [1, 76], promptFeat [1, 80, 152]");
  // The 76 prompt tokens run past this T3's 20 speech positions: it reads the first 20.
  EXPECT_EQ(wav.shape(), (tensor::Shape{1, 3840}));
  EXPECT_TRUE(tensor::all(tensor::isfinite(wav)).item<bool>());
  auto& t3 = dynamic_cast<T3Model&>(*m->t3);
  T3Cond cut(tensor::zeros({1, 256}), std::nullopt, Array(std::vector<int>(30, 5), {1, 30}), std::nullopt,
             Array(0.5f));
  T3Cond first(tensor::zeros({1, 256}), std::nullopt, Array(std::vector<int>(20, 5), {1, 20}), std::nullopt,
               Array(0.5f));
  EXPECT_TRUE(tensor::array_equal(t3.prepareConditioning(cut), t3.prepareConditioning(first)));
  EXPECT_EQ(fitPromptSpeechTokens(Array({1, 2, 3}, {3}), 8194, -1).shape(), (tensor::Shape{1, 3}));
  try {
    fitPromptSpeechTokens(Array({1, 8194}, {1, 2}), 8194, 20);
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
    EXPECT_EQ(e.message(), "Prompt speech token 8194 lies outside the speech vocabulary of 8194");
  }
  fs::remove_all(folder);
  fs::remove_all(cache.directory);
}

TEST(ChatterboxRegistry, RowFiveLoadsFolderVoices) {
  ChatterboxNoHub hub;
  const auto savedSizes = ChatterboxModel::defaultSizes();
  ChatterboxModel::defaultSizes() = testing::chatterboxTinySizes();
  ChatterboxModel::defaultHubCache() = hub.cache;
  const fs::path folder = chatterboxScratch("chatterbox_turbo", "registry");
  for (const char* type : {"chatterbox", "chatterbox_tts", "chatterbox_turbo"}) {
    SCOPED_TRACE(type);
    ::testing::internal::CaptureStdout();
    const auto model = testing::runBlocking(TTS::loadModel(
        std::optional<std::string>(type), ModelSource::localDirectory(folder, "", {}), nullptr, std::nullopt));
    ::testing::internal::GetCapturedStdout();
    auto* voice = dynamic_cast<ChatterboxModel*>(model.get());
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->sampleRate(), 24000);
    EXPECT_TRUE(voice->config.isTurbo());
  }
  ChatterboxModel::defaultHubCache().reset();
  ChatterboxModel::defaultSizes() = savedSizes;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane
