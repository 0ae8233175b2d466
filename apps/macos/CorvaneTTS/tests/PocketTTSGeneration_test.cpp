#include <gtest/gtest.h>

#include "CorvaneTTS/PocketTTS/PocketTTSTextUtils.h"
#include "CorvaneTTS/tests/PocketTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;

GenerateParameters atTemperature(const PocketTTSModel& model, float temperature) {
  GenerateParameters p = model.defaultGenerationParameters();
  p.temperature = temperature;
  return p;
}

TEST(PocketTTSGeneration, MatchesTheReferenceAtTemperatureZero) {
  auto model = loadVoice("nested");
  struct Case {
    const char* run;
    std::optional<std::string> voice;
    std::string text;
  } cases[] = {{"alba_short", "alba", "hello world"},
               {"default_long", std::nullopt, "the quick brown fox jumps high"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    const Array audio = runBlocking(model->generate(c.text, c.voice, std::nullopt, std::nullopt,
                                                    std::nullopt, atTemperature(*model, 0.0f)));
    const Array expectedAudio = want(std::string(c.run) + ".waveform");
    ASSERT_EQ(audio.shape(), expectedAudio.shape());
    EXPECT_LT(maxDiff(audio, expectedAudio), 2e-4);
  }
  EXPECT_FLOAT_EQ(model->temp, 0.7f);
}

TEST(PocketTTSGeneration, FlowStepsFollowTheReferenceLatentsAndEndOfSpeech) {
  auto model = loadVoice("nested");
  model->temp = 0.0f;
  PocketTTSState state = model->makeState(model->voiceConditioning("alba", std::nullopt));
  for (int layer = 0; layer < 2; ++layer)
    EXPECT_LT(maxDiff(state.flowCache[layer]->state()[0], want("alba_keys." + std::to_string(layer))), 1e-4);
  model->runFlowStep(state, want("tokens_short").reshape({1, -1}), std::nullopt, std::nullopt);
  const Array latents = want("alba_short.latents");
  const Array logits = want("alba_short.eos_logits");
  const int eosFrame = want("alba_short.eos_frame").item<int>();
  Array x = tensor::full({1, 1, 16}, Array(std::nanf("")));
  for (int i = 0; i < latents.shape(0); ++i) {
    auto step = *model->runFlowStep(state, std::nullopt, x, std::nullopt);
    EXPECT_LT(maxDiff(step.latent.reshape({16}), latents[i]), 1e-4) << i;
    EXPECT_EQ(step.eos.astype(Dtype::Bool).item<bool>(), i >= eosFrame && logits[i].item<float>() > model->eos_threshold) << i;
    x = step.latent;
  }
}

TEST(PocketTTSGeneration, FedNoiseAtTemperaturePointSevenMatches) {
  auto model = loadVoice("nested");
  const Array noise = want("noise");
  int row = 0;
  model->flow_lm->noiseSource = [&](const tensor::Shape&) { return noise[row++].reshape({1, 16}); };
  const Array audio = runBlocking(model->generate("hello world", "alba", std::nullopt, std::nullopt,
                                                  std::nullopt, atTemperature(*model, 0.7f)));
  EXPECT_LT(maxDiff(audio, want("alba_short_warm.waveform")), 2e-4);
}

TEST(PocketTTSGeneration, EveryFolderLayoutGivesTheSameVoice) {
  const std::pair<const char*, double> folders[] = {{"flat", 2e-4}, {"bf16", 5e-2}};
  for (const auto& [folder, tolerance] : folders) {
    SCOPED_TRACE(folder);
    auto model = loadVoice(folder);
    const Array audio = runBlocking(model->generate("hello world", "alba", std::nullopt, std::nullopt,
                                                    std::nullopt, atTemperature(*model, 0.0f)));
    EXPECT_LT(maxDiff(audio, want("alba_short.waveform")), tolerance);
  }
}

TEST(PocketTTSGeneration, QuantizedBackbonesMatchTheirDequantizedWeights) {
  for (const char* folder : {"quant", "quantcfg"}) {
    SCOPED_TRACE(folder);
    auto model = loadVoice(folder);
    const auto* layer = model->module_at("flow_lm.transformer.layers.0.self_attn.in_proj");
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->type_name(), "QuantizedLinear");
    EXPECT_EQ(model->module_at("flow_lm.input_linear")->type_name(), "Linear");
    GenerateParameters p = atTemperature(*model, 0.0f);
    p.maxTokens = 6;
    const Array audio = runBlocking(model->generate("hello world", "alba", std::nullopt, std::nullopt,
                                                    std::nullopt, p));
    EXPECT_LT(maxDiff(audio, want("waveform", "quant_expected")), 5e-4);
  }
}

TEST(PocketTTSGeneration, SentenceGroupsStartFromTheSpeakerAndJoin) {
  // The reference's text of three sentence groups, each held to six frames.
  const std::string text =
      "the quick brown fox jumps over the lazy dog while students learn maths and science at "
      "home today with clear calm speech. Hello world a small voice reads every answer aloud "
      "while the quick brown fox jumps over the lazy dog at home today! Is it ready yes no maybe "
      "why how what when where hi the small voice reads every answer aloud with calm speech?";
  const std::pair<const char*, const char*> cases[] = {{"nested", "expected"},   // rms_var, two flow steps
                                                       {"rms", "rms_expected"}};  // rms, three flow steps
  for (const auto& [folder, file] : cases) {
    SCOPED_TRACE(folder);
    auto model = loadVoice(folder);
    EXPECT_EQ(PocketTTSTextUtils::splitIntoBestSentences(*model->flow_lm->conditioner->tokenizer, text).size(), 3u);
    model->temp = 0.0f;
    PocketTTSState state = model->makeState(model->voiceConditioning("alba", std::nullopt));
    const auto frames = model->generateAudioStream(&state, text, std::nullopt, 6);
    const Array samples = want("groups.waveform", file);
    ASSERT_EQ(static_cast<int>(frames.size()), want("groups.latents", file).shape(0));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const int at = static_cast<int>(i) * 1920;
      EXPECT_LT(maxDiff(frames[i], tensor::slice(samples, {at}, {at + 1920})), 2e-4) << "frame " << i;
    }
    GenerateParameters p = atTemperature(*model, 0.0f);
    p.maxTokens = 6;
    const Array audio = runBlocking(model->generate(text, "alba", std::nullopt, std::nullopt, std::nullopt, p));
    EXPECT_LT(maxDiff(audio, samples), 2e-4);
  }
}

TEST(PocketTTSGeneration, WithoutEndOfSpeechTheFrameLimitEndsTheGroup) {
  auto model = loadVoice("noeos");
  EXPECT_FALSE(model->mimi->encoder);
  const Array audio = runBlocking(model->generate("hi", "alba", std::nullopt, std::nullopt, std::nullopt,
                                                  atTemperature(*model, 0.0f)));
  EXPECT_EQ(audio.shape(0), 37 * 1920);  // ⌊(1 + 2) × 12.5⌋ frames
  EXPECT_LT(maxDiff(audio, want("waveform", "noeos_expected")), 2e-4);
}

}  // namespace
}  // namespace corvane
