#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneTTS/tests/LongCatTestSupport.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;
using Kind = AudioGenerationError::Kind;

// The pieces of the fixture vocabulary.
constexpr int kWord = 3;
constexpr int letter(char c) {
  return 4 + (c - 'a');
}
constexpr int kExtra0 = 47;

TEST(LongCatText, Normalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Hello\tWORLD \n", "hello world"},
      {"say \"hi\"", "say hi"},
      {"it\u2019s \u2018fine\u2019", "it s fine"},
      {"\u201Cquoted\u201D", "\u201Cquoted\u201D"},
      {"\u00C9T\u00C9 \u0130", "\u00E9t\u00E9 i\u0307"},
      {"a\u00A0\u2003b", "a b"},
      {"\u3000", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LongCatModel::normalizeText(in), out) << in;
}

TEST(LongCatText, Tokenisation) {
  auto model = longCatModel("base");
  auto plain = [&](const std::string& s) { return model->tokenizer->encodeWithByteFallback(s); };
  EXPECT_EQ(plain("hi"), (std::vector<int>{kWord, letter('h'), letter('i')}));
  auto joined = [](std::vector<std::vector<int>> parts) {
    std::vector<int> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(model->tokenize("hi <extra_id_0> yo"),
            joined({plain("hi"), {kExtra0}, plain("yo"), {1}}));
  // A tag of the same form outside the vocabulary stays text.
  EXPECT_EQ(model->tokenize("hi <extra_id_7>"), joined({plain("hi <extra_id_7>"), {1}}));
  EXPECT_EQ(model->tokenize("<extra_id_0>a</s>"),
            (std::vector<int>{kExtra0, kWord, letter('a'), 1, 1}));
  EXPECT_EQ(model->tokenize("<pad>"), (std::vector<int>{0, 1}));
  EXPECT_EQ(model->tokenize(""), (std::vector<int>{1}));

  LongCatModel bare(model->config, std::nullopt);
  EXPECT_EQ(longCatFailure([&] { bare.tokenize("a"); }),
            std::make_pair(Kind::modelNotInitialized,
                           std::string("LongCat UMT5 tokenizer is unavailable")));
}

TEST(LongCatText, DurationEstimate) {
  const struct {
    const char* text;
    double maximum, seconds;
  } cases[] = {
      {"abc", 30, 3 * 0.082},
      {"a b\tc\n", 30, 3 * 0.082},
      {"\u4e2d\u6587", 30, 2 * 0.21},
      {"\u4e2d\u6587!", 30, 3 * 0.21},
      {"ab\u4e2d12", 30, 4 * 0.082 + 0.21},
      {"e\u0301", 30, 2 * 0.082},  // a combining mark counts as a letter
      {"abc", 0.1, 0.1},
      {"", 30, 0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(LongCatModel::estimateDuration(c.text, c.maximum), c.seconds, 1e-12) << c.text;
}

TEST(LongCatGeneration, ReferenceShapesAndFrameLimit) {
  auto model = longCatModel("base");
  // trunc(0.15 × 24000 / 8) frames.
  const int limit = 450;
  const Array wave = tensor::testing::test_array({20}, 3);
  for (const Array& shaped : {wave, tensor::reshape(wave, {1, 20}), tensor::reshape(wave, {20, 1}),
                              tensor::reshape(wave, {1, 20, 1}), tensor::reshape(wave, {1, 1, 20})})
    EXPECT_EQ(model->encodeReference(shaped).shape(), (tensor::Shape{1, 3, 8}));
  const std::pair<Array, const char*> refused[] = {
      {Array(1.0f), "LongCat reference audio has invalid rank"},
      {tensor::zeros({1, 1, 4, 1}), "LongCat reference audio has invalid rank"},
      {tensor::zeros({2, 3}), "LongCat reference audio must be mono"},
      {tensor::zeros({2, 3, 1}), "LongCat reference audio must have one mono waveform"},
      {tensor::zeros({1, 2, 3}), "LongCat reference audio must have one mono waveform"},
      {tensor::zeros({0}), "LongCat reference audio is empty"},
      {tensor::zeros({1, 0}), "LongCat reference audio is empty"},
      {tensor::zeros({(limit - 1) * 8 + 1}),
       "LongCat reference audio must be shorter than the maximum synthesis duration"},
  };
  for (const auto& [audio, message] : refused)
    EXPECT_EQ(longCatFailure([&] { model->encodeReference(audio); }),
              std::make_pair(Kind::invalidInput, std::string(message)));
  EXPECT_EQ(model->encodeReference(tensor::zeros({(limit - 1) * 8})).shape(),
            (tensor::Shape{1, limit - 1, 8}));
  // The reference latent with the reference's noise.
  expectMatches(model->encodeReference(longCatExpected("ref.audio"), longCatExpected("ref.noise")),
                longCatExpected("ref.latent"), "reference latent");
}

struct SampleCase {
  const char* model;
  const char* tag;
  const char* text;
  std::optional<std::string> refText;
  bool reference;
  LongCatGuidance guidance;
  float scale;
};

void expectSamplerCases(std::initializer_list<SampleCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto model = longCatModel(c.model);
    const std::string tag = std::string("s.") + c.tag;
    LongCatGenerationOptions options;
    options.steps = 3;
    options.guidance = c.guidance;
    options.guidanceScale = c.scale;
    LongCatNoise noise{longCatExpected(tag + ".noise"), longCatExpected("ref.noise")};
    const auto refAudio =
        c.reference ? std::optional<Array>(longCatExpected("ref.audio")) : std::nullopt;
    const Array latent = model->sampleLatents(c.text, refAudio, c.refText, options, noise);
    expectMatches(latent, longCatExpected(tag + ".latent"), "latent");
  }
}

TEST(LongCatGeneration, SamplerMatchesTheReference) {
  expectSamplerCases({
      {"short", "cfg", "A", std::nullopt, false, LongCatGuidance::cfg, 4.0f},
      {"short", "apg", "A!", std::nullopt, false, LongCatGuidance::apg, 4.0f},
      {"short", "noguide", "a", std::nullopt, false, LongCatGuidance::cfg, 0.0f},
      {"short", "ref", "a", std::nullopt, true, LongCatGuidance::apg, 2.0f},
  });
  // The short voice stops at its limit of 89 frames, the reference's 13 included.
  EXPECT_EQ(longCatExpected("s.noguide.latent").shape(1), 89);
  EXPECT_EQ(longCatExpected("s.ref.latent").shape(1), 89 - 13);
}

TEST(LongCatGeneration, TranscriptRateFactor) {
  expectSamplerCases({
      {"base", "reftext", "a", std::string("He said \u2019yes\u2019"), true, LongCatGuidance::cfg,
       4.0f},
      {"base", "refempty", "a", std::string("  "), true, LongCatGuidance::cfg, 4.0f},
  });
  // 246 frames for one letter; a transcript read faster than the reference gives factor 1, an
  // empty one the cap of 1.5 (369 frames after the 13 of the reference).
  EXPECT_EQ(longCatExpected("s.reftext.latent").shape(1), 246);
  EXPECT_EQ(longCatExpected("s.refempty.latent").shape(1), 369);
}

TEST(LongCatGeneration, WaveformMatchesTheReferenceIncludingQuantizedCheckpoints) {
  for (const std::string name : {"base", "quant", "perlayer"}) {
    SCOPED_TRACE(name);
    auto model = longCatModel(name);
    LongCatGenerationOptions options;
    options.steps = 2;
    // The whole-utterance path never reads the chunk lengths.
    options.overlapSeconds = 5.0;
    const Array audio =
        model->generateNow("a", std::nullopt, std::nullopt, options,
                           LongCatNoise{longCatExpected(name + ".gen.noise"), std::nullopt});
    EXPECT_EQ(audio.ndim(), 1);
    expectMatches(audio, longCatExpected(name + ".gen.audio"), "waveform");
  }
}

TEST(LongCatGeneration, Refusals) {
  auto model = longCatModel("short");
  const std::string guidance =
      "LongCat requires at least two time points and a finite nonnegative guidance scale";
  const struct {
    int steps;
    float scale;
    std::string text;
    std::optional<Array> noise;
    std::string message;  // empty: accepted
  } cases[] = {
      {1, 4.0f, "a", std::nullopt, guidance},
      {2, -0.1f, "a", std::nullopt, guidance},
      {2, std::numeric_limits<float>::infinity(), "a", std::nullopt, guidance},
      {2, std::numeric_limits<float>::quiet_NaN(), "a", std::nullopt, guidance},
      {2, 1.0f, " \n\t", std::nullopt, "LongCat synthesis text is empty"},
      {2, 1.0f, "a", tensor::zeros({1, 88, 8}), "LongCat initial noise has the wrong shape"},
      {2, -0.0f, "a", tensor::zeros({1, 89, 8}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LongCatGenerationOptions options;
    options.steps = c.steps;
    options.guidanceScale = c.scale;
    try {
      const Array latent = model->sampleLatents(c.text, std::nullopt, std::nullopt, options,
                                                LongCatNoise{c.noise, {}});
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(latent.shape(), (tensor::Shape{1, 89, 8}));
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidInput);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A text longer than the encoder's bound is refused before the encoder runs.
  std::string longText;
  for (int i = 0; i < 1100; ++i) longText += "a ";
  EXPECT_EQ(longCatFailure([&] { model->sampleLatents(longText, std::nullopt, std::nullopt, {}); }),
            std::make_pair(
                Kind::invalidInput,
                std::string("LongCat text has 2201 UMT5 tokens, more than the limit of 2048")));
  auto longHop = longCatModel("longhop");
  EXPECT_EQ(longCatFailure([&] { longHop->sampleLatents("a", std::nullopt, std::nullopt, {}); }),
            std::make_pair(Kind::invalidInput,
                           std::string("LongCat text is too short for one audio frame")));
}

TEST(LongCatGeneration, ChunkedDecodingMatchesTheReference) {
  auto model = longCatModel("base");
  const Array latent = longCatExpected("chunks.latent");
  for (const auto& [tag, chunk, overlap] :
       {std::tuple{"a", 0.003, 0.001}, std::tuple{"b", 0.002, 0.0015},
        std::tuple{"c", 0.01, 0.0}}) {
    SCOPED_TRACE(tag);
    LongCatGenerationOptions options;
    options.chunkSeconds = chunk;
    options.overlapSeconds = overlap;
    std::vector<Array> parts;
    model->decodeChunks(latent, options, [&](const Array& a) { parts.push_back(a); });
    std::vector<int> sizes;
    for (const auto& p : parts) sizes.push_back(static_cast<int>(p.size()));
    EXPECT_EQ(sizes, longCatExpected(std::string("chunks.") + tag + ".sizes").to_vector<int>());
    expectMatches(tensor::concatenate(parts, 0), longCatExpected(std::string("chunks.") + tag),
                  "joined");
  }
  // One chunk longer than the latent decodes it whole.
  LongCatGenerationOptions whole;
  whole.chunkSeconds = 1.0;
  whole.overlapSeconds = 0.25;
  std::vector<Array> one;
  model->decodeChunks(latent, whole, [&](const Array& a) { one.push_back(a); });
  ASSERT_EQ(one.size(), 1u);
  expectMatches(one[0], longCatExpected("chunks.whole"), "single chunk");
}

TEST(LongCatGeneration, ChunksWithWideOverlapsEqualTheWholeDecode) {
  // Overlaps of 20 frames cover the decoder's reach, so every emitted sample (the cross-faded
  // ones included) equals the whole decode's: the cuts sit exactly on the chunk's frames.
  auto model = longCatModel("base");
  const Array latent = tensor::testing::test_array({1, 89, 8}, 5);
  LongCatGenerationOptions options;
  options.chunkSeconds = 0.02;
  options.overlapSeconds = 0.0067;
  std::vector<Array> parts;
  model->decodeChunks(latent, options, [&](const Array& a) { parts.push_back(a); });
  EXPECT_EQ(parts.size(), 2u);
  expectMatches(tensor::concatenate(parts, 0), model->decodeLatent(latent), "joined chunks");
}

TEST(LongCatGeneration, ChunkLengthsAlwaysJoinToTheLatent) {
  auto model = longCatModel("base");
  const Array latent = tensor::zeros({1, 10, 8});
  // One frame is 1/3000 s.
  const struct {
    double chunk, overlap;
    std::size_t chunks;
  } cases[] = {
      {0.001, 0.0, 4},       // 3 frames, no overlap
      {0.001, 0.0005, 5},    // 3 frames sharing 1
      {0.0005, 0.0004, 10},  // 1 frame each: an overlap of a whole chunk is cut to none
      {0.002, 0.0019, 5},    // 6 frames: the overlap of 5 leaves a hop of 1
      {1.0, 0.5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    LongCatGenerationOptions options;
    options.chunkSeconds = c.chunk;
    options.overlapSeconds = c.overlap;
    std::int64_t total = 0;
    std::size_t count = 0;
    model->decodeChunks(latent, options, [&](const Array& a) {
      total += a.size();
      ++count;
    });
    EXPECT_EQ(total, 80);
    EXPECT_EQ(count, c.chunks);
  }
  const std::string overlap =
      "LongCat overlap must be nonnegative and shorter than the decoding chunk";
  for (const auto& [chunk, over] :
       {std::pair{0.0, 0.0}, std::pair{-1.0, 0.0}, std::pair{1.0, 1.0}, std::pair{1.0, -0.1},
        std::pair{double(NAN), 0.0}, std::pair{1.0, double(NAN)},
        std::pair{double(INFINITY), 0.0}}) {
    LongCatGenerationOptions options;
    options.chunkSeconds = chunk;
    options.overlapSeconds = over;
    EXPECT_EQ(longCatFailure([&] { model->decodeChunks(latent, options, [](const Array&) {}); }),
              std::make_pair(Kind::invalidInput, overlap));
  }
}

TEST(LongCatStreaming, Options) {
  GenerateParameters p;
  EXPECT_EQ(LongCatModel::standardOptions(p).seed, 1024u);
  p.seed = 7;
  const auto standard = LongCatModel::standardOptions(p);
  EXPECT_EQ(standard.seed, 7u);
  EXPECT_EQ(standard.steps, 16);
  EXPECT_FLOAT_EQ(standard.guidanceScale, 4.0f);
  EXPECT_EQ(standard.guidance, LongCatGuidance::cfg);
  EXPECT_EQ(standard.chunkSeconds, 2.0);
  EXPECT_EQ(standard.overlapSeconds, 0.5);
  EXPECT_EQ(LongCatModel::streamingOptions(p, 1.0).overlapSeconds, 0.25);
  EXPECT_EQ(LongCatModel::streamingOptions(p, 1.0).chunkSeconds, 1.0);
  EXPECT_EQ(LongCatModel::streamingOptions(p, 4.0).overlapSeconds, 0.5);
  EXPECT_EQ(LongCatModel::streamingOptions(p, -2.0).overlapSeconds, 0.0);
  EXPECT_EQ(LongCatModel::streamingOptions(p, NAN).overlapSeconds, 0.0);
  EXPECT_EQ(rawValue(LongCatGuidance::apg), "apg");
  EXPECT_EQ(longCatGuidance("cfg"), LongCatGuidance::cfg);
  EXPECT_EQ(longCatGuidance("CFG"), std::nullopt);
  auto model = longCatModel("base");
  EXPECT_EQ(model->sampleRate(), 24000);
  EXPECT_EQ(model->defaultGenerationParameters().seed, 1024u);
  EXPECT_EQ(model->defaultGenerationParameters().temperature, 0.0f);
}

struct Drained {
  std::vector<Array> audio;
  int infos = 0;
  bool infoLast = false;
  std::int64_t reportedSamples = 0;
  std::string error;
};

Drained drain(AudioGenerationStream stream, int stopAfter = -1) {
  Drained d;
  try {
    while (auto event = stream.next().get()) {
      d.infoLast = false;
      if (const Array* a = event->audioSamples()) d.audio.push_back(*a);
      if (const auto* info = event->generationInfo()) {
        ++d.infos;
        d.infoLast = true;
        d.reportedSamples = info->generationTokenCount;
      }
      if (static_cast<int>(d.audio.size()) == stopAfter) stream.cancel();
    }
  } catch (const std::exception& e) {
    d.error = e.what();
  }
  return d;
}

TEST(LongCatStreaming, ChunksJoinToTheLatentAndInfoComesLast) {
  auto model = longCatModel("short");
  GenerateParameters p = model->defaultGenerationParameters();
  // 89 frames in chunks of 0.01 s (30 frames) with 0.0025 s (7 frame) overlaps: starts 0, 23,
  // 46 and 69.
  const Drained d = drain(
      model->generateStream("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 0.01));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.audio.size(), 4u);
  std::int64_t total = 0;
  for (const auto& a : d.audio) total += a.size();
  EXPECT_EQ(total, 89 * 8);
  EXPECT_EQ(d.infos, 1);
  EXPECT_TRUE(d.infoLast);
  EXPECT_EQ(d.reportedSamples, total);
  // Checked when decoding starts, after the sampling.
  LongCatGenerationOptions none = LongCatModel::streamingOptions(p, 0.0);
  none.steps = 2;
  const Drained bad = drain(model->generateStream("a", std::nullopt, std::nullopt, none));
  EXPECT_TRUE(bad.audio.empty());
  EXPECT_EQ(
      bad.error,
      "Invalid input: LongCat overlap must be nonnegative and shorter than the decoding chunk");
}

TEST(LongCatStreaming, ReleasedAndCancelled) {
  auto model = longCatModel("short");
  const auto p = model->defaultGenerationParameters();
  // Outlives the test: a finished task may still name its executor.
  static kestro::VirtualScheduler executor;
  auto temporary = std::make_shared<LongCatModel>(model->config, model->tokenizer);
  temporary->streamExecutor = &executor;
  AudioGenerationStream orphan =
      temporary->generateStream("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
  temporary.reset();
  executor.runUntilIdle();
  EXPECT_EQ(drain(std::move(orphan)).error, "Model not initialized: LongCat model was released");

  model->streamExecutor = &executor;
  AudioGenerationStream cancelled =
      model->generateStream("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
  cancelled.cancel();
  executor.runUntilIdle();
  const Drained c = drain(std::move(cancelled));
  model->streamExecutor = nullptr;
  EXPECT_TRUE(c.audio.empty());
  EXPECT_EQ(c.infos, 0);

  // Inside a task: a cancellation stops the sampler at its next step and the decoder at its
  // next chunk.
  auto context = std::make_shared<kestro::TaskContext>();
  kestro::CurrentTaskScope scope(context);
  LongCatGenerationOptions options;
  options.chunkSeconds = 0.001;
  options.overlapSeconds = 0.0;
  int emitted = 0;
  EXPECT_THROW(model->decodeChunks(tensor::zeros({1, 12, 8}), options,
                                   [&](const Array&) {
                                     if (++emitted == 2) context->cancel();
                                   }),
               kestro::CancellationError);
  EXPECT_EQ(emitted, 2);
  EXPECT_THROW(model->sampleLatents("a", std::nullopt, std::nullopt, options),
               kestro::CancellationError);
}

}  // namespace
}  // namespace corvane
