#pragma once

// The decoded "config.json" of a Dia checkpoint: the text encoder's and audio decoder's shapes,
// the vocabularies, the rotary time scales, the sample rate and the data conventions of the
// generation loop (text length, audio length, channels, control codes and delay pattern).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct DiaConfig {
  struct EncoderConfig {
    std::int64_t nLayer = 0, nEmbd = 0, nHidden = 0, nHead = 0, headDim = 0;
    std::vector<std::string> mlpActivations{"silu", "linear"};
    bool usePreNorm = false;
    bool operator==(const EncoderConfig&) const = default;
  };
  struct DecoderConfig {
    std::int64_t nLayer = 0, nEmbd = 0, nHidden = 0, gqaQueryHeads = 0, kvHeads = 0, gqaHeadDim = 0,
                 crossQueryHeads = 0, crossHeadDim = 0;
    std::vector<std::string> mlpActivations{"silu", "linear"};
    bool usePreNorm = false;
    bool operator==(const DecoderConfig&) const = default;
  };
  struct ModelConfig {
    EncoderConfig encoder;
    DecoderConfig decoder;
    std::int64_t srcVocabSize = 256;
    std::int64_t tgtVocabSize = 1028;
    float normalizationLayerEpsilon = 1e-5f;
    std::int64_t ropeMinTimescale = 1;
    std::int64_t ropeMaxTimescale = 10000;
    std::int64_t sampleRate = 44100;
    bool operator==(const ModelConfig&) const = default;
  };
  struct DataConfig {
    std::int64_t textLength = 0;
    std::int64_t audioLength = 0;
    std::int64_t channels = 9;
    std::int64_t textPadValue = 0;
    std::int64_t audioEosValue = 1024;
    std::int64_t audioPadValue = 1025;
    std::int64_t audioBosValue = 1026;
    std::vector<std::int64_t> delayPattern{0, 8, 9, 10, 11, 12, 13, 14, 15};
    bool operator==(const DataConfig&) const = default;
  };

  ModelConfig model;
  DataConfig data;
  bool operator==(const DiaConfig&) const = default;

  /// Keyed decoding (DecodingError): required keys must be present; the others take their
  /// defaults when absent or null. No range check.
  static DiaConfig decode(const nlohmann::json& document);
  /// Every field under its key, defaults included.
  nlohmann::ordered_json encode() const;
  /// The invariants the network and the generation loop rely on, and sizes small enough that no
  /// array dimension overflows: AudioGenerationError.invalidInput naming the field.
  void validate() const;
  /// The largest delay (0 for an empty pattern).
  int maxDelay() const;
};

}  // namespace corvane
