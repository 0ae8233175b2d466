// The Whisper configuration: primary and short key names, defaults and the written form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Whisper/WhisperConfig.h"

namespace corvane {
namespace {

using nlohmann::json;

WhisperConfig whisperDecoded(const std::string& text) {
  return WhisperConfig::decode(json::parse(text));
}

TEST(WhisperConfig, KeysTheirShortNamesAndDefaults) {
  EXPECT_EQ(whisperDecoded("{}"), WhisperConfig("whisper", 51865, 80, 384, 4, 6, 1536, 1500, 4, 6, 1536, 448, 50257,
                                                50257, 50257, 50258, false));
  const WhisperConfig openai = whisperDecoded(R"({"n_mels": 128, "n_vocab": 51866, "n_audio_state": 1280,
    "n_audio_head": 20, "n_audio_layer": 32, "n_audio_ctx": 1500, "n_text_state": 1280, "n_text_head": 20,
    "n_text_layer": 32, "n_text_ctx": 448})");
  EXPECT_EQ(openai, WhisperConfig("whisper", 51866, 128, 1280, 32, 20, 5120, 1500, 32, 20, 5120, 448, 50257, 50257,
                                  50257, 50258, false));
  EXPECT_EQ(whisperDecoded(R"({"d_model": 512, "n_audio_state": 384})").dModel, 512);
  EXPECT_EQ(whisperDecoded(R"({"n_text_state": 768})").dModel, 768);
  EXPECT_EQ(whisperDecoded(R"({"d_model": null, "n_audio_state": 64})").dModel, 64);
  // A short name is not read when its primary key is there, except the widths.
  EXPECT_EQ(whisperDecoded(R"({"num_mel_bins": 80, "n_mels": "x"})").numMelBins, 80);
  EXPECT_THROW(whisperDecoded(R"({"d_model": 512, "n_text_state": "x"})"), DecodingError);
  EXPECT_THROW(whisperDecoded(R"({"vocab_size": "x"})"), DecodingError);
  EXPECT_THROW(whisperDecoded(R"({"scale_embedding": 1})"), DecodingError);
  // A width whose fourfold overflows saturates instead of wrapping.
  EXPECT_EQ(whisperDecoded(R"({"d_model": 4611686018427387904})").encoderFfnDim, INT64_MAX);
}

TEST(WhisperConfig, EncodingWritesThePrimaryKeysOnly) {
  const WhisperConfig c = whisperDecoded(R"({"n_mels": 128, "n_audio_state": 1280, "scale_embedding": true})");
  const json written = json::parse(c.encode().dump());
  EXPECT_EQ(written.size(), 17u);
  for (const char* shortName : {"n_mels", "n_vocab", "n_audio_state", "n_audio_head", "n_audio_layer", "n_audio_ctx",
                                "n_text_state", "n_text_head", "n_text_layer", "n_text_ctx"})
    EXPECT_FALSE(written.contains(shortName)) << shortName;
  EXPECT_EQ(WhisperConfig::decode(written), c);
}

}  // namespace
}  // namespace corvane
