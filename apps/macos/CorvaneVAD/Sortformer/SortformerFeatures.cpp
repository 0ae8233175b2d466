#include "CorvaneVAD/Sortformer/SortformerFeatures.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

Array preemphasisFilter(const Array& x, float coeff) {
  const int axis = x.ndim() - 1;
  const int n = x.shape(axis);
  if (n < 2) return x;
  const auto along = [&](int start, int stop) {
    std::vector<tensor::Slice> s(static_cast<size_t>(x.ndim()));
    s.back() = tensor::Slice(start, stop);
    return tensor::slice(x, s);
  };
  return tensor::concatenate({along(0, 1), along(1, n) - Array(coeff) * along(0, n - 1)}, axis);
}

Array extractMelFeatures(const Array& audio, int sampleRate, int nFft, int hopLength, int winLength, int nMels,
                         float preemphasisCoeff, const std::optional<std::string>& normalize, int padTo) {
  Array x = tensor::astype(audio, tensor::Dtype::Float32);
  if (x.ndim() == 1) x = tensor::expand_dims(x, 0);
  x = preemphasisFilter(x, preemphasisCoeff);
  const Array filters = melFilters(sampleRate, nFft, nMels, 0, std::nullopt, "slaney", MelScale::slaney);
  Array window = hanningWindow(winLength, false);
  if (winLength < nFft) {
    const int before = (nFft - winLength) / 2;
    window = tensor::pad(window, {{before, nFft - winLength - before}});
  }
  const float logGuard = std::ldexp(1.0f, -24);
  std::vector<Array> rows;
  for (int b = 0; b < x.shape(0); ++b) {
    const Array spectrum = stft(tensor::take(x, b, 0), window, nFft, hopLength, PadMode::constant);
    const Array magnitude = tensor::abs(spectrum);
    const Array mel = tensor::matmul(magnitude * magnitude, filters);
    rows.push_back(tensor::transpose(tensor::log(mel + Array(logGuard))));
  }
  Array features = tensor::stack(rows, 0);
  const int frames = features.shape(2);
  if (normalize && *normalize == "per_feature") {
    const Array mean = tensor::mean(features, 2, true);
    const Array centred = features - mean;
    // A single frame has no spread: it normalises to zeros.
    const Array variance = frames > 1 ? tensor::sum(centred * centred, 2, true) / Array(static_cast<float>(frames - 1))
                                      : tensor::zeros_like(mean);
    features = centred / (tensor::sqrt(variance) + Array(1e-5f));
  }
  if (padTo > 0 && frames % padTo != 0) {
    features = tensor::pad(features, {{0, 0}, {0, 0}, {0, padTo - frames % padTo}});
  }
  return features;
}

std::pair<Array, std::int64_t> trimSilence(const Array& audio, int sampleRate, int frameMs, float energyRatio,
                                           float minSpeechSec) {
  const std::int64_t n = audio.ndim() == 1 ? audio.shape(0) : 0;
  const float frameSamples = static_cast<float>(sampleRate) * static_cast<float>(frameMs) / 1000.0f;
  if (audio.ndim() != 1 || !(frameSamples >= 1.0f) || frameMs <= 0) return {audio, 0};
  const auto frame = static_cast<std::int64_t>(frameSamples);
  const float runFrames = minSpeechSec * 1000.0f / static_cast<float>(frameMs);
  if (!std::isfinite(runFrames) || std::fabs(runFrames) > 1e15f) {
    throw std::invalid_argument("[trimSilence] minSpeechSec " + std::to_string(minSpeechSec) +
                                " is not a frame count");
  }
  const std::int64_t run = std::max<std::int64_t>(3, static_cast<std::int64_t>(runFrames));
  const std::int64_t frames = n / frame;
  if (frames < 2 * run) return {audio, 0};
  const Array framed = tensor::reshape(
      tensor::slice(tensor::astype(audio, tensor::Dtype::Float32), {0}, {static_cast<int>(frames * frame)}),
      {static_cast<int>(frames), static_cast<int>(frame)});
  const Array level = tensor::sqrt(tensor::mean(framed * framed, 1));
  const Array loudFlags = tensor::greater(level, Array(energyRatio) * tensor::max(level));
  const std::vector<bool> loud = [&] {
    std::vector<bool> out;
    for (auto v : tensor::astype(loudFlags, tensor::Dtype::Int32).to_vector<std::int32_t>()) out.push_back(v != 0);
    return out;
  }();
  const auto allLoud = [&](std::int64_t from) {
    for (std::int64_t k = from; k < from + run; ++k) {
      if (!loud[static_cast<size_t>(k)]) return false;
    }
    return true;
  };
  std::int64_t startFrame = 0;
  for (std::int64_t s = 0; s <= frames - run; ++s) {
    if (allLoud(s)) {
      startFrame = s;
      break;
    }
  }
  std::int64_t endFrame = frames;
  for (std::int64_t e = frames - 1; e >= run - 1; --e) {
    if (allLoud(e - run + 1)) {
      endFrame = e + 1;
      break;
    }
  }
  const std::int64_t startSample = startFrame * frame;
  const std::int64_t endSample = std::min(n, endFrame * frame);
  if (startSample == 0 && endSample == n) return {audio, 0};
  return {tensor::slice(audio, {static_cast<int>(startSample)}, {static_cast<int>(endSample)}), startSample};
}

}  // namespace corvane
