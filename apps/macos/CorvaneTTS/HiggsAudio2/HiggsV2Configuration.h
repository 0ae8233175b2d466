#pragma once

// The "config.json" of a Higgs Audio 2 checkpoint (a Llama backbone with an audio path in every
// layer, K delayed codebooks of C codes plus two stream markers), the voice's per-call options
// and the turns of an earlier conversation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneTTS/LlamaTTS/LlamaTTSConfiguration.h"

namespace corvane {

struct HiggsV2Configuration {
  enum class CodingKeys {
    textConfig,
    audioNumCodebooks,
    audioCodebookSize,
    audioStreamBOS,
    audioStreamEOS,
    quantization,
    audioDualFFNLayers,
    useAudioOutSelfAttention,
    audioDecoderProjNumLayers,
    useDelayPattern,
  };

  LlamaTTSConfiguration textConfig;
  int audioNumCodebooks = 8;
  int audioCodebookSize = 1024;
  int audioStreamBOS = 1024;
  int audioStreamEOS = 1025;
  std::optional<BaseConfiguration::Quantization> quantization;

  HiggsV2Configuration(LlamaTTSConfiguration textConfig, int audioNumCodebooks,
                       int audioCodebookSize);

  /// Reads the keys and accepts only the architecture this voice implements (every layer with
  /// the audio path, no audio self-attention or projector layers, the delay pattern, markers C
  /// and C + 1): else DecodingError dataCorrupted "Unsupported Higgs v2 architecture or
  /// delay-pattern configuration". A K·(C + 2)·hidden table that would not fit is refused too.
  static HiggsV2Configuration decode(const nlohmann::json& json);
};

struct HiggsV2ConversationTurn {
  std::string role;
  std::string text;
  std::optional<std::vector<std::vector<std::int32_t>>> audioCodes;
};

struct HiggsV2GenerationOptions {
  std::optional<std::string> systemPrompt;
  std::vector<HiggsV2ConversationTurn> conversation;
  int repetitionWindow = 7;
  int maximumRepeat = 2;
  int samplingWarmupFrames = 0;
  float fadeInMilliseconds = 30;
  float fadeOutMilliseconds = 15;
  float overlapMilliseconds = 40;
};

}  // namespace corvane
