// The Qwen3-TTS speaker encoder against the plain-torch reference: the log-mel front end, the
// embedding of two configurations, the weight extraction and kernel-layout test, and the
// refusals of signals and features it cannot read.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"
#include "CorvaneTTS/tests/Qwen3TTSTestSupport.h"
#include "Tensor/Safetensors.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::qwen3TTSExpectNear;
using testing::qwen3TTSReference;
using testing::qwen3TTSWant;

std::unique_ptr<Qwen3TTSSpeakerEncoder> qwen3TTSSpeaker(const std::string& name) {
  const auto folder = qwen3TTSReference() / name;
  std::ifstream in(folder / "config.json");
  const auto config = Qwen3TTSSpeakerEncoderConfig::decode(nlohmann::json::parse(in)["speaker_encoder_config"]);
  auto encoder = std::make_unique<Qwen3TTSSpeakerEncoder>(config);
  applyWeightsStrictly(*encoder, extractSpeakerEncoderWeights(
                                     tensor::load_safetensors((folder / "model.safetensors").string()).arrays));
  return encoder;
}

TEST(Qwen3TTSSpeakerEncoder, MelFrontEndMatchesTheReference) {
  const Array shortMel = speakerEncoderMelSpectrogram(qwen3TTSWant("mel_short_signal"));
  EXPECT_EQ(shortMel.shape(), (tensor::Shape{4, 128}));  // 1024 + 255 samples pad to 2047
  qwen3TTSExpectNear(shortMel, qwen3TTSWant("mel_short"), "1279 samples", 1e-3);
  qwen3TTSExpectNear(speakerEncoderMelSpectrogram(qwen3TTSWant("speaker_signal")),
                     qwen3TTSWant("speaker_mel"), "6000 samples", 1e-3);
}

TEST(Qwen3TTSSpeakerEncoder, EmbeddingMatchesTheReference) {
  for (const char* name : {"speaker", "speaker_pair"}) {
    auto encoder = qwen3TTSSpeaker(name);
    const Array mel = speakerEncoderMelSpectrogram(qwen3TTSWant(std::string(name) + "_signal"));
    qwen3TTSExpectNear((*encoder)(tensor::expand_dims(mel, 0)),
                       qwen3TTSWant(std::string(name) + "_embedding"), name, 1e-3);
  }
  // SE-Res2Net blocks for entries 1 ... n - 2 only: none with two entries.
  EXPECT_EQ(qwen3TTSSpeaker("speaker")->blocks.size(), 4u);
  EXPECT_EQ(qwen3TTSSpeaker("speaker_pair")->blocks.size(), 1u);
}

TEST(Qwen3TTSSpeakerEncoder, ChannelsLastKernelTable) {
  struct Case {
    tensor::Shape shape;
    bool channelsLast;
  } cases[] = {
      {{512, 128, 5}, false}, {{512, 5, 128}, true},   {{1536, 1536, 1}, false},
      {{1536, 1, 1536}, true}, {{8, 1, 64}, false},     {{8, 1, 65}, true},
      {{8, 64, 1}, true},      {{8, 65, 1}, false},     {{4, 3, 3}, false},
      {{512, 5}, false},       {{2, 2, 2, 2}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isChannelsLastConvKernel(tensor::zeros(c.shape)), c.channelsLast) << c.shape.size();
}

TEST(Qwen3TTSSpeakerEncoder, ExtractsTheEncoderTensors) {
  const auto out = extractSpeakerEncoderWeights({
      {"talker.speaker_encoder.fc.weight", tensor::zeros({1536, 1536, 1})},
      {"speaker_encoder.blocks.0.conv.weight", tensor::zeros({512, 128, 5})},
      {"speaker_encoder.blocks.1.tdnn1.conv.weight", tensor::zeros({512, 5, 128})},
      {"speaker_encoder.asp.conv.bias", tensor::zeros({512, 128, 5})},
      {"speaker_encoder.mfa.conv.weight", tensor::zeros({512, 128})},
      {"speaker_encoder", tensor::zeros({1})},
      {"speaker_encoder.", tensor::zeros({1})},
      {"talker.model.norm.weight", tensor::zeros({4})},
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.at("fc.weight").shape(), (tensor::Shape{1536, 1, 1536}));
  EXPECT_EQ(out.at("blocks.0.conv.weight").shape(), (tensor::Shape{512, 5, 128}));
  EXPECT_EQ(out.at("blocks.1.tdnn1.conv.weight").shape(), (tensor::Shape{512, 5, 128}));
  EXPECT_EQ(out.at("asp.conv.bias").shape(), (tensor::Shape{512, 128, 5}));
  EXPECT_EQ(out.at("mfa.conv.weight").shape(), (tensor::Shape{512, 128}));
}

TEST(Qwen3TTSSpeakerEncoder, BlocksAtTheirEdges) {
  // A padding above T - 1 is cut to T - 1: [1, 2, 3] reflects to [3, 2, 1, 2, 3, 2, 1].
  qwen3tts::TimeDelayNetBlock block(1, 1, 7, 1);
  block.conv->weight = Array(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, {1, 7, 1}, tensor::float32);
  *block.conv->bias = tensor::zeros({1});
  const Array y = block(Array(std::vector<float>{1, 2, 3}, {1, 1, 3}, tensor::float32));
  EXPECT_EQ(y.to_vector<float>(), std::vector<float>{52});
  // A constant input has deviation 1e-6 in both statistics, not 0.
  qwen3tts::AttentiveStatisticsPooling pool(2, 3);
  const Array pooled = pool(tensor::full({1, 2, 5}, Array(0.75f)));
  const auto v = pooled.to_vector<float>();
  EXPECT_NEAR(v[0], 0.75f, 1e-6);
  EXPECT_NEAR(v[2], 1e-6f, 1e-9);
  EXPECT_NEAR(v[3], 1e-6f, 1e-9);
}

TEST(Qwen3TTSSpeakerEncoder, RefusesWhatItCannotRead) {
  auto encoder = qwen3TTSSpeaker("speaker");
  EXPECT_EQ(encoder->minimumFrames(), 5);
  EXPECT_EQ(encoder->minimumSamples(), 4 * 256 + 1024 - 768);
  struct Case {
    std::function<void()> call;
    const char* named;
  } cases[] = {
      {[] { speakerEncoderMelSpectrogram(tensor::zeros({2, 2000})); }, "(2,2000)"},
      {[] { speakerEncoderMelSpectrogram(tensor::zeros({384})); }, "at least 385 samples"},
      {[] {
         speakerEncoderMelSpectrogram(tensor::full({2000}, Array(std::numeric_limits<float>::infinity())));
       },
       "not finite"},
      {[&] { (*encoder)(tensor::zeros({1, 20, 80})); }, "(1,20,80)"},
      {[&] { (*encoder)(tensor::zeros({1, 4, 128})); }, "at least 5 frames (1280 samples)"},
      {[&] { (*encoder)(tensor::zeros({20, 128})); }, "(20,128)"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted " << c.named;
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
      EXPECT_NE(e.message().find(c.named), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace corvane
