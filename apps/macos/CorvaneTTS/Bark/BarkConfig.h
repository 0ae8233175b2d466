#pragma once

// The settings of a Bark model folder's "config.json": one block per network (semantic, coarse
// and fine), the codec location, the sample rate and optional weight quantization; and the
// run-time options of the coarse and fine stages.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

/// One network's shape.
struct BarkStageConfig {
  int blockSize = 1024;
  int inputVocabSize = 0;
  int outputVocabSize = 0;
  int layers = 12;
  int heads = 12;
  int width = 768;
  bool bias = false;
  int codebooks = 8;
  int givenCodebooks = 1;

  BarkStageConfig() = default;
  BarkStageConfig(int inputVocabSize, int outputVocabSize, int blockSize = 1024, int layers = 12,
                  int heads = 12, int width = 768, bool bias = false, int codebooks = 8,
                  int givenCodebooks = 1);

  /// Reads the primary keys, falling back to "num_layers", "num_heads" and "hidden_size" when
  /// the primary one is absent or null; a mistyped present key fails (DecodingError).
  static BarkStageConfig decode(const nlohmann::json& object, const std::string& path);
  /// The nine primary keys, never the alternates.
  nlohmann::ordered_json encode() const;
  bool operator==(const BarkStageConfig&) const = default;
};

struct BarkConfig {
  BarkStageConfig semantic;
  BarkStageConfig coarse;
  BarkStageConfig fine;
  std::string codecPath = "mlx-community/encodec-24khz-float32";
  int sampleRate = 24000;
  std::optional<BaseConfiguration::Quantization> quantization;

  static BarkConfig decode(const nlohmann::json& document);
  /// The loader's checks: AudioGenerationError.invalidInput "Bark requires eight codebooks and
  /// 24 kHz audio" for the shape rules, then sizes too large to allocate refused naming the key.
  void validate() const;
};

/// Run-time options of the coarse and fine stages.
struct BarkGenerationOptions {
  /// Coarse tokens carried from earlier output into each window.
  int maxCoarseHistory = 60;
  /// Coarse tokens generated per window.
  int coarseWindow = 60;
  /// The semantic stage may sample its stop token.
  bool allowEarlyStop = true;
  /// Up to 512 frames of a voice's fine codes go ahead of the new frames.
  bool useFineHistory = false;
  /// The fine stage's temperature; absent: the parameters' temperature.
  std::optional<float> fineTemperature;

  /// AudioGenerationError.invalidInput "Bark coarse history/window exceeds its context" unless
  /// 60 <= maxCoarseHistory <= 630, coarseWindow >= 1 and their sum <= 768.
  void validate() const;
};

}  // namespace corvane
