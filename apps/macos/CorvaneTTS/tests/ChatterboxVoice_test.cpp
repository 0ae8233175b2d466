#include <gtest/gtest.h>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "CorvaneTTS/Chatterbox/ChatterboxVoiceEncoder.h"
#include "CorvaneTTS/tests/ChatterboxTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using testing::chatterboxError;
using testing::chatterboxExpected;

std::shared_ptr<VoiceEncoder> chatterboxVoiceEncoder() {
  auto ve = std::make_shared<VoiceEncoder>(VoiceEncoderConfiguration::defaultConfiguration());
  applyWeightsStrictly(*ve, VoiceEncoder::sanitize(testing::chatterboxCheckpoint("ve.safetensors")));
  return ve;
}

TEST(ChatterboxVoiceEncoder, EmbeddingsOverPartialWindowsMatchTheReference) {
  auto ve = chatterboxVoiceEncoder();
  const Array mels = chatterboxExpected("ve_mels");
  // 300 frames: three windows (20 frames of padding); 239 frames: two.
  EXPECT_LT(chatterboxError(ve->inference(mels, {300, 239}, 0.5f, 0.8f), chatterboxExpected("ve_pair")), 1e-4);
  // 100 frames: one window with 60 frames of padding; 250 frames: two, the rest below coverage.
  const Array short100 = tensor::slice(mels, {0, 0, 0}, {1, 100, 40});
  EXPECT_LT(chatterboxError(ve->inference(short100, {100}, 0.5f, 0.8f), chatterboxExpected("ve_short")), 1e-4);
  const Array rows250 = tensor::slice(mels, {1, 0, 0}, {2, 250, 40});
  EXPECT_LT(chatterboxError(ve->inference(rows250, {250}, 0.5f, 0.8f), chatterboxExpected("ve_250")), 1e-4);
  // The limits the windows need, refused naming the value.
  struct Case {
    std::vector<int> lens;
    float overlap;
  };
  for (const Case& c : std::vector<Case>{{{}, 0.5f}, {{100, 100}, 0.5f}, {{0}, 0.5f}, {{101}, 0.5f},
                                         {{50}, 1.0f}, {{50}, std::nanf("")}, {{50}, -1.0f}}) {
    EXPECT_THROW(ve->inference(short100, c.lens, c.overlap, 0.8f), AudioGenerationError);
  }
}

TEST(ChatterboxVoiceEncoder, MelFrontEndMatchesTheReference) {
  const Array wav = chatterboxExpected("ve_wav");
  const auto& hp = VoiceEncoderConfiguration::defaultConfiguration();
  const Array mel = voiceEncoderMelSpectrogram(wav, hp, false);
  EXPECT_EQ(mel.shape(), (tensor::Shape{40, 51}));
  EXPECT_LT(chatterboxError(mel, chatterboxExpected("ve_mel")), 1e-4);
  EXPECT_LT(chatterboxError(voiceEncoderMelSpectrogram(wav, hp, true), chatterboxExpected("ve_mel_turbo")), 1e-4);
  // A batch keeps its axis; "db" is the only type that converts.
  const Array batch = voiceEncoderMelSpectrogram(tensor::stack({wav, wav}, 0), hp, false);
  EXPECT_EQ(batch.shape(), (tensor::Shape{2, 40, 51}));
  VoiceEncoderConfiguration db = hp;
  db.melType = "DB";
  EXPECT_TRUE(tensor::allclose(voiceEncoderMelSpectrogram(wav, db, false), mel));
  db.melType = "db";
  const Array decibels = voiceEncoderMelSpectrogram(wav, db, false);
  EXPECT_TRUE(tensor::allclose(decibels, Array(20.0f) * tensor::log10(tensor::maximum(mel, Array(1e-4f))), 1e-4, 1e-3));
}

TEST(ChatterboxVoiceEncoder, CheckpointConversion) {
  const Array a = Array({1.0f, 2.0f}, {2}), b = Array({10.0f, 20.0f}, {2});
  struct Case {
    std::map<std::string, Array> in;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {{{"lstm.weight_ih_l0", a}, {"lstm.weight_hh_l0", a}, {"lstm.bias_ih_l0", a}, {"lstm.bias_hh_l0", b}},
       {"lstm1.Wh", "lstm1.Wx", "lstm1.bias"}},
      // A lone input bias has no partner and is dropped.
      {{{"lstm.bias_ih_l1", a}, {"proj.weight", a}}, {"proj.weight"}},
      {{{"lstm.layers.2.Wx", a}, {"similarity_weight", a}}, {"lstm3.Wx", "similarity_weight"}},
      // The converted form passes untouched, whatever else it holds.
      {{{"lstm1.Wx", a}, {"lstm.weight_ih_l0", a}}, {"lstm.weight_ih_l0", "lstm1.Wx"}},
      {{{"lstm.other", a}, {"x.lstm.weight_ih_lq", a}}, {"lstm.other", "x.lstm.weight_ih_lq"}},
  };
  for (const auto& c : cases) {
    const auto out = VoiceEncoder::sanitize(c.in);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
  }
  const auto summed =
      VoiceEncoder::sanitize({{"lstm.bias_ih_l2", a}, {"lstm.bias_hh_l2", b}, {"similarity_bias", Array({-5.0f}, {1})}});
  EXPECT_EQ(summed.at("similarity_bias").ndim(), 0);
  EXPECT_TRUE(tensor::array_equal(summed.at("lstm3.bias"), Array({11.0f, 22.0f}, {2})));
}

TEST(ChatterboxSignal, LoudnessResamplingAndTrimmingMatchTheReference) {
  const Array x24 = chatterboxExpected("sig_x24");
  const Array to16 = resamplePolyphase(x24, 24000, 16000);
  EXPECT_EQ(to16.shape(), (tensor::Shape{4800}));
  EXPECT_LT(chatterboxError(to16, chatterboxExpected("sig_24to16")), 2e-5);
  EXPECT_LT(chatterboxError(resamplePolyphase(chatterboxExpected("sig_x441"), 44100, 24000),
                            chatterboxExpected("sig_441to24")),
            2e-5);
  EXPECT_TRUE(tensor::array_equal(resamplePolyphase(x24, 8000, 8000), x24));
  EXPECT_THROW(resamplePolyphase(x24, 0, 8000), AudioGenerationError);

  EXPECT_LT(chatterboxError(normalizeLoudness(x24, -27.0f), chatterboxExpected("sig_loud")), 1e-5);
  const Array silence = tensor::zeros({100});
  EXPECT_TRUE(tensor::array_equal(normalizeLoudness(silence, -27.0f), silence));

  const Array clip = chatterboxExpected("sig_clip");
  const auto bounds = chatterboxExpected("sig_trim").to_vector<int>();
  const Array trimmed = trimSilence(clip, 2048, 512, 20.0f);
  ASSERT_EQ(trimmed.shape(0), bounds[1] - bounds[0]);
  EXPECT_TRUE(tensor::array_equal(trimmed, tensor::slice(clip, {bounds[0]}, {bounds[1]})));
  const Array shortClip = tensor::ones({2000});
  EXPECT_TRUE(tensor::array_equal(trimSilence(shortClip, 2048, 512, 20.0f), shortClip));
}

}  // namespace
}  // namespace corvane
