#include <gtest/gtest.h>

#include <string>

#include "CorvaneCore/tests/LMTestSupport.h"
#include "CorvaneTTS/TADA/TADAAligner.h"
#include "CorvaneTTS/TADA/TADACodec.h"
#include "CorvaneTTS/TADA/TADAConfiguration.h"
#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADAReference.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;

TADAComponentSizes tadaReferenceSizes() {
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
  return s;
}

TADAConfiguration tadaReferenceConfiguration() {
  TADAConfiguration c;
  c.acousticDim = 16;
  c.acousticMean = 0.25f;
  c.acousticStd = 1.5f;
  return c;
}

template <class F>
void tadaReferenceExpectError(F&& body, TADAError::Kind kind, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no error, expected \"" << message << "\"";
  } catch (const TADAError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.what(), message);
  }
}

struct TADAReferenceParts {
  TADACodecEncoder encoder{tadaReferenceSizes()};
  TADACodecDecoder decoder{tadaReferenceSizes()};
  TADAAligner aligner{tadaReferenceSizes()};
  TADAReferenceParts() {
    testing::randomizeParameters(encoder, 51, 0.2f);
    testing::randomizeParameters(decoder, 52, 0.08f);
    testing::randomizeParameters(aligner, 53, 0.2f);
    for (tensor::nn::Module* m : {static_cast<tensor::nn::Module*>(&encoder),
                                  static_cast<tensor::nn::Module*>(&decoder)}) {
      std::map<std::string, Array> alphas;
      for (const auto& [name, value] : m->parameters())
        if (name.ends_with(".alpha")) alphas.emplace(name, Array(0.6f) + tensor::abs(value));
      m->update(alphas);
    }
  }
};

TEST(TADAReference, DecodeFramesSpreadsFramesOverTheirDurations) {
  TADAReferenceParts parts;
  const TADAConfiguration c = tadaReferenceConfiguration();
  std::vector<Array> frames;
  for (int i = 0; i < 11; ++i) {
    frames.push_back(tensor::random::normal({1, 1, 16}, tensor::float32, 0, 1,
                                            tensor::random::key(100 + i)));
  }
  std::vector<std::int64_t> durations(9, 1);
  durations.insert(durations.end(), {3, 1, 1});
  const Array audio = tadaDecodeFrames(&parts.decoder, c, frames, durations, 9);
  ASSERT_EQ(audio.shape(), tensor::Shape{954});
  // Rows: silence, silence, frame 9, frame 10, silence; markers 0, 0, 1, 1, 0; 1440 samples cut.
  const auto spread = [&](int i) {
    return tensor::reshape(frames[i], {1, 16}) * Array(1.5f) + Array(0.25f);
  };
  const Array latents = tensor::expand_dims(
      tensor::concatenate({tensor::zeros({2, 16}), spread(9), spread(10), tensor::zeros({1, 16})}, 0),
      0);
  const Array whole = tensor::flatten(parts.decoder(latents, Array({0, 0, 1, 1, 0}, {1, 5})));
  ASSERT_EQ(whole.size(), 2394);
  EXPECT_EQ(tensor::testing::max_abs_diff(audio, tensor::slice(whole, {1440}, {2394})), 0.0);

  // A skip at or past the frame count decodes from frame 0: 11 frames, 1 trailing silent row.
  const Array all = tadaDecodeFrames(&parts.decoder, c, frames, durations, 11);
  EXPECT_EQ(all.size(), 480 * (9 + 3 + 1 + 1) - 6 - 480);

  tadaReferenceExpectError([&] { tadaDecodeFrames(&parts.decoder, c, {}, {1}, 0); },
                           TADAError::Kind::missingComponent, "No acoustic frames generated");
  tadaReferenceExpectError([&] { tadaDecodeFrames(nullptr, c, frames, durations, 0); },
                           TADAError::Kind::missingComponent, "No acoustic frames generated");
  EXPECT_THROW(tadaDecodeFrames(&parts.decoder, c, frames, {1, 1}, 0), std::invalid_argument);
  std::vector<std::int64_t> wild = durations;
  wild[4] = std::int64_t{1} << 40;
  EXPECT_THROW(tadaDecodeFrames(&parts.decoder, c, frames, wild, 0), std::invalid_argument);
}

TEST(TADAReference, EncodingChecksItsInputs) {
  TADAReferenceParts parts;
  const TADAConfiguration c = tadaReferenceConfiguration();
  const auto encode = [&](const Array& audio, std::vector<std::int64_t> tokens) {
    return tadaEncodeReferenceTokens(parts.encoder, parts.aligner, c, audio, "x", std::move(tokens),
                                     24000, false, std::nullopt);
  };
  const Array ok = tensor::random::normal({1, 599}, tensor::float32, 0, 0.3f, tensor::random::key(7));
  struct Refusal {
    Array audio;
    std::vector<std::int64_t> tokens;
    const char* message;
  };
  const Refusal refusals[] = {
      {tensor::zeros({0}), {}, "Reference transcript must contain text"},
      {tensor::zeros({0}), {5}, "Reference audio must be a nonempty mono waveform"},
      {tensor::zeros({2, 800}), {5}, "Reference audio must be a nonempty mono waveform"},
      {tensor::zeros({800, 1}), {5}, "Reference audio must be a nonempty mono waveform"},
      {tensor::zeros({598}), {5}, "Reference audio is too short for alignment"},
      {ok, {5, 6}, "Reference audio is too short for its transcript"},
      {ok, {128256}, "Reference token is out of range"},
      {ok, {-1}, "Reference token is out of range"},
  };
  for (const Refusal& r : refusals) {
    tadaReferenceExpectError([&] { encode(r.audio, r.tokens); }, TADAError::Kind::invalidInput,
                             r.message);
  }
  // 599 samples at 24 kHz become 400 at 16 kHz: one aligner frame, enough for one token.
  const TADAReference one = encode(ok, {128000});
  EXPECT_EQ(one.positions, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(one.features.shape(), (tensor::Shape{1, 1, 16}));
}

TEST(TADAReference, FeaturesAreTheNormalisedLatentsAtTheTokenFrames) {
  TADAReferenceParts parts;
  const TADAConfiguration c = tadaReferenceConfiguration();
  const Array audio = tensor::random::normal({24000}, tensor::float32, 0, 0.3f,
                                             tensor::random::key(8));
  const std::vector<std::int64_t> tokens = {9906, 1917, 9906, 13};
  const auto encode = [&](bool sample, std::optional<std::uint64_t> seed) {
    return tadaEncodeReferenceTokens(parts.encoder, parts.aligner, c, audio, "hello", tokens,
                                     24000, sample, seed);
  };
  const TADAReference plain = encode(false, std::nullopt);
  ASSERT_EQ(plain.positions.size(), 4u);
  for (std::size_t i = 1; i < plain.positions.size(); ++i)
    EXPECT_GT(plain.positions[i], plain.positions[i - 1]);
  EXPECT_EQ(plain.text, "hello");
  EXPECT_EQ(plain.tokens, tokens);

  // The latents of the marked encoding at the token frames, normalised.
  std::vector<std::int32_t> marks(50, 0);
  std::vector<int> frames;
  for (std::int64_t p : plain.positions) {
    marks[p - 1] = 1;
    frames.push_back(static_cast<int>(p - 1));
  }
  const Array latents = parts.encoder(audio, Array(marks, {1, 50}));
  const Array want = (tensor::take(latents, Array(frames), 1) - Array(0.25f)) / Array(1.5f);
  EXPECT_LE(tensor::testing::max_abs_diff(plain.features, want), 1e-6);

  EXPECT_EQ(tensor::testing::max_abs_diff(encode(false, std::nullopt).features, plain.features), 0.0);
  const TADAReference seeded = encode(true, 7);
  EXPECT_EQ(tensor::testing::max_abs_diff(encode(true, 7).features, seeded.features), 0.0);
  EXPECT_GT(tensor::testing::max_abs_diff(seeded.features, plain.features), 0.01);
  EXPECT_GT(tensor::testing::max_abs_diff(encode(true, std::nullopt).features,
                                          encode(true, std::nullopt).features),
            0.01);
}

TEST(TADAReference, PromptLayoutOfTheExample) {
  // P = 8 prefix ids, a reference of R = 3 tokens at frames 2, 4 and 7, one transition step.
  const std::vector<std::int64_t> prefix = {128000, 128006, 9125, 128007, 128009, 128006, 78191, 128007};
  TADAConfiguration c = tadaReferenceConfiguration();
  const Array features = tensor::random::normal({1, 3, 16}, tensor::float32, 0, 1,
                                                tensor::random::key(9));
  const TADAReference reference{"a b c", {64, 65, 66}, {2, 4, 7}, features};
  TADAGenerationOptions options;
  options.transitionSteps = 1;
  const TADAPrompt prompt = tadaLayOutPrompt(prefix, reference, {1001, 1002}, options, c);
  EXPECT_EQ(prompt.ids, (std::vector<std::int64_t>{128000, 128006, 9125, 128007, 128009, 128006,
                                                    78191, 128007, 128004, 65, 66, 1001, 1002,
                                                    128009, 128009, 128009, 128009, 128009}));
  EXPECT_EQ(prompt.featureCount, 9);
  EXPECT_EQ(prompt.skip, 9);
  EXPECT_EQ(prompt.before, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(prompt.after, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(prompt.masks, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 1, 1, 1}));
  ASSERT_TRUE(prompt.features);
  ASSERT_EQ(prompt.features->shape(), (tensor::Shape{1, 9, 16}));
  EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(*prompt.features, {0, 0, 0}, {1, 7, 16})))
                .item<float>(),
            0.0f);
  EXPECT_EQ(tensor::testing::max_abs_diff(tensor::slice(*prompt.features, {0, 7, 0}, {1, 9, 16}),
                                          tensor::slice(features, {0, 0, 0}, {1, 2, 16})),
            0.0);

  // No transition (0, or at least A = 10): L = A, and skip stays P + R - 2.
  for (int steps : {0, 10, 50}) {
    options.transitionSteps = steps;
    const TADAPrompt p = tadaLayOutPrompt(prefix, reference, {1001}, options, c);
    EXPECT_EQ(p.featureCount, 10) << steps;
    EXPECT_EQ(p.skip, 9) << steps;
    EXPECT_EQ(p.ids[8], 128004);
    EXPECT_EQ(p.ids[9], 128004);
    EXPECT_EQ(p.ids[10], 66);
  }
  // Gaps larger than K - 1 are clamped, a position below its predecessor gives 0.
  c.numTimeClasses = 4;
  const TADAReference wide{"x", {64, 65, 66}, {9, 3, 5}, features};
  options.transitionSteps = 0;
  const TADAPrompt clamped = tadaLayOutPrompt(prefix, wide, {1001}, options, c);
  EXPECT_EQ(clamped.after, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 3, 0, 2}));
}

TEST(TADAReference, CallersReferencesAreChecked) {
  const TADAConfiguration c = tadaReferenceConfiguration();
  const Array three = tensor::zeros({1, 3, 16});
  struct Case {
    TADAReference reference;
    const char* field;
  };
  const Case cases[] = {
      {{"t", {1, 2, 3}, {1, 2}, three}, "positions"},
      {{"t", {1, 2, 3}, {0, 2, 3}, three}, "positions"},
      {{"t", {1, 2, 3}, {1, 2, -4}, three}, "positions"},
      {{"t", {1, 2, 128256}, {1, 2, 3}, three}, "tokens"},
      {{"t", {1, -2, 3}, {1, 2, 3}, three}, "tokens"},
      {{"t", {1, 2, 3}, {1, 2, 3}, tensor::zeros({3, 16})}, "features"},
      {{"t", {1, 2, 3}, {1, 2, 3}, tensor::zeros({1, 3, 8})}, "features"},
      {{"t", {1, 2}, {1, 2}, three}, "features"},
  };
  for (const Case& k : cases) {
    tadaReferenceExpectError([&] { tadaCheckReference(k.reference, c); },
                             TADAError::Kind::invalidInput,
                             std::string("Invalid TADA reference: ") + k.field);
  }
  EXPECT_NO_THROW(tadaCheckReference({"t", {1, 2, 3}, {1, 1, 3}, three}, c));
}

}  // namespace
}  // namespace corvane
