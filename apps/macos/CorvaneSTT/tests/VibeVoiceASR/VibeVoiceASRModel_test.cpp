// The VibeVoice-ASR recogniser through its real loader against the plain-torch reference of
// tests/data/vibevoice_asr_fixtures.py: prepared audio, both encoders (plain and in windows) on a
// 0.5 s recording, speech features, prompt ids, merged embeddings, logits and greedy ids, the
// repetition penalty, the 4-bit decoder, the offline stream, the streaming checkpoint chunk by
// chunk, the loader's errors and sanitize.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRModel.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

// Written into the build tree once, again when the script is newer.
const fs::path& vibeVoiceFixtures() {
  static const fs::path dir = [] {
    const std::string script = std::string(KESTRO_TEST_DATA_DIR) + "/vibevoice_asr_fixtures.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "vibevoice_asr_fixtures";
    const fs::path marker = out / "vibevoice" / "expected.safetensors";
    kestro::testing::publishFolder(
        out,
        [&] {
          std::error_code ec;
          return fs::exists(marker, ec) &&
                 fs::last_write_time(marker, ec) >= fs::last_write_time(script);
        },
        [&](const fs::path& tmp) {
          fs::create_directories(tmp);
          const std::string cmd =
              std::string(KESTRO_PYTHON) + " " + script + " " + tmp.string() + " vibevoice 2>&1";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
        });
    return out / "vibevoice";
  }();
  return dir;
}

const json& vibeVoiceExpected() {
  static const json j = [] {
    std::ifstream in(vibeVoiceFixtures() / "expected.json");
    return json::parse(in);
  }();
  return j;
}

const Array& vibeVoiceArray(const std::string& name) {
  static const auto all =
      tensor::load_safetensors((vibeVoiceFixtures() / "expected.safetensors").string()).arrays;
  return all.at(name);
}

std::shared_ptr<VibeVoiceASRModel> vibeVoiceModel(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<VibeVoiceASRModel>> cache;
  auto& m = cache[folder];
  if (!m) m = VibeVoiceASRModel::fromModelDirectory(vibeVoiceFixtures() / folder, std::nullopt);
  return m;
}

double vibeVoiceRelative(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  const Array fa = tensor::astype(a, Dtype::Float32), fb = tensor::astype(b, Dtype::Float32);
  const double scale = tensor::max(tensor::abs(fb)).item<float>();
  return tensor::max(tensor::abs(fa - fb)).item<float>() / (scale > 0 ? scale : 1.0);
}

std::vector<STTGeneration> vibeVoiceDrain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

STTGenerateParameters vibeVoiceParameters(int64_t maxTokens) {
  STTGenerateParameters p = vibeVoiceModel("converted")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

std::vector<int> vibeVoiceInts(const json& j) {
  return j.get<std::vector<int>>();
}

TEST(VibeVoiceASRModel, EncodersMatchTheReferencePlainAndInWindows) {
  const auto m = vibeVoiceModel("raw");
  const Array prepared = m->prepareAudio(vibeVoiceArray("long_audio"));
  EXPECT_LT(vibeVoiceRelative(prepared, tensor::expand_dims(vibeVoiceArray("long_prepared"), 0)),
            1e-5);
  // 0.5 s cut in windows of 3,200 samples (400 frames): three whole ones and a partial fourth,
  // each with 24 frames of left context; the receptive field is 186 samples.
  ASSERT_EQ(prepared.shape(1), 12000);
  EXPECT_EQ(m->acousticTokenizer->encoder->receptiveField, 186);
  struct Case {
    VibeVoiceEncoder* encoder;
    const char* expected;
  };
  for (const Case& c : {Case{m->acousticTokenizer->encoder.get(), "long_acoustic"},
                        Case{m->semanticTokenizer->encoder.get(), "long_semantic"}}) {
    const Array want = tensor::expand_dims(vibeVoiceArray(c.expected), 0);
    EXPECT_LT(vibeVoiceRelative((*c.encoder)(prepared), want), 1e-4) << c.expected;
    EXPECT_LT(vibeVoiceRelative(c.encoder->encodeChunked(prepared, 3200), want), 1e-4)
        << c.expected;
    // A window of the whole length is the plain forward; one sample more takes two windows,
    // the second with all the left context it needs.
    EXPECT_LT(vibeVoiceRelative(
                  c.encoder->encodeChunked(tensor::slice(prepared, {0, 0}, {1, 3200}), 3200),
                  tensor::slice(want, {0, 0, 0}, {1, 400, want.shape(2)})),
              1e-4);
    const Array head = tensor::slice(prepared, {0, 0}, {1, 3201});
    const Array chunked = c.encoder->encodeChunked(head, 3200);
    EXPECT_EQ(chunked.shape(1), 401);
    EXPECT_LT(vibeVoiceRelative(chunked, (*c.encoder)(head)), 1e-4);
    EXPECT_EQ(c.encoder->hopLength, 8);
  }
  // One frame per started hop.
  for (const auto& [samples, frames] :
       std::vector<std::pair<int, int>>{{1, 1}, {8, 1}, {9, 2}, {17, 3}})
    EXPECT_EQ(m->encodeSpeech(tensor::ones({samples})).shape(1), frames) << samples;
}

TEST(VibeVoiceASRModel, OfflinePathMatchesTheReference) {
  const json& e = vibeVoiceExpected();
  for (const char* folder : {"raw", "converted"}) {
    SCOPED_TRACE(folder);
    const auto m = vibeVoiceModel(folder);
    EXPECT_EQ(m->speechPadId, 151648);
    EXPECT_EQ(m->speechStartId, 151646);
    EXPECT_FALSE(m->textChunkEndId);
    EXPECT_FALSE(m->isStreamingModel());
    const Array audio = vibeVoiceArray("short_audio");
    const Array x = m->prepareAudio(audio);
    EXPECT_LT(vibeVoiceRelative(x, tensor::expand_dims(vibeVoiceArray("short_prepared"), 0)), 1e-5);
    const Array features = m->encodeSpeech(x);
    EXPECT_LT(vibeVoiceRelative(features, tensor::expand_dims(vibeVoiceArray("short_features"), 0)),
              1e-4);
    const Array ids = m->buildPromptTokens(features.shape(1), std::nullopt, 2400.0 / 24000.0);
    EXPECT_EQ(ids.to_vector<int32_t>(), e["prompt_ids"].get<std::vector<int32_t>>());
    const Array embeddings = m->buildInputEmbeddings(ids, features);
    EXPECT_LT(
        vibeVoiceRelative(embeddings, tensor::expand_dims(vibeVoiceArray("short_embeddings"), 0)),
        1e-4);
    KVCacheList caches;
    for (int i = 0; i < 2; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
    const Array logits =
        m->lastPositionLogits(m->languageModel->model->forwardEmbeddings(embeddings, &caches));
    const int V = logits.shape(2);
    EXPECT_EQ(V, 152064);
    const Array last = tensor::reshape(logits, {V});
    EXPECT_LT(vibeVoiceRelative(last, vibeVoiceArray("short_first_logits")), 1e-4);

    const STTOutput o = m->generate(audio, vibeVoiceParameters(e["max_tokens"].get<int64_t>()));
    EXPECT_EQ(o.promptTokens, static_cast<int64_t>(e["prompt_ids"].size()));
    EXPECT_EQ(o.generationTokens, static_cast<int64_t>(e["tokens"].size()));
    EXPECT_EQ(o.totalTokens, o.promptTokens + o.generationTokens);
    ASSERT_TRUE(o.segments);
    EXPECT_TRUE(o.segments->empty());
    std::vector<int> tokens;
    KVCacheList fresh;
    for (int i = 0; i < 2; ++i) fresh.push_back(std::make_shared<KVCacheSimple>());
    const std::vector<int32_t> prompt = ids.to_vector<int32_t>();
    tokens = m->generateTokens(
        embeddings, fresh, vibeVoiceParameters(e["max_tokens"].get<int64_t>()), {151643, 151645}, 7,
        std::vector<int>(prompt.begin(), prompt.end()), {}, 0.0f);
    EXPECT_EQ(tokens, vibeVoiceInts(e["tokens"])) << "prefill in pieces of 7";
    EXPECT_EQ(o.text, kestro::trimmingWhitespaceAndNewlines(
                          m->tokenizer->decode(tokens, kestro::SpecialTokens::skip)));
  }
}

TEST(VibeVoiceASRModel, PenaltyAndQuantizedDecoderMatchTheReference) {
  const json& e = vibeVoiceExpected();
  const auto m = vibeVoiceModel("converted");
  const Array x = m->prepareAudio(vibeVoiceArray("short_audio"));
  const Array features = m->encodeSpeech(x);
  const Array ids = m->buildPromptTokens(features.shape(1), std::nullopt, 0.1);
  const std::vector<int32_t> prompt = ids.to_vector<int32_t>();
  const auto caches = [] {
    KVCacheList c;
    for (int i = 0; i < 2; ++i) c.push_back(std::make_shared<KVCacheSimple>());
    return c;
  };
  // The penalty lowers each recent id once, over the prompt and the answer so far.
  STTGenerateParameters p = vibeVoiceParameters(e["max_tokens"].get<int64_t>());
  p.repetitionPenalty = e["penalty"].get<float>();
  p.repetitionContextSize = e["penalty_context"].get<int64_t>();
  KVCacheList c1 = caches();
  EXPECT_EQ(m->generateTokens(m->buildInputEmbeddings(ids, features), c1, p, {151643, 151645}, 2048,
                              std::vector<int>(prompt.begin(), prompt.end()), {}, 0.0f),
            vibeVoiceInts(e["penalised_tokens"]));
  EXPECT_NE(vibeVoiceInts(e["penalised_tokens"]), vibeVoiceInts(e["tokens"]));

  // The 4-bit folder runs on its dequantized weights.
  const auto q = vibeVoiceModel("q4");
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(
      q->languageModel->model->layers[0].self_attn->q_proj.get()));
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(
      q->languageModel->model->layers[0].mlp->down_proj.get()));
  KVCacheList c2 = caches();
  const Array embeddings = q->buildInputEmbeddings(ids, q->encodeSpeech(x));
  const Array first =
      q->lastPositionLogits(q->languageModel->model->forwardEmbeddings(embeddings, &c2));
  EXPECT_LT(vibeVoiceRelative(tensor::reshape(first, {first.shape(2)}),
                              vibeVoiceArray("short_quantized_first_logits")),
            1e-4);
  const STTOutput o = q->generate(vibeVoiceArray("short_audio"),
                                  vibeVoiceParameters(e["max_tokens"].get<int64_t>()));
  const std::vector<int> tokens = vibeVoiceInts(e["quantized_tokens"]);
  EXPECT_EQ(o.text, kestro::trimmingWhitespaceAndNewlines(
                        q->tokenizer->decode(tokens, kestro::SpecialTokens::skip)));
  EXPECT_EQ(o.generationTokens, static_cast<int64_t>(tokens.size()));
}

TEST(VibeVoiceASRModel, OfflineStreamPiecesAreTheTextIncrements) {
  const auto m = vibeVoiceModel("converted");
  const auto events =
      vibeVoiceDrain(m->generateStream(vibeVoiceArray("short_audio"), vibeVoiceParameters(6)));
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().kind(), STTGeneration::Kind::result);
  std::string joined;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].kind(), STTGeneration::Kind::token);
    EXPECT_FALSE(events[i].tokenText()->empty());
    joined += *events[i].tokenText();
  }
  const std::vector<int> tokens = vibeVoiceInts(vibeVoiceExpected()["tokens"]);
  EXPECT_EQ(joined, m->tokenizer->decode(tokens, kestro::SpecialTokens::skip));
  EXPECT_EQ(events.back().output()->text, kestro::trimmingWhitespaceAndNewlines(joined));
  // Verbose writes the same pieces to standard output, then one line break.
  STTGenerateParameters verbose = vibeVoiceParameters(6);
  verbose.verbose = true;
  ::testing::internal::CaptureStdout();
  m->generate(vibeVoiceArray("short_audio"), verbose);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), joined + "\n");
}

TEST(VibeVoiceASRModel, StreamingCheckpointTranscribesChunkByChunk) {
  const json& s = vibeVoiceExpected()["streaming"];
  const auto m = vibeVoiceModel("streaming");
  ASSERT_TRUE(m->isStreamingModel());
  EXPECT_EQ(m->textChunkEndId, 151665);
  EXPECT_EQ(m->config.chunkFrames, 4);  // preprocessor_config.json overrides config.json
  EXPECT_EQ(m->config.lookaheadFrames, 1);
  EXPECT_TRUE(m->config.normalizeAudio);  // a string there leaves the field alone
  EXPECT_EQ(m->streamingChunkSamples(), 32);
  EXPECT_EQ(m->streamingWindowSamples(), 40);
  const Array audio = vibeVoiceArray("stream_audio");
  STTGenerateParameters p = vibeVoiceParameters(6);
  const STTOutput o = m->generate(audio, p);
  const auto& chunks = s["chunks"];
  ASSERT_TRUE(o.segments);
  ASSERT_EQ(o.segments->size(), chunks.size());
  std::string running;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const STTSegment& seg = (*o.segments)[i];
    EXPECT_EQ(std::get<std::string>(seg.at("text")), chunks[i]["text"].get<std::string>()) << i;
    EXPECT_DOUBLE_EQ(std::get<double>(seg.at("start")), chunks[i]["start"].get<double>());
    EXPECT_DOUBLE_EQ(std::get<double>(seg.at("end")), chunks[i]["end"].get<double>());
    running += chunks[i]["text"].get<std::string>();
  }
  EXPECT_EQ(o.text, kestro::trimmingWhitespaceAndNewlines(running));
  EXPECT_EQ(o.promptTokens, s["prompt_tokens"].get<int64_t>());
  EXPECT_EQ(o.generationTokens, s["generation_tokens"].get<int64_t>());

  // The same steps driven by hand: windows of 40 samples every 32, the last zero-padded.
  VibeVoiceStreamingState state = m->makeStreamingState(std::nullopt, {});
  EXPECT_EQ(state.promptTokens, s["prompt_tokens"].get<int64_t>());
  const Array x = m->prepareAudio(audio);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const int a = static_cast<int>(i) * 32, end = std::min(80, a + 40);
    Array window = tensor::slice(x, {0, a}, {1, end});
    window = tensor::pad(window, {{0, 0}, {0, 40 - (end - a)}});
    const Array features = m->encodeSpeech(window);
    EXPECT_EQ(features.shape(1), 5);
    EXPECT_EQ(m->streamingGenerateStep(features, state, p, 0.0f),
              chunks[i]["text"].get<std::string>())
        << i;
  }
  EXPECT_EQ(state.generationTokens, s["generation_tokens"].get<int64_t>());

  // A per-chunk budget replaces min(maxTokens, 256); the steps by hand agree.
  STTGenerateParameters two = vibeVoiceParameters(2);
  VibeVoiceStreamingState budgeted = m->makeStreamingState(std::nullopt, {});
  std::string byHand;
  for (int a = 0; a < 80; a += 32) {
    const int end = std::min(80, a + 40);
    const Array window =
        tensor::pad(tensor::slice(x, {0, a}, {1, end}), {{0, 0}, {0, 40 - (end - a)}});
    byHand += m->streamingGenerateStep(m->encodeSpeech(window), budgeted, two, 0.0f);
  }
  const STTOutput limited = m->generate(audio, vibeVoiceParameters(8192), std::nullopt, {}, 2);
  EXPECT_EQ(limited.generationTokens, budgeted.generationTokens);
  EXPECT_LE(limited.generationTokens, 6);
  EXPECT_EQ(limited.text, kestro::trimmingWhitespaceAndNewlines(byHand));
  // A context and a hot word end the instruction with " and extra info: ", both, a line feed.
  const VibeVoiceStreamingState hinted = m->makeStreamingState(std::string("Acme"), {" Widget "});
  const std::string instruction =
      "You are a helpful assistant that transcribes audio input into text output. Please "
      "transcribe the "
      "following audios streamingly with these keys: speaker, content and extra info: "
      "Acme\nWidget\n";
  EXPECT_EQ(
      hinted.promptTokens,
      static_cast<int64_t>(m->tokenizer->encode(instruction, kestro::AddSpecialTokens::no).size()));
  EXPECT_GT(hinted.promptTokens, state.promptTokens);

  // A streaming model penalises log-probabilities, each chunk from its own history.
  STTGenerateParameters penalised = vibeVoiceParameters(6);
  penalised.repetitionPenalty = vibeVoiceExpected()["stream_penalty"].get<float>();
  const STTOutput po = m->generate(audio, penalised);
  const auto& pchunks = vibeVoiceExpected()["streaming_penalised"]["chunks"];
  ASSERT_TRUE(po.segments);
  ASSERT_EQ(po.segments->size(), pchunks.size());
  for (std::size_t i = 0; i < pchunks.size(); ++i)
    EXPECT_EQ(std::get<std::string>((*po.segments)[i].at("text")),
              pchunks[i]["text"].get<std::string>())
        << i;
  EXPECT_NE(pchunks, chunks);

  // The stream's pieces are the chunk texts.
  const auto events = vibeVoiceDrain(m->generateStream(audio, p));
  ASSERT_EQ(events.size(), chunks.size() + 1);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(*events[i].tokenText(), chunks[i]["text"].get<std::string>());
  EXPECT_EQ(events.back().output()->text, o.text);
}

TEST(VibeVoiceASRModel, AStoppedConsumerCancelsTheTaskWithoutAResult) {
  auto m = VibeVoiceASRModel::fromModelDirectory(vibeVoiceFixtures() / "streaming", std::nullopt);
  std::weak_ptr<VibeVoiceASRModel> watch = m;
  int results = 0;
  {
    auto stream = m->generateStream(tensor::ones({32 * 40}), vibeVoiceParameters(6));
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
  // Inside a cancelled task nothing is sampled, even the prefill is skipped.
  const auto again = vibeVoiceModel("converted");
  auto task = std::make_shared<kestro::TaskContext>();
  task->cancel();
  kestro::CurrentTaskScope scope(task);
  EXPECT_EQ(again->generate(vibeVoiceArray("short_audio"), vibeVoiceParameters(6)).generationTokens,
            0);
}

TEST(VibeVoiceASRModel, RefusedRequestsGiveTheEmptyOutputOrAnInvalidInputStream) {
  const auto m = vibeVoiceModel("converted");
  const Array audio = vibeVoiceArray("short_audio");
  using Edit = std::function<void(STTGenerateParameters&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"negative tokens", [](STTGenerateParameters& p) { p.maxTokens = -1; }},
      {"negative temperature", [](STTGenerateParameters& p) { p.temperature = -0.5f; }},
      {"NaN temperature", [](STTGenerateParameters& p) { p.temperature = std::nanf(""); }},
      {"zero penalty", [](STTGenerateParameters& p) { p.repetitionPenalty = 0; }},
      {"NaN penalty", [](STTGenerateParameters& p) { p.repetitionPenalty = std::nanf(""); }},
      {"bad cache bits", [](STTGenerateParameters& p) { p.kvBits = 7; }},
      {"bad cache group", [](STTGenerateParameters& p) { p.kvBits = 4, p.kvGroupSize = 0; }},
  };
  for (const auto& [name, edit] : cases) {
    STTGenerateParameters p = vibeVoiceParameters(4);
    edit(p);
    EXPECT_EQ(m->generate(audio, p), STTOutput{}) << name;
    try {
      vibeVoiceDrain(m->generateStream(audio, p));
      ADD_FAILURE() << name << " streamed";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput) << name;
    }
  }
  const auto refused = [&](const Array& a, const std::optional<std::string>& context, int step) {
    try {
      m->transcribe(a, vibeVoiceParameters(4), context, {}, std::nullopt, step, 0.0f, {});
    } catch (const STTError& e) {
      return e.kind() == STTError::Kind::invalidInput;
    }
    return false;
  };
  EXPECT_TRUE(refused(tensor::zeros({0}), std::nullopt, 2048)) << "empty audio";
  EXPECT_TRUE(refused(tensor::zeros({2, 2, 2}), std::nullopt, 2048)) << "rank 3";
  EXPECT_TRUE(refused(audio, std::nullopt, 0)) << "prefill step";
  // A marker in the context would add a placeholder and shift every later speech row.
  EXPECT_TRUE(refused(audio, std::string("see <|box_start|> here"), 2048))
      << "placeholder in the context";
  EXPECT_THROW(m->encodeSpeech(tensor::zeros({2, 16})), STTError);
  // The streaming operations need a streaming model.
  EXPECT_THROW(m->makeStreamingState(std::nullopt, {}), STTError);
  VibeVoiceStreamingState state;
  EXPECT_THROW(
      m->streamingGenerateStep(tensor::zeros({1, 1, 32}), state, vibeVoiceParameters(2), 0),
      STTError);
  // No tokenizer.
  VibeVoiceASRModel bare(m->config);
  EXPECT_EQ(bare.generate(audio, vibeVoiceParameters(2)), STTOutput{});
  EXPECT_THROW(bare.resolveSpecialTokenIds(), STTError);
}

TEST(VibeVoiceASRModel, AudioPreparationPromptAndMerge) {
  const auto m = vibeVoiceModel("converted");
  // Stereo is averaged before normalisation; a constant 0.5 comes out at the target level.
  const Array stereo = tensor::concatenate(
      {tensor::full({100, 1}, Array(0.25f)), tensor::full({100, 1}, Array(0.75f))}, 1);
  const float level = m->prepareAudio(stereo).to_vector<float>().at(0);
  EXPECT_NEAR(level, 0.056234132f / (0.5f + 1e-6f) * 0.5f, 1e-6f);
  // A scaled peak above 1 is divided by itself.
  std::vector<float> spike(1000, 0.0f);
  spike[3] = 1.0f;
  const auto peaked = m->prepareAudio(Array(spike, {1000})).to_vector<float>();
  EXPECT_NEAR(peaked[3], 1.0f, 1e-5f);
  VibeVoiceConfig plain = m->config;
  plain.normalizeAudio = false;
  VibeVoiceASRModel raw(plain);
  EXPECT_EQ(raw.prepareAudio(Array(std::vector<float>{0.5f, -2.0f}, {2})).to_vector<float>(),
            (std::vector<float>{0.5f, -2.0f}));

  // 300,000 samples at 24 kHz: 12.50 seconds and 94 placeholders at the default hop.
  const int64_t frames = (300000 + 3199) / 3200;
  EXPECT_EQ(frames, 94);
  const auto ids = m->buildPromptTokens(frames, std::string("  notes \n"), 300000.0 / 24000.0)
                       .to_vector<int32_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 151648), 94);
  const std::string text = m->tokenizer->decode(std::vector<int>(ids.begin(), ids.end()));
  EXPECT_NE(
      text.find("This is 12.50 seconds audio, with extra info: notes\n\nPlease transcribe it with "
                "these keys: "
                "Start time, End time, Speaker ID, Content<|im_end|>\n<|im_start|>assistant\n"),
      std::string::npos)
      << text;
  const auto bare = m->buildPromptTokens(2, std::string("  "), 1.0).to_vector<int32_t>();
  EXPECT_NE(m->tokenizer->decode(std::vector<int>(bare.begin(), bare.end()))
                .find("This is 1.00 seconds audio, please transcribe it with these keys: "),
            std::string::npos);

  // The k-th placeholder takes row k; rows run out at the last one.
  const auto rowsTaken = [&](int placeholders, int rows) {
    std::vector<int32_t> prompt{10};
    prompt.insert(prompt.end(), static_cast<std::size_t>(placeholders), 151648);
    prompt.push_back(11);
    std::vector<float> f;
    for (int r = 0; r < rows; ++r) f.insert(f.end(), 32, static_cast<float>(r + 1));
    const Array e = m->buildInputEmbeddings(Array(prompt, {1, static_cast<int>(prompt.size())}),
                                            Array(f, {1, rows, 32}));
    std::vector<float> taken;
    const auto all = e.to_vector<float>();
    for (int i = 1; i <= placeholders; ++i)
      taken.push_back(all[static_cast<std::size_t>(i) * 32] - 1);
    return taken;
  };
  EXPECT_EQ(rowsTaken(3, 5), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(rowsTaken(5, 3), (std::vector<float>{0, 1, 2, 2, 2}));

  const STTGenerateParameters d = m->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 8192);
  EXPECT_EQ(d.topP, 1.0f);
  EXPECT_EQ(d.chunkDuration, 1200.0f);
  EXPECT_EQ(d.repetitionContextSize, 32);
  EXPECT_EQ(d.task, "transcribe");
  EXPECT_EQ(m->sampleRate(), 24000);
}

TEST(VibeVoiceASRModel, SanitizeTable) {
  const Array w3 = tensor::reshape(tensor::arange(0, 12, Dtype::Float32), {2, 3, 2});
  const auto raw = VibeVoiceASRModel::sanitize({
      {"model.acoustic_tokenizer.encoder.head.conv.conv.weight", w3},
      {"model.acoustic_tokenizer.decoder.head.conv.conv.weight", w3},
      {"model.acoustic_tokenizer.fix_std", tensor::zeros({1})},
      {"model.semantic_tokenizer.encoder.position_ids", tensor::zeros({1})},
      {"model.language_model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({1})},
      {"lm_head.weight", tensor::zeros({2, 2})},
  });
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw.at("acoustic_tokenizer.encoder.head.conv.weight").shape(),
            (tensor::Shape{2, 2, 3}));
  EXPECT_TRUE(raw.count("language_model.lm_head.weight"));
  const auto converted =
      VibeVoiceASRModel::sanitize({{"acoustic_tokenizer.encoder.head.conv.weight", w3}});
  EXPECT_EQ(converted.at("acoustic_tokenizer.encoder.head.conv.weight").shape(),
            (tensor::Shape{2, 3, 2}));
  try {
    VibeVoiceASRModel::sanitize({{"model.language_model.norm.weight", tensor::zeros({2})},
                                 {"language_model.model.norm.weight", tensor::zeros({2})}});
    ADD_FAILURE() << "kept one of two keys";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_NE(e.payload().find("language_model.model.norm.weight"), std::string::npos);
  }
}

fs::path vibeVoiceScratch(const std::string& name, const std::vector<std::string>& links,
                          const std::function<void(json&)>& editConfig = {}) {
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / ("vibevoice_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  json config = json::parse(std::ifstream(vibeVoiceFixtures() / "raw" / "config.json"));
  if (editConfig) editConfig(config);
  std::ofstream(dir / "config.json") << config.dump();
  for (const auto& file : links) fs::create_symlink(vibeVoiceFixtures() / "raw" / file, dir / file);
  return dir;
}

std::string vibeVoiceLoadError(const fs::path& folder,
                               const std::optional<fs::path>& tokenizer = std::nullopt) {
  try {
    VibeVoiceASRModel::fromModelDirectory(folder, tokenizer);
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    return e.payload();
  }
  return "";
}

TEST(VibeVoiceASRModel, LoaderErrorsAndTokenizerSources) {
  EXPECT_EQ(
      vibeVoiceLoadError(vibeVoiceScratch("empty", {"tokenizer.json", "tokenizer_config.json"})),
      "No VibeVoice safetensors found");
  // A tokenizer without the speech markers.
  const fs::path plainTokenizer = fs::path(KESTRO_TEST_BINARY_DIR) / "vibevoice_plain_tokenizer";
  fs::create_directories(plainTokenizer);
  json data = json::parse(std::ifstream(vibeVoiceFixtures() / "raw" / "tokenizer.json"));
  json kept = json::array();
  for (const auto& t : data["added_tokens"])
    if (t["content"] != "<|box_start|>") kept.push_back(t);
  data["added_tokens"] = kept;
  std::ofstream(plainTokenizer / "tokenizer.json") << data.dump();
  fs::copy_file(vibeVoiceFixtures() / "raw" / "tokenizer_config.json",
                plainTokenizer / "tokenizer_config.json", fs::copy_options::overwrite_existing);
  const fs::path folder =
      vibeVoiceScratch("weights", {"model.safetensors", "tokenizer.json", "tokenizer_config.json"});
  EXPECT_EQ(vibeVoiceLoadError(folder, plainTokenizer), "VibeVoice speech tokens are missing");
  // A chunked configuration whose tokenizer lacks the chunk end.
  const fs::path chunked =
      vibeVoiceScratch("chunked", {"model.safetensors", "tokenizer.json", "tokenizer_config.json"},
                       [](json& c) { c["chunk_frames"] = 4, c["lookahead_frames"] = 1; });
  EXPECT_EQ(vibeVoiceLoadError(chunked),
            "VibeVoice streaming tokenizer is missing <|text_chunk_end|>");
  // The given tokenizer folder wins over the model folder's.
  const auto streamingTokenizer =
      VibeVoiceASRModel::fromModelDirectory(folder, vibeVoiceFixtures() / "streaming");
  EXPECT_EQ(streamingTokenizer->textChunkEndId, 151665);
  EXPECT_FALSE(streamingTokenizer->isStreamingModel());

  // Without any tokenizer file the Hub's "Qwen/Qwen2.5-7B" tokenizer is fetched.
  const fs::path bare = vibeVoiceScratch("hub", {"model.safetensors"});
  std::vector<std::string> fetched;
  HubCache hub{fs::path(KESTRO_TEST_BINARY_DIR) / "vibevoice_hub_cache", {}};
  hub.downloadFile = [&](const RepoID& repo, const std::string& file, const std::string& revision,
                         const std::optional<std::string>&) {
    fetched.push_back(repo.text() + "/" + file + "@" + revision);
    return vibeVoiceFixtures() / "raw" / file;
  };
  const auto fromHub = VibeVoiceASRModel::fromModelDirectory(bare, std::nullopt, hub);
  EXPECT_EQ(fetched, (std::vector<std::string>{"Qwen/Qwen2.5-7B/tokenizer.json@main",
                                               "Qwen/Qwen2.5-7B/tokenizer_config.json@main"}));
  EXPECT_EQ(fromHub->speechPadId, 151648);

  // A tied decoder drops the checkpoint's output head instead of refusing it.
  const fs::path tied =
      vibeVoiceScratch("tied", {"model.safetensors", "tokenizer.json", "tokenizer_config.json"},
                       [](json& c) { c["decoder_config"]["tie_word_embeddings"] = true; });
  const auto tiedModel = VibeVoiceASRModel::fromModelDirectory(tied, std::nullopt);
  EXPECT_FALSE(tiedModel->languageModel->lm_head);

  // The registry's rows for both model types reach this loader.
  for (const char* type : {"vibevoice", "vibevoice_asr"}) {
    const auto loaded = STT::loadModel((vibeVoiceFixtures() / "converted").string(),
                                       std::string(type), std::nullopt, hub);
    EXPECT_TRUE(std::dynamic_pointer_cast<VibeVoiceASRModel>(loaded)) << type;
  }
  try {
    VibeVoiceASRModel::fromPretrained("no-slash", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
  }
}

TEST(VibeVoiceASRModel, AFolderWithoutTokenizerFetchesTheHubTokenizer) {
  // Through the Hub client itself, from a loopback Hub: only the two tokenizer files travel.
  kestro::testing::LoopbackServer server;
  testing::FakeHub qwen(server, "Qwen/Qwen2.5-7B");
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"}) {
    std::ifstream in(vibeVoiceFixtures() / "raw" / f, std::ios::binary);
    qwen.addFile(f, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  qwen.publish();
  const fs::path cacheDir = fs::path(KESTRO_TEST_BINARY_DIR) / "vibevoice_hub_client_cache";
  fs::remove_all(cacheDir);
  const fs::path bare = vibeVoiceScratch("hub_client", {"model.safetensors"});
  const auto m = VibeVoiceASRModel::fromModelDirectory(bare, std::nullopt,
                                                       HubCache{cacheDir, {}, server.url()});
  EXPECT_EQ(qwen.count("/Qwen/Qwen2.5-7B/resolve/main/tokenizer.json"), 1);
  EXPECT_EQ(qwen.count("/Qwen/Qwen2.5-7B/resolve/main/tokenizer_config.json"), 1);
  EXPECT_EQ(m->speechEndId, 151647);
  fs::remove_all(cacheDir);
}

}  // namespace
}  // namespace corvane
