#pragma once

// The NeMo log-mel front end of NemotronASR: whole signals, and any run of frames computed from
// a retained window of a stream's samples.

#include <optional>
#include <string>
#include <vector>

#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "Tensor/Array.h"

namespace corvane {

struct NemotronASRAudio {
  NemotronASRAudio() = delete;

  /// The window and float32 filterbank of a configuration, made once per stream.
  struct MelBasis {
    explicit MelBasis(const NemotronASRPreprocessConfig& config);
    tensor::Array window;   // [nFft]
    tensor::Array filters;  // [nFft / 2 + 1, features]
  };

  /// The symmetric analysis window `name` ("hann", "hanning", "hamming", "blackman",
  /// "bartlett", any other: Hann; case ignored) of winLength points, centred between zeros in
  /// nFft points or cut to its first nFft values. float32 [nFft].
  static tensor::Array window(const std::string& name, int winLength, int nFft);

  /// Audio [N] -> normalised features [1, frames, features] in the audio's dtype. Throws
  /// std::invalid_argument for empty audio.
  static tensor::Array logMelSpectrogram(const tensor::Array& audio,
                                         const NemotronASRPreprocessConfig& config);

  /// Frames the whole-signal path yields for sampleCount samples (without padTo).
  static int64_t frameCount(int64_t sampleCount, const NemotronASRPreprocessConfig& config);

  /// Frames startFrame ..< endFrame of the stream whose absolute sample k is samples[k −
  /// bufferStart], samples not yet received counting as zeros; un-normalised, float32 [1, F,
  /// features]. The samples must reach back to the first one the frames need (one earlier with
  /// pre-emphasis).
  static tensor::Array logMelFrames(const std::vector<float>& samples, int64_t bufferStart,
                                    int64_t startFrame, int64_t endFrame,
                                    const NemotronASRPreprocessConfig& config,
                                    const std::optional<MelBasis>& melBasis = std::nullopt);
};

}  // namespace corvane
