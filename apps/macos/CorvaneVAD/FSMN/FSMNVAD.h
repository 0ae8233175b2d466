#pragma once

// The FSMN voice-activity detector: log mel features stacked into low-frame-rate rows and
// normalised, the FSMN network, and post-processing into speech segments in milliseconds.
// Offline only: each call handles one whole recording.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneVAD/FSMN/FSMNVADConfig.h"
#include "CorvaneVAD/FSMN/FSMNVADEncoder.h"
#include "CorvaneVAD/Loading/CheckpointLoading.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class FSMNVAD : public tensor::nn::Module {
 public:
  static constexpr const char* defaultRepository = "mlx-community/fsmn-vad";

  explicit FSMNVAD(const FSMNVADConfig& config = {});

  const FSMNVADConfig& config() const { return config_; }
  FSMNVADEncoder& encoder() const { return *encoder_; }
  void setEncoder(std::shared_ptr<FSMNVADEncoder> encoder) { encoder_ = std::move(encoder); }
  const std::optional<std::vector<float>>& cmvnShift() const { return cmvnShift_; }
  const std::optional<std::vector<float>>& cmvnScale() const { return cmvnScale_; }

  /// The encoder's probabilities [B, T, outputDim] of features [B, T, inputDim].
  tensor::Array operator()(const tensor::Array& features);

  /// Normalised low-frame-rate features [T', lfrM * nMels] of one channel of audio ([N], [N, 1]
  /// or [1, N]; more channels are refused), resampled to the configured rate first.
  tensor::Array extractFeatures(const tensor::Array& audio, std::int64_t sampleRate) const;

  /// Speech segments [startMs, endMs] on the frame grid, in order.
  std::vector<std::vector<std::int64_t>> detect(const tensor::Array& audio, std::int64_t sampleRate);

  /// Strips an "encoder." prefix. A parameter held both with and without it is refused as
  /// ambiguous (std::invalid_argument naming the key).
  static vad::Weights sanitize(const vad::Weights& weights);

  /// "config.json", "model.safetensors" (every encoder parameter verified) and the CMVN
  /// statistics of "cmvn.json", else "am.mvn", when present.
  static std::shared_ptr<FSMNVAD> fromModelDirectory(const std::filesystem::path& folder);

  /// An existing folder (after "~" expansion) loads directly; an "owner/name" identifier is
  /// resolved on the shared concurrent queue, sending `hfToken` to the Hub; anything else is
  /// taken as a folder path.
  static kestro::Future<std::shared_ptr<FSMNVAD>> fromPretrained(
      const std::string& repoOrPath, const std::optional<std::string>& hfToken = std::nullopt,
      const HubCache& cache = {});

  /// The filterbank of the front end: natural-log mel energies [F, nMels] of samples already
  /// scaled to the 16-bit range.
  static tensor::Array computeFbank(const tensor::Array& samples, int sampleRate, int frameLength,
                                    int frameShift, int nMels);
  /// Stacks lfrM rows every lfrN rows, repeating the first and last rows at the edges.
  static tensor::Array applyLFR(const tensor::Array& features, int lfrM, int lfrN);

 private:
  std::vector<float> monoSamples(const tensor::Array& audio, std::int64_t sampleRate) const;
  tensor::Array featuresOf(const std::vector<float>& samples) const;

  FSMNVADConfig config_;
  std::optional<std::vector<float>> cmvnShift_;
  std::optional<std::vector<float>> cmvnScale_;
  tensor::nn::Child<FSMNVADEncoder> encoder_;
};

}  // namespace corvane
