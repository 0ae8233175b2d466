// Cohere Transcribe end to end against the torch reference of tests/data/make_cohere_fixtures.py:
// random-weight folders in the published, module and 4-bit layouts, long audio in pieces, streams.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneVAD/Silero/SileroVAD.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

const fs::path kModelData = fs::path(KESTRO_TEST_DATA_DIR) / "cohere";

const nlohmann::json& expectedJSON() {
  static const nlohmann::json j =
      nlohmann::json::parse(std::ifstream(kModelData / "model_expected.json"));
  return j;
}

const Array& expected(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kModelData / "model_expected.safetensors").string()).arrays;
  return arrays.at(name);
}

std::vector<int64_t> expectedIds(const std::string& name) {
  return expectedJSON().at(name).at("ids").get<std::vector<int64_t>>();
}

int64_t endOfText() {
  static const int64_t id = nlohmann::json::parse(std::ifstream(kModelData / "expected.json"))
                                .at("ids")
                                .at("<|endoftext|>")
                                .get<int64_t>();
  return id;
}

std::shared_ptr<CohereTranscribeModel> fixture(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<CohereTranscribeModel>> models;
  auto& m = models[folder];
  if (!m) m = CohereTranscribeModel::fromDirectory(kModelData / folder);
  return m;
}

const Array& recording(const std::string& name) {
  static std::map<std::string, Array> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end())
    it = loaded.emplace(name, loadAudioArray(kModelData / (name + ".wav")).second).first;
  return it->second;
}

double maxAbsDiff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(
             tensor::abs(tensor::astype(a, Dtype::Float32) - tensor::astype(b, Dtype::Float32)))
      .item<float>();
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

std::vector<int64_t> withoutEnd(std::vector<int64_t> ids) {
  if (!ids.empty() && ids.back() == endOfText()) ids.pop_back();
  return ids;
}

STTGenerateParameters defaults() {
  return fixture("module")->defaultGenerationParameters();
}

TEST(CohereModel, FoldersInEveryLayoutMatchTheReference) {
  // The longer recording rebuilds the encoder's position table and runs out of budget.
  const Array filters = melFilters(16000, 512, 64, 0.0f, 8000.0f, "slaney", MelScale::slaney);
  EXPECT_LT(maxAbsDiff(tensor::squeeze(
                           cohereLogMelFeatures(recording("paused"), filters, 512, 400, 160), 0),
                       expected("paused.features")),
            1e-4);
  struct Case {
    std::string folder, audio, reference;
  };
  const std::vector<Case> cases = {
      {"published", "short", "short"},
      {"published", "paused", "paused"},
      {"module", "short", "short"},
      {"quantized", "short", "quantized.short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.audio);
    auto m = fixture(c.folder);
    const auto p = m->defaultGenerationParameters();
    CoherePrefillContext context = m->prefill(recording(c.audio), p);
    EXPECT_EQ(context.promptLength, 9);
    EXPECT_LT(
        maxAbsDiff(tensor::squeeze(context.adapterOut, 0), expected(c.reference + ".adapter")),
        2e-4);
    const Array& logits = expected(c.reference + ".logits");
    const int vocab = logits.shape(1);
    const auto row = [&](int i) {
      return tensor::reshape(tensor::slice(logits, {i, 0}, {i + 1, vocab}), {vocab});
    };
    EXPECT_LT(maxAbsDiff(context.logits, row(0)), 2e-4);
    // Each cached step gives the logits of one causal pass over the whole sequence.
    const auto ids = expectedIds(c.reference);
    CohereTranscribeDecoderKVCache cache = *context.cache;
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      const int g = 9 + static_cast<int>(i);
      auto [h, next] = (*m->decoder)(
          Array(std::vector<int32_t>{static_cast<int32_t>(ids[i])}, {1, 1}),
          Array(std::vector<int32_t>{g}, {1, 1}), context.adapterOut, std::nullopt, cache);
      cache = next;
      EXPECT_EQ(cache.sequenceLength, g + 1);
      EXPECT_LT(maxAbsDiff(m->lmHead(tensor::reshape(h, {64})), row(static_cast<int>(i) + 1)), 2e-4)
          << i;
    }
    const STTOutput out = m->transcribeSegment(recording(c.audio), p);
    EXPECT_EQ(out.text, expectedJSON().at(c.reference).at("text").get<std::string>());
    EXPECT_EQ(out.generationTokens, static_cast<int64_t>(withoutEnd(ids).size()));
    EXPECT_EQ(out.promptTokens, 9);
    EXPECT_EQ(out.totalTokens, out.promptTokens + out.generationTokens);
    EXPECT_EQ(out.language, std::optional<std::string>("en"));

    auto [stream, continuation] = STTGenerationStream::make();
    const auto streamed = m->streamingDecode(recording(c.audio), p, continuation);
    EXPECT_EQ(streamed.tokenIds, withoutEnd(ids));
    EXPECT_EQ(streamed.promptLength, 9);
  }
  // The short piece ends with its end token, the longer one on the budget.
  EXPECT_EQ(expectedIds("short").back(), endOfText());
  EXPECT_EQ(expectedIds("paused").size(), 64u - 9u);
}

TEST(CohereModel, ParametersAndTheSingleTokenRules) {
  auto m = fixture("module");
  const auto p = m->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 64);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_FALSE(p.verbose);
  EXPECT_EQ(p.language, std::optional<std::string>("en"));
  EXPECT_EQ(p.chunkDuration, 1200.0f);
  EXPECT_EQ(p.minChunkDuration, 1.0f);
  EXPECT_EQ(p.repetitionPenalty, 1.0f);
  EXPECT_EQ(p.repetitionContextSize, 32);
  EXPECT_FALSE(p.kvBits);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_EQ(p.task, "transcribe");
  EXPECT_EQ(m->sampleRate(), 16000);
  EXPECT_TRUE(m->bridgeProj);

  // Gaps this wide leave a sample no choice.
  const Array logits(std::vector<float>{0.0f, 300.0f, 100.0f, 200.0f}, {1, 4});
  EXPECT_EQ(sampleToken(logits, 0.0f), 1);
  EXPECT_EQ(sampleToken(tensor::reshape(logits, {4}), 0.0f), 1);
  EXPECT_EQ(sampleToken(logits, 1.0f), 1);
  // A negative temperature samples the inverted distribution: the smallest logit.
  EXPECT_EQ(sampleToken(logits, -1.0f), 0);
}

TEST(CohereModel, GenerationEdgesAndRefusals) {
  auto m = fixture("module");
  const Array& audio = recording("short");
  const std::string text = expectedJSON().at("short").at("text").get<std::string>();
  auto p = defaults();

  // Two channels are averaged; a negative temperature decodes greedily; no language reads "en".
  EXPECT_EQ(m->generate(tensor::stack({audio, audio}, 1), p).text, text);
  auto cold = p;
  cold.temperature = -0.5f;
  EXPECT_EQ(m->generate(audio, cold).text, text);
  auto unnamed = p;
  unnamed.language.reset();
  const STTOutput noLanguage = m->generate(audio, unnamed);
  EXPECT_EQ(noLanguage.text, text);
  EXPECT_FALSE(noLanguage.language);

  // No budget, or a negative one: nothing generated.
  for (int64_t budget : {int64_t{0}, int64_t{-3}}) {
    auto q = p;
    q.maxTokens = budget;
    const STTOutput out = m->generate(audio, q);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.generationTokens, 0);
    EXPECT_EQ(out.generationTps, 0);
    EXPECT_EQ(out.promptTokens, 9);
  }
  // A budget stop keeps its last id.
  auto three = p;
  three.maxTokens = 3;
  auto [stream, continuation] = STTGenerationStream::make();
  const auto ids = expectedIds("short");
  EXPECT_EQ(m->streamingDecode(audio, three, continuation).tokenIds,
            std::vector<int64_t>(ids.begin(), ids.begin() + 3));

  // Nothing to hear, settings the chunker refuses, no tokenizer: the empty output, no network.
  struct Refusal {
    const char* name;
    Array audio;
    float chunkDuration;
    std::optional<STTError::Kind> streamError;
  };
  const std::vector<Refusal> refusals = {
      {"no samples", tensor::zeros({0}), 1200.0f, std::nullopt},
      {"scalar", Array(0.5f), 1200.0f, std::nullopt},
      {"chunk of 0 s", audio, 0.0f, STTError::Kind::invalidInput},
      {"non-finite chunk", audio, std::numeric_limits<float>::infinity(),
       STTError::Kind::invalidInput},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto q = p;
    q.chunkDuration = r.chunkDuration;
    const STTOutput out = m->generate(r.audio, q);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.generationTokens, 0);
    auto s = m->generateStream(r.audio, q);
    try {
      const auto events = drain(std::move(s));
      EXPECT_FALSE(r.streamError);
      ASSERT_EQ(events.size(), 1u);
      ASSERT_TRUE(events[0].output());
      EXPECT_EQ(events[0].output()->text, "");
    } catch (const STTError& e) {
      EXPECT_EQ(std::optional<STTError::Kind>(e.kind()), r.streamError);
    }
  }

  auto bare = tensor::nn::make<CohereTranscribeModel>(m->config);
  EXPECT_EQ(bare->generate(audio, p).text, "");
  try {
    drain(bare->generateStream(audio, p));
    FAIL() << "no error";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_EQ(e.payload(), "CohereTranscribeTokenizer must be loaded before generation");
  }
  EXPECT_THROW(bare->transcribeSegment(audio, p), STTError);
}

TEST(CohereModel, StreamsReplayToTheirResult) {
  auto m = fixture("module");
  const auto p = defaults();
  const STTOutput once = m->generate(recording("short"), p);
  const auto events = drain(m->generateStream(recording("short"), p));
  ASSERT_GE(events.size(), 2u);
  std::string replayed;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].tokenText()) << i;
    EXPECT_FALSE(events[i].tokenText()->empty());
    replayed += *events[i].tokenText();
  }
  ASSERT_TRUE(events.back().output());
  const STTOutput& result = *events.back().output();
  EXPECT_EQ(result.text, once.text);
  EXPECT_EQ(replayed, once.text);
  EXPECT_EQ(result.generationTokens, once.generationTokens);
  EXPECT_EQ(result.promptTokens, 9);
  EXPECT_FALSE(result.segments);

  // Dropping the stream mid-run stops the work: it lets go of the model.
  auto owned = CohereTranscribeModel::fromDirectory(kModelData / "module");
  {
    auto stream = owned->generateStream(recording("paused"), p);
    ASSERT_TRUE(stream.next().get());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (owned.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(CohereModel, LongAudioInPiecesWithABudget) {
  auto m = fixture("module");
  const Array& audio = recording("paused");
  auto p = defaults();
  p.chunkDuration = 3.0f;
  const auto pieces = splitAudioIntoChunks(audio, 16000, 3.0f, 1.0f, 5.0f, 100.0f);
  ASSERT_GE(pieces.size(), 2u);

  const auto byHand = [&](int64_t budget) {
    std::vector<STTOutput> outs;
    int64_t remaining = budget;
    for (const auto& [piece, start] : pieces) {
      if (remaining < 1) break;
      auto q = p;
      q.maxTokens = remaining;
      outs.push_back(m->transcribeSegment(piece, q));
      remaining = std::max<int64_t>(0, remaining - outs.back().generationTokens);
    }
    return outs;
  };
  const auto all = byHand(p.maxTokens);
  std::string joinedText;
  int64_t generated = 0;
  for (const auto& o : all) {
    if (o.text.empty()) continue;
    joinedText += (joinedText.empty() ? "" : "\n") + o.text;
    generated += o.generationTokens;
  }
  const STTOutput out = m->generate(audio, p);
  EXPECT_EQ(out.text, joinedText);
  EXPECT_EQ(out.generationTokens, generated);
  EXPECT_EQ(out.promptTokens, 9 * static_cast<int64_t>(all.size()));
  EXPECT_EQ(out.totalTokens, out.promptTokens + out.generationTokens);
  EXPECT_FALSE(out.segments);
  EXPECT_EQ(out.language, std::optional<std::string>("en"));
  EXPECT_GT(out.generationTps, 0);

  // The stream sends each piece's text, later ones after a line break, then the joined result.
  const auto events = drain(m->generateStream(audio, p));
  ASSERT_FALSE(events.empty());
  std::string streamed;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].tokenText());
    EXPECT_EQ(events[i].tokenText()->rfind("\n", 0) == 0, i > 0) << i;
    streamed += *events[i].tokenText();
  }
  EXPECT_EQ(streamed, joinedText);
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(events.back().output()->text, joinedText);

  // The first piece spends the budget: the others are never transcribed.
  auto tight = p;
  tight.maxTokens = all.front().generationTokens;
  ASSERT_GT(tight.maxTokens, 0);
  const STTOutput first = m->generate(audio, tight);
  EXPECT_EQ(first.text, all.front().text);
  EXPECT_EQ(first.promptTokens, 9);
  auto none = p;
  none.maxTokens = 0;
  const STTOutput empty = m->generate(audio, none);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.promptTokens, 0);
  EXPECT_EQ(empty.totalTime, 0);
  EXPECT_EQ(empty.promptTps, 0);
  EXPECT_EQ(empty.peakMemoryUsage, 0);
}

// The random-weight Silero folder of the detector's own tests, written by its reference script.
std::shared_ptr<SileroVAD> silero() {
  static const auto model = [] {
    const fs::path script = fs::path(KESTRO_TEST_DATA_DIR) / ".." / ".." / ".." / "CorvaneVAD" /
                            "tests" / "data" / "vad_reference.py";
    const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / "cohere_vad_silero";
    const fs::path marker = dir / "expected.safetensors";
    const fs::path folder = kestro::testing::publishFolder(
        dir,
        [&] {
          std::error_code ec;
          return fs::exists(marker, ec) &&
                 fs::last_write_time(marker, ec) >= fs::last_write_time(script);
        },
        [&](const fs::path& tmp) {
          fs::create_directories(tmp);
          const std::string cmd = std::string(KESTRO_PYTHON) + " " + script.string() + " silero " +
                                  tmp.string() + " 2>&1";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
        });
    return SileroVAD::fromModelDirectory(folder / "silero_plain");
  }();
  return model;
}

TEST(CohereModel, VoiceActivityCutsThePiecesOrFallsBackToChunks) {
  auto m = fixture("module");
  const Array& audio = recording("paused");
  auto p = defaults();
  p.maxTokens = 20;
  const SpeechSegmentConfig settings{0.5f, 100, 100, 30, 0.1f, 2.5f};
  const auto pieces = segmentSpeech(audio, 16000, *silero(), settings);
  ASSERT_FALSE(pieces.empty());
  RecordProperty("speech_pieces", static_cast<int>(pieces.size()));
  std::string want;
  int64_t remaining = p.maxTokens, prompt = 0;
  if (pieces.size() == 1) {
    want = m->transcribeSegment(pieces.front().first, p).text;
    prompt = 9;
  } else {
    for (const auto& [piece, start] : pieces) {
      if (remaining < 1) break;
      auto q = p;
      q.maxTokens = remaining;
      const STTOutput out = m->transcribeSegment(piece, q);
      remaining = std::max<int64_t>(0, remaining - out.generationTokens);
      prompt += 9;
      if (!out.text.empty()) want += (want.empty() ? "" : "\n") + out.text;
    }
  }
  const STTOutput out = m->generate(audio, p, CohereVoiceActivity{*silero(), settings});
  EXPECT_EQ(out.text, want);
  EXPECT_EQ(out.promptTokens, prompt);

  // The detector takes 8 and 16 kHz only: at another configured rate it fails, and the audio is
  // chunked instead, with a line saying so.
  auto other = CohereTranscribeModel::fromDirectory(kModelData / "module");
  other->config.sampleRate = 24000;
  auto verbose = p;
  verbose.verbose = true;
  const std::string chunked = other->transcribeSegment(recording("short"), p).text;
  ::testing::internal::CaptureStdout();
  const STTOutput fallback =
      other->generate(recording("short"), verbose, CohereVoiceActivity{*silero(), settings});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fallback.text, chunked);
  EXPECT_NE(printed.find("VAD pre-processing failed ("), std::string::npos) << printed;
  EXPECT_NE(printed.find("); falling back to fixed chunking\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Audio: 24000 samples (1.0s)\nPrompt: 9 tokens\n"), std::string::npos)
      << printed;
}

TEST(CohereModel, RowFifteenLoadsTheFoldersThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "cohere-registry-cache";
  for (const char* folder : {"published", "quantized"}) {
    const STTModelPointer model =
        STT::loadModel((kModelData / folder).string(), std::nullopt, std::nullopt, cache);
    ASSERT_TRUE(std::dynamic_pointer_cast<CohereTranscribeModel>(model)) << folder;
  }
  const STTModelPointer model =
      STT::loadModel((kModelData / "module").string(), std::string("cohere"), std::nullopt, cache);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->generate(recording("short"), model->defaultGenerationParameters()).text,
            expectedJSON().at("short").at("text").get<std::string>());
}

}  // namespace
}  // namespace corvane
