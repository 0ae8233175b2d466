#include "CorvaneSTT/GraniteSpeech/GraniteSpeechAudioFeatures.h"

#include <stdexcept>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

GraniteSpeechAudioFeatures graniteSpeechPreprocessAudio(const Array& audio,
                                                        const GraniteSpeechModelConfig& config) {
  const Array flat = tensor::reshape(tensor::astype(audio, Dtype::Float32), {-1});
  if (flat.shape(0) < kGraniteSpeechMinimumSamples)
    throw std::invalid_argument("[graniteSpeechPreprocessAudio] Needs at least 257 samples, got " +
                                std::to_string(flat.shape(0)));
  // A 400-point periodic Hann window centred in the 512-point frame.
  const Array window =
      tensor::concatenate({tensor::zeros({56}), hanningWindow(400, true), tensor::zeros({56})});
  const Array filters = melFilters(16000, 512, 80, 0.0f, std::nullopt, std::nullopt, MelScale::htk);
  const Array power = tensor::square(tensor::abs(stft(flat, window, 512, 160, PadMode::reflect)));
  Array logMel = tensor::log10(tensor::maximum(tensor::matmul(power, filters), Array(1e-10f)));
  // The floor is relative to the utterance's loudest value.
  logMel = tensor::maximum(logMel, tensor::max(logMel) - Array(8.0f));
  logMel = logMel / Array(4.0f) + Array(1.0f);
  const int frames = logMel.shape(0) - logMel.shape(0) % 2;
  const int U = frames / 2;
  const Array stacked = tensor::reshape(tensor::slice(logMel, {0, 0}, {frames, 80}), {1, U, 160});
  const int64_t windows = (U + config.windowSize - 1) / config.windowSize;
  return {stacked, windows * config.numQueries()};
}

}  // namespace corvane
