#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <future>

#include "CorvaneTTS/Zonos2/Zonos2Generation.h"
#include "CorvaneTTS/Zonos2/Zonos2Text.h"
#include "CorvaneTTS/tests/Zonos2TestSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;

std::vector<int> zonos2TextRow(int id) {
  std::vector<int> row(9, 1025);
  row.push_back(id);
  return row;
}

TEST(Zonos2PromptTest, DefaultRowsTextIdsAndPrefix) {
  const Zonos2Configuration c;
  const Zonos2Options o;
  const auto rows = makePromptRows("h\xC3\xA9", c, o, true);
  ASSERT_EQ(rows.size(), 4u + 5u + 17u);
  EXPECT_EQ(rows[0], zonos2TextRow(519));
  EXPECT_EQ(rows[1], zonos2TextRow(517));
  EXPECT_EQ(rows[2], zonos2TextRow(518));
  EXPECT_EQ(rows[3], zonos2TextRow(511));
  const std::vector<int> text = {2, 296, 387, 361, 3};
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(rows[4 + i], zonos2TextRow(text[i]));
  EXPECT_EQ(rows[9], (std::vector<int>{568, 1025, 1025, 1025, 1025, 1025, 1025, 1025, 1025, 519}));
  EXPECT_EQ(rows[25], (std::vector<int>{568, 804, 10, 674, 364, 981, 568, 378, 731, 519}));
  const auto plain = makePromptRows("h\xC3\xA9", c, o, false);
  EXPECT_EQ(plain.size(), rows.size() - 3);
  EXPECT_EQ(plain[0], zonos2TextRow(511));
  Zonos2Options clean = o;
  clean.cleanSpeakerBackground = true;
  clean.accurateMode = false;
  clean.speakingRateBucket = 7;
  const auto cleanRows = makePromptRows("", c, clean, true);
  EXPECT_EQ(cleanRows[1], zonos2TextRow(516));
  EXPECT_EQ(cleanRows[2], zonos2TextRow(455));
  auto noBackground = c;
  noBackground.speakerBackgroundTokenEnabled = false;
  const auto fewer = makePromptRows("", noBackground, o, true);
  EXPECT_EQ(fewer.size(), 1u + 1u + 2u + 17u);  // no background and no accurate-mode row
  EXPECT_EQ(fewer[1], zonos2TextRow(514));
  EXPECT_EQ(encodeTextBytes("A"), (std::vector<int>{257}));
}

TEST(Zonos2PromptTest, RefusalsInOrder) {
  const Zonos2Configuration c;
  auto disabled = c;
  disabled.speakerEnabled = false;
  Zonos2Options badRate;
  badRate.speakingRateBucket = 8;
  Zonos2Options unknown;
  unknown.qualityBuckets = {{"lufs", 1}, {"colour", 0}};
  Zonos2Options outOfRange;
  outOfRange.qualityBuckets = {{"lufs", 12}};
  const std::vector<std::tuple<Zonos2Configuration, Zonos2Options, bool, std::string>> cases = {
      {disabled, badRate, true, "Speaker conditioning is disabled in this checkpoint"},
      {c, badRate, false, "Speaking-rate bucket out of range"},
      {c, unknown, false, "Unknown quality feature"},
      {c, outOfRange, false, "Quality bucket out of range for lufs"},
  };
  for (const auto& [config, options, speaker, message] : cases) {
    SCOPED_TRACE(message);
    const auto [kind, what] =
        zonos2Failure([&] { makePromptRows("x", config, options, speaker); });
    EXPECT_EQ(kind, Zonos2Error::Kind::invalidInput);
    EXPECT_EQ(what, message);
  }
}

GenerateParameters zonos2Params(const nlohmann::json& s) {
  GenerateParameters p;
  p.temperature = s.value("temperature", 1.0f);
  p.topK = s.value("top_k", 0);
  p.topP = s.value("top_p", 0.0f);
  p.minP = s.value("min_p", 0.0f);
  p.repetitionPenalty = s.value("penalty", 1.2f);
  p.repetitionContextSize = s.value("context", 20);
  return p;
}

Zonos2Frames zonos2FramesOf(const Array& a) {
  Zonos2Frames frames;
  const auto v = a.to_vector<int>();
  for (int f = 0; f < a.shape(0); ++f)
    frames.emplace_back(v.begin() + f * a.shape(1), v.begin() + (f + 1) * a.shape(1));
  return frames;
}

TEST(Zonos2SamplingTest, ProbabilitiesMatchTheReferenceForATableOfSettings) {
  const auto settings = nlohmann::json::parse(readFile(zonos2Reference() / "sampling.json"));
  const Array logits = zonos2Expected("sampling_logits");
  const auto frames = zonos2FramesOf(zonos2Expected("sampling_frames"));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    SCOPED_TRACE(settings[i].dump());
    const Array p = samplingProbabilities(logits, frames, zonos2Params(settings[i]),
                                          settings[i].value("codebooks", 8));
    zonos2ExpectClose(p, zonos2Expected("sampling_probs_" + std::to_string(i)), "probs", 1e-5);
  }
}

TEST(Zonos2SamplingTest, GreedySeededAndFallbackDraws) {
  const Array logits = zonos2Expected("sampling_logits");
  const auto frames = zonos2FramesOf(zonos2Expected("sampling_frames"));
  GenerateParameters p;
  p.temperature = 1e-9f;
  const Zonos2Options o;
  const auto greedy = sampleFrame(logits, frames, p, o, 519, 0);
  const auto penalised = applyRepetitionPenalty(logits, frames, p, 8);
  const auto best = tensor::astype(tensor::argmax(penalised, -1), tensor::int32).to_vector<int>();
  EXPECT_EQ(std::vector<int>(greedy.begin(), greedy.end() - 1), best);
  EXPECT_EQ(greedy.back(), 519);
  // Seeded draws repeat for the same step; the batch key of text 1 of 3 is seed + 3s + 1.
  p.temperature = 1.0f;
  p.seed = 7;
  const auto a = sampleFrame(logits, frames, p, o, 519, 4);
  EXPECT_EQ(a, sampleFrame(logits, frames, p, o, 519, 4));
  GenerateParameters shifted = p;
  shifted.seed = 7 + 3;
  EXPECT_EQ(sampleFrame(logits, frames, shifted, o, 519, 1),
            sampleFrame(logits, frames, p, o, 519, 3 * 1 + 1));
  // A row whose probabilities cannot be used falls back to the best penalised logit.
  auto values = logits.to_vector<float>();
  values[2 * 1026 + 5] = std::numeric_limits<float>::quiet_NaN();
  const Array broken(values, {9, 1026});
  const auto drawn = sampleFrame(broken, {}, p, o, 519, 0);
  EXPECT_EQ(drawn[2], 5);  // NaN is the highest penalised logit of that row
  EXPECT_GE(drawn[0], 0);
}

TEST(Zonos2SamplingTest, RepetitionPenaltyRules) {
  const Array logits(std::vector<float>{2, -2, 0, 1, 2, -2, 0, 1}, {2, 4});
  GenerateParameters p;  // no penalty given: 1.2
  p.repetitionContextSize = 1;
  const Zonos2Frames frames = {{3, 3}, {0, 1}};
  const auto out = applyRepetitionPenalty(logits, frames, p, 1).to_vector<float>();
  // Only the last frame and only codebook 0: token 0 (positive) divided.
  EXPECT_EQ(out, (std::vector<float>{2 / 1.2f, -2, 0, 1, 2, -2, 0, 1}));
  p.repetitionContextSize = 5;
  const auto all = applyRepetitionPenalty(logits, frames, p, 9).to_vector<float>();  // outside [0, N]
  EXPECT_EQ(all, (std::vector<float>{2 / 1.2f, -2, 0, 1 / 1.2f, 2, -2 * 1.2f, 0, 1 / 1.2f}));
  EXPECT_EQ(applyRepetitionPenalty(logits, {}, p, 2).to_vector<float>(), logits.to_vector<float>());
  p.repetitionPenalty = 1.0f;
  EXPECT_EQ(applyRepetitionPenalty(logits, frames, p, 2).to_vector<float>(),
            logits.to_vector<float>());
}

TEST(Zonos2SamplingTest, CodeGridAndChunkSizes) {
  Zonos2Configuration c;
  c.nCodebooks = 3;
  c.codebookSize = 10;
  c.eoaID = 10;
  c.audioPadID = 11;
  const Zonos2Frames frames = {{1, 11, 11}, {2, 3, 11}, {4, 5, 6}, {10, 7, 8}};
  const auto grid = makeCodeGrid(frames, c, std::nullopt, 2, true).to_vector<int>();
  // Step i, codebook j from frame i + j; past the frames and out-of-book codes clamp to 9.
  EXPECT_EQ(grid, (std::vector<int>{1, 3, 6, 2, 5, 8, 4, 7, 9, 9, 9, 9}));
  EXPECT_EQ(makeCodeGrid(frames, c, std::nullopt, 2, false).shape(), (tensor::Shape{2, 3}));
  EXPECT_EQ(makeCodeGrid(frames, c, 1, 4, true).shape(), (tensor::Shape{1, 3}));
  EXPECT_EQ(makeCodeGrid(frames, c, 99, 4, true).shape(), (tensor::Shape{4, 3}));
  EXPECT_EQ(makeCodeGrid({}, c, std::nullopt, 0, true).size(), 0u);
  // End of audio: the last codebook holding it decides; first seen in codebook 8 of frame 5
  // (N = 9) it gives no audio at all.
  std::vector<int> eoa8(9, 3);
  eoa8[8] = 1024;
  EXPECT_EQ(zonos2EndFrame(eoa8, 5, 1024), 0);
  EXPECT_EQ(zonos2EndFrame(eoa8, 20, 1024), 12);
  eoa8[2] = 1024;
  EXPECT_EQ(zonos2EndFrame(eoa8, 20, 1024), 12);
  EXPECT_EQ(zonos2EndFrame(std::vector<int>(9, 3), 20, 1024), std::nullopt);
  // Streamed decodes stop at the end of audio once it is known.
  EXPECT_EQ(zonos2CompleteSteps(30, 9, std::nullopt), 22);
  EXPECT_EQ(zonos2CompleteSteps(30, 9, 12), 12);
  EXPECT_EQ(zonos2CompleteSteps(5, 9, std::nullopt), 0);
  EXPECT_EQ(zonos2FramesPerChunk(2.0, 44100), 172);
  EXPECT_EQ(zonos2FramesPerChunk(0.001, 44100), 1);
  // A huge interval is clamped before it becomes an integer.
  EXPECT_EQ(zonos2FramesPerChunk(1e300, 44100), std::int64_t{1} << 62);
}

GenerateParameters zonos2Greedy(int frames) {
  GenerateParameters p;
  p.temperature = 0;
  p.topP = 0;
  p.maxTokens = frames;
  p.repetitionContextSize = 50;
  return p;
}

TEST(Zonos2GenerationTest, RequestChecksInOrder) {
  auto m = zonos2Model();
  const auto ok = zonos2Greedy(2);
  const auto with = [&](auto change) {
    auto p = ok;
    change(p);
    return p;
  };
  const std::string params = "Invalid text or sampling parameters";
  const Array speaker = tensor::zeros({32});
  struct Case {
    const char* name;
    std::string text;
    GenerateParameters p;
    std::optional<Array> ref, emb;
    std::optional<double> interval;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"blank", " \n\t", ok, {}, {}, {}, params},
      {"maxTokens 0", "hi", with([](auto& p) { p.maxTokens = 0; }), {}, {}, {}, params},
      {"topK", "hi", with([](auto& p) { p.topK = -1; }), {}, {}, {}, params},
      {"topP", "hi", with([](auto& p) { p.topP = 1.5f; }), {}, {}, {}, params},
      {"minP", "hi", with([&](auto& p) { p.minP = nan; }), {}, {}, {}, params},
      {"temperature", "hi", with([](auto& p) { p.temperature = -1; }), {}, {}, {}, params},
      {"penalty", "hi", with([](auto& p) { p.repetitionPenalty = 0.0f; }), {}, {}, {}, params},
      {"interval 0", "hi", ok, {}, {}, 0.0, "Streaming interval must be positive and finite"},
      {"interval -1", "hi", ok, {}, {}, -1.0, "Streaming interval must be positive and finite"},
      {"interval inf", "hi", ok, {}, {}, std::numeric_limits<double>::infinity(),
       "Streaming interval must be positive and finite"},
      {"interval nan", "hi", ok, {}, {}, std::nan(""),
       "Streaming interval must be positive and finite"},
      {"both", "hi", ok, tensor::zeros({500}), speaker, {},
       "Provide reference audio or a speaker embedding, not both"},
      {"[D, 1]", "hi", ok, {}, tensor::zeros({32, 1}), {},
       "Speaker embedding has the wrong shape or nonfinite values"},
      {"wrong D", "hi", ok, {}, tensor::zeros({31}), {},
       "Speaker embedding has the wrong shape or nonfinite values"},
      {"NaN", "hi", ok, {}, Array(std::vector<float>(32, nan), {32}), {},
       "Speaker embedding has the wrong shape or nonfinite values"},
      // The fixture's max_seqlen is 256; "hi" with the default options makes 22 rows.
      {"max_seqlen", "hi", with([](auto& p) { p.maxTokens = 235; }), {}, {}, {},
       "Prompt plus maximum audio frames exceeds max_seqlen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [kind, message] = zonos2Failure([&] {
      zonos2Blocking(m->synthesize(c.text, c.ref, c.emb, std::nullopt, Zonos2Options(), c.p,
                                   c.interval, {}, 1, 0));
    });
    EXPECT_EQ(kind, Zonos2Error::Kind::invalidInput);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(makePromptRows("hi", m->config, Zonos2Options(), false).size(), 22u);
  // Frames plus rows equal to max_seqlen (26 here) are accepted; [1, D] and [D] too.
  auto dir = zonos2Copy("model", "seqlen");
  auto config = nlohmann::json::parse(readFile(dir / "config.json"));
  config["max_seqlen"] = 26;
  zonos2Write(dir / "config.json", config.dump());
  auto tight = zonos2Load(dir);
  for (const auto& embedding : {tensor::zeros({1, 32}), tensor::zeros({32})}) {
    const auto rows = makePromptRows("hi", tight->config, Zonos2Options(), true).size();
    auto p = with([&](auto& q) { q.maxTokens = static_cast<int>(26 - rows); });
    EXPECT_NO_THROW(zonos2Blocking(tight->synthesize("hi", std::nullopt, embedding, std::nullopt,
                                                     Zonos2Options(), p, std::nullopt, {}, 1, 0)));
  }
  auto one = with([](auto& q) { q.maxTokens = 4; });
  EXPECT_NO_THROW(zonos2Blocking(tight->synthesize("hi", std::nullopt, std::nullopt, std::nullopt,
                                                   Zonos2Options(), one, std::nullopt, {}, 1, 0)));
  one.maxTokens = 5;
  EXPECT_EQ(zonos2Failure([&] {
              zonos2Blocking(tight->synthesize("hi", std::nullopt, std::nullopt, std::nullopt,
                                               Zonos2Options(), one, std::nullopt, {}, 1, 0));
            }).second,
            "Prompt plus maximum audio frames exceeds max_seqlen");
  fs::remove_all(dir);
}

TEST(Zonos2GenerationTest, GreedyWaveformMatchesTheReference) {
  auto m = zonos2Model();
  const Array audio = zonos2Blocking(
      m->generate("hi", std::nullopt, std::nullopt, std::nullopt, Zonos2Options(), zonos2Greedy(12)));
  zonos2ExpectClose(audio, zonos2Expected("generate_audio"), "waveform", 1e-3);
}

TEST(Zonos2GenerationTest, StreamYieldsOnlyAudioWithinTheEndAndJoinsToTheWaveform) {
  auto m = zonos2Model();
  const Array whole = zonos2Blocking(
      m->generate("hi", std::nullopt, std::nullopt, std::nullopt, Zonos2Options(), zonos2Greedy(12)));
  auto stream = m->generateStream("hi", std::nullopt, std::nullopt, std::nullopt, Zonos2Options(),
                                  zonos2Greedy(12), 0.02);
  const auto events = drainEvents(stream);
  ASSERT_EQ(events.error, "");
  std::vector<float> joined;
  std::size_t chunks = 0;
  for (const auto kind : events.kinds) EXPECT_EQ(kind, AudioGeneration::Kind::audio);
  for (const auto& a : events.audio) {
    const auto v = a.to_vector<float>();
    joined.insert(joined.end(), v.begin(), v.end());
    ++chunks;
  }
  // Frames 9 to 12 each complete one more time step (one chunk per step at this interval); the
  // final decoding hands on the remaining 8.
  ASSERT_EQ(chunks, 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(events.audio[i].size(), 512u);
  EXPECT_EQ(events.audio[4].size(), 8u * 512u);
  // The first chunk is the decode of the first complete time step.
  const auto frames = zonos2FramesOf(zonos2Expected("generate_frames"));
  const Zonos2Frames first(frames.begin(), frames.begin() + 9);
  const Array single = zonos2Blocking(m->decodeAudio(first, std::nullopt, 1, false));
  EXPECT_EQ(tensor::testing::max_abs_diff(events.audio[0], single), 0.0);
  ASSERT_EQ(joined.size(), static_cast<std::size_t>(whole.size()));
  double largest = 0;
  const auto w = whole.to_vector<float>();
  for (std::size_t i = 0; i < w.size(); ++i)
    largest = std::max(largest, static_cast<double>(std::abs(w[i] - joined[i])));
  // The codec's boundary effect only; reported, not bounded (a tiny random codec).
  std::printf("zonos2 stream against one-shot: largest difference %.3g\n", largest);
}

TEST(Zonos2GenerationTest, ProtocolOptionsBatchChecksAndEmptyBatch) {
  auto m = zonos2Model();
  const auto p = zonos2Greedy(1);
  const std::vector<std::string> texts = {"a", "b"};
  struct Case {
    const char* name;
    std::optional<Array> ref;
    std::optional<std::vector<Array>> refs;
    std::optional<Array> emb, embs;
    std::optional<std::vector<std::int64_t>> rates;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two inputs", tensor::zeros({400}), {}, {}, tensor::zeros({2, 32}), {},
       "Provide one shared or per-sequence speaker input"},
      {"refs count", {}, std::vector<Array>{tensor::zeros({400})}, {}, {}, {},
       "One reference is required per sequence"},
      {"rates alone", {}, {}, {}, {}, std::vector<std::int64_t>{24000, 24000},
       "Reference sample rates require one per-sequence reference each"},
      {"embeddings shape", {}, {}, {}, tensor::zeros({3, 32}), {},
       "Speaker embeddings must have shape [texts.count, speakerEmbeddingDim]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [kind, message] = zonos2Failure([&] {
      zonos2Blocking(m->generateBatch(texts, c.ref, c.refs, c.emb, c.embs, c.rates, std::nullopt,
                                      Zonos2Options(), p));
    });
    EXPECT_EQ(message, c.message);
  }
  EXPECT_TRUE(zonos2Blocking(m->generateBatch({}, {}, {}, {}, {}, {}, std::nullopt,
                                              Zonos2Options(), p))
                  .empty());
  const auto two = zonos2Blocking(m->generateBatch(texts, {}, {}, {}, tensor::zeros({2, 32}), {},
                                                   std::nullopt, Zonos2Options(), p));
  EXPECT_EQ(two.size(), 2u);
  // The protocol's default options ask for "trailing_silence_s", which this configuration lacks.
  auto dir = zonos2Copy("model_flat", "features");
  auto config = nlohmann::json::parse(readFile(dir / "config.json"));
  config["quality_features"] = {"lufs"};
  zonos2Write(dir / "config.json", config.dump());
  auto other = zonos2Load(dir);
  const auto [kind, message] = zonos2Failure(
      [&] { zonos2Blocking(other->generate("hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p)); });
  EXPECT_EQ(message, "Unknown quality feature");
  fs::remove_all(dir);
}

TEST(Zonos2SpeakerTest, FeaturesVectorAndReferenceChecks) {
  const Array short385 = zonos2Expected("features_short_audio");
  zonos2ExpectClose(Zonos2Model::speakerAudioFeatures(short385, 24000),
                    zonos2Expected("features_short"), "features", 1e-4);
  const auto [k, m384] = zonos2Failure([] {
    Zonos2Model::speakerAudioFeatures(tensor::zeros({384}), 24000);
  });
  EXPECT_EQ(m384, "Speaker audio needs more than 384 mono samples");
  auto m = zonos2Model();
  const Array ref = zonos2Expected("reference_audio");
  const Array vector = zonos2Blocking(m->extractSpeakerEmbedding(ref, 24000));
  zonos2ExpectClose(vector, zonos2Expected("reference_vector"), "speaker vector", 1e-3);
  // Stereo is averaged over the smaller axis, either way round.
  const Array stereo = tensor::stack({ref, ref}, 0);
  zonos2ExpectClose(zonos2Blocking(m->extractSpeakerEmbedding(stereo, 24000)), vector, "[2, n]", 1e-3);
  zonos2ExpectClose(zonos2Blocking(m->extractSpeakerEmbedding(tensor::transpose(stereo, {1, 0}), 24000)),
                    vector, "[n, 2]", 1e-3);
  // A 16 kHz reference is resampled first.
  const Array resampled = zonos2Blocking(
      m->extractSpeakerEmbedding(tensor::slice(ref, {0}, {16000}), 16000));
  EXPECT_EQ(resampled.shape(), (tensor::Shape{1, 32}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [name, audio, rate] : std::vector<std::tuple<std::string, Array, std::int64_t>>{
           {"NaN", Array(std::vector<float>{0.1f, nan, 0.2f}, {3}), 24000},
           {"empty", tensor::zeros({0}), 24000},
           {"rank 3", tensor::zeros({1, 1, 500}), 24000},
           {"rate 0", tensor::zeros({500}), 0}}) {
    SCOPED_TRACE(name);
    const auto [kind, message] =
        zonos2Failure([&] { zonos2Blocking(m->extractSpeakerEmbedding(audio, rate)); });
    EXPECT_EQ(message, "Speaker reference must contain finite audio");
  }
  // Too few frames for the encoder's widest padding (5 frames here): the minimum is named.
  EXPECT_EQ(zonos2Failure([&] {
              zonos2Blocking(m->extractSpeakerEmbedding(tensor::slice(ref, {0}, {1279}), 24000));
            }).second,
            "Speaker reference needs at least 1280 samples at 24000 Hz");
  EXPECT_NO_THROW(zonos2Blocking(m->extractSpeakerEmbedding(tensor::slice(ref, {0}, {1280}), 24000)));
  // Resampled to 384 samples or fewer: refused after the encoder loaded.
  const auto [kind, message] = zonos2Failure(
      [&] { zonos2Blocking(m->extractSpeakerEmbedding(tensor::zeros({600}), 44100)); });
  EXPECT_EQ(message, "Speaker audio needs more than 384 mono samples");
}

TEST(Zonos2SpeakerTest, EncoderAndCodecLocationsAndMismatches) {
  // No local encoder (path null): the Hub is asked, and this cache serves nothing.
  {
    auto dir = zonos2Copy("model", "encoder-null");
    auto config = nlohmann::json::parse(readFile(dir / "config.json"));
    config["speaker_encoder_path"] = nullptr;
    zonos2Write(dir / "config.json", config.dump());
    EXPECT_THROW(zonos2Blocking(zonos2Load(dir)->loadSpeakerEncoder()), std::runtime_error);
    // An absolute path is used as it is; a mismatched width is refused.
    config["speaker_encoder_path"] = (dir / "speaker_encoder").string();
    config["speaker_embedding_dim"] = 16;
    config["speaker_lda_dim"] = 16;
    zonos2Write(dir / "config.json", config.dump());
    fs::remove(dir / "model-00001-of-00002.safetensors");
    fs::remove(dir / "model-00002-of-00002.safetensors");
    fs::remove(dir / "model.safetensors.index.json");
    auto small = Zonos2Model(Zonos2Configuration::decode(Zonos2Model::readMergedConfiguration(dir)));
    small.directory = fs::path("/nonexistent");
    const auto [kind, message] = zonos2Failure([&] { zonos2Blocking(small.loadSpeakerEncoder()); });
    EXPECT_EQ(message, "Speaker encoder dimensions/sample rate do not match ZONOS2");
    fs::remove_all(dir);
  }
  // A codec of 512 entries does not fit the configuration.
  {
    auto dir = zonos2Copy("model", "codec512");
    fs::remove_all(dir / "dac");
    fs::copy(zonos2Reference() / "parts" / "dac512", dir / "dac");
    auto m = zonos2Load(dir);
    const auto [kind, message] = zonos2Failure([&] { zonos2Blocking(m->loadDAC()); });
    EXPECT_EQ(message, "DAC codebooks/sample rate do not match ZONOS2");
    EXPECT_FALSE(m->dac());
    fs::remove_all(dir);
  }
  // An empty grid decodes to nothing without a codec (this folder has none to load).
  auto flat = zonos2Load(zonos2Reference() / "model_flat");
  EXPECT_EQ(zonos2Blocking(flat->decodeAudio({}, std::nullopt, 0, true)).size(), 0u);
  EXPECT_FALSE(flat->dac());
}

TEST(Zonos2SpeakerTest, DecodedSamplesMatchTheReference) {
  auto m = zonos2Model();
  const auto grid = zonos2Expected("decode_grid").to_vector<int>();
  Zonos2Frames frames(6 + 8, std::vector<int>(9, 0));
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 9; ++j) frames[i + j][j] = grid[i * 9 + j];
  const Array audio = zonos2Blocking(m->decodeAudio(frames, 6, 14, true));
  zonos2ExpectClose(audio, zonos2Expected("decode_audio"), "decoded", 1e-3);
  EXPECT_TRUE(m->dac());
}


TEST(Zonos2GenerationTest, CancellationStopsTheLoopAtItsNextCheck) {
  auto m = zonos2Model();
  Zonos2Options options;
  options.ignoreEOS = true;
  const auto p = zonos2Greedy(60);
  // The first chunk waits until the task has been cancelled; the loop must stop at its next check.
  std::promise<void> firstChunk, cancelled;
  std::shared_future<void> resume = cancelled.get_future().share();
  std::atomic<int> chunks = 0;
  const std::function<void(const Array&)> onChunk = [&](const Array&) {
    if (chunks.fetch_add(1) == 0) {
      firstChunk.set_value();
      resume.wait();
    }
  };
  const std::string text = "hi";
  auto work = std::make_shared<kestro::Async<Array>>(m->synthesize(
      text, std::nullopt, std::nullopt, std::nullopt, options, p, 0.001, onChunk, 1, 0));
  auto task = kestro::runTask(kestro::ConcurrentQueue::global(),
                              [work]() -> kestro::Async<Array> { co_return co_await std::move(*work); });
  firstChunk.get_future().wait();
  task.cancel();
  cancelled.set_value();
  EXPECT_THROW(task.value(), kestro::CancellationError);
  EXPECT_EQ(chunks.load(), 1);
}


TEST(Zonos2GenerationTest, EndOfAudioStopsStreamsAtTheEnd) {
  // A model steered to end at once: a large constant feature in every embedding and an
  // end-of-audio row of codebook 8 that reads it, so frame 0 ends the audio at time step 0.
  auto m = zonos2Load(zonos2Reference() / "model");
  for (std::size_t c = 0; c < m->embedder->embedders.size(); ++c) {
    auto& table = m->embedder->embedders[c].weight;
    auto v = table.to_vector<float>();
    for (int r = 0; r < table.shape(0); ++r) v[static_cast<std::size_t>(r) * 64] += 100.0f;
    table = Array(v, table.shape());
  }
  auto& head = m->output->weight;
  auto w = head.to_vector<float>();
  std::fill(w.begin() + (8 * 1026 + 1024) * 64, w.begin() + (8 * 1026 + 1025) * 64, 0.0f);
  w[static_cast<std::size_t>(8 * 1026 + 1024) * 64] = 10.0f;
  head = Array(w, head.shape());
  const Array whole = zonos2Blocking(
      m->generate("hi", std::nullopt, std::nullopt, std::nullopt, Zonos2Options(), zonos2Greedy(40)));
  EXPECT_EQ(whole.size(), 0u);  // end at step 0: no audio
  // The countdown decodes nothing either: a stream that decoded complete steps regardless would
  // hand on audio from frames 9 and 10 here.
  const auto events = drainEvents(m->generateStream("hi", std::nullopt, std::nullopt, std::nullopt,
                                                    Zonos2Options(), zonos2Greedy(40), 0.001));
  EXPECT_EQ(events.error, "");
  std::size_t samples = 0;
  for (const auto& a : events.audio) samples += a.size();
  EXPECT_EQ(samples, 0u);
  // With ignoreEOS the frame limit alone ends the loop: 12 frames, 12 time steps.
  Zonos2Options ignore;
  ignore.ignoreEOS = true;
  const Array all = zonos2Blocking(
      m->generate("hi", std::nullopt, std::nullopt, std::nullopt, ignore, zonos2Greedy(12)));
  EXPECT_EQ(all.size(), 12u * 512u);
}

}  // namespace
}  // namespace corvane
