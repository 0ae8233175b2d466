#pragma once

// The sizes of the TADA voice read from its configuration document, and the per-request
// controls of its flow sampler and generation loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct TADAConfiguration {
  struct RopeScaling {
    float factor = 0;
    float lowFreqFactor = 0;
    float highFreqFactor = 0;
    float originalContext = 0;
    bool operator==(const RopeScaling&) const = default;
  };

  int vocabSize = 128256;
  int hiddenSize = 2048;
  int numHiddenLayers = 16;
  int numAttentionHeads = 32;
  int numKeyValueHeads = 8;
  int headDim = 64;
  int intermediateSize = 8192;
  float rmsNormEps = 1e-5f;
  std::optional<RopeScaling> ropeScaling;
  float ropeTheta = 500000;
  int acousticDim = 512;
  int numTimeClasses = 256;
  int shiftAcoustic = 5;
  int headLayers = 6;
  float headFFNRatio = 4.0f;
  std::optional<int> bottleneckDim;
  float acousticMean = 0.0f;
  float acousticStd = 1.5f;
  int sampleRate = 24000;
  std::string tokenizerRepo = "mlx-community/Llama-3.2-1B-Instruct-bf16";

  bool operator==(const TADAConfiguration&) const = default;

  /// Missing and null keys take the defaults; "head_dim" defaults to hidden_size over the head
  /// count. Throws DecodingError on a mistyped value, and dataCorrupted "Invalid TADA
  /// dimensions" when a width, count or the latent spread is not usable.
  static TADAConfiguration decode(const nlohmann::json& object);

  /// Width of the diffusion head: bottleneckDim when present, else hiddenSize.
  int headWidth() const { return bottleneckDim.value_or(hiddenSize); }
  /// Channels of one time value: log2(numTimeClasses).
  int timeBits() const;
  /// Width of one flow sample: the acoustic latent and two time values.
  int flowWidth() const { return acousticDim + 2 * timeBits(); }
  /// The head layers' MLP width, the integer part of headFFNRatio · headWidth().
  int headFFNWidth() const;
};

/// The checks a configuration must pass before any module is built from it, beyond those of
/// decoding: every derived size must be buildable and the latents must fit the codec. Throws a
/// dataCorrupted DecodingError whose description names the offending key.
void checkBuildable(const TADAConfiguration& configuration, int codecLatentWidth,
                    int codecSampleRate);

struct TADAGenerationOptions {
  enum class Schedule { constant, linear, cosine, logsnr };

  float acousticGuidance = 1.6f;
  float durationGuidance = 1.0f;
  Schedule guidanceSchedule = Schedule::cosine;
  Schedule timeSchedule = Schedule::logsnr;
  float noiseTemperature = 0.9f;
  int flowSteps = 20;
  int transitionSteps = 5;
  std::optional<float> speed;
};

/// The case of a raw value ("constant", "linear", "cosine", "logsnr"), none for any other.
std::optional<TADAGenerationOptions::Schedule> scheduleFromRawValue(std::string_view raw);
std::string_view rawValue(TADAGenerationOptions::Schedule schedule);

/// Throws TADAError::invalidInput "Invalid TADA generation controls" unless the options are
/// usable with this configuration and token limit.
void validateOptions(const TADAConfiguration& configuration, const TADAGenerationOptions& options,
                     std::int64_t tokenLimit);

}  // namespace corvane
