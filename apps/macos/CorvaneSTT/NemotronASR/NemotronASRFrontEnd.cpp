#include "CorvaneSTT/NemotronASR/NemotronASRFrontEnd.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/Registry/STTModelType.h"
#include "Tensor/FFT.h"
#include "Tensor/Linalg.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

constexpr float kTwoPi = 6.283185f;

Array filterbank(const NemotronASRPreprocessConfig& c) {
  return melFilters(static_cast<int>(c.sampleRate), static_cast<int>(c.nFft),
                    static_cast<int>(c.features), 0, std::nullopt, std::string("slaney"),
                    MelScale::slaney);
}

// Pre-emphasis in float64, rounded once: the filter leaves little of the lowest bins, whose
// energy the roundings of a float32 difference would swamp.
double emphasised(const std::vector<float>& x, size_t i, double p) {
  return i == 0 ? x[0] : static_cast<double>(x[i]) - p * static_cast<double>(x[i - 1]);
}

}  // namespace

Array NemotronASRAudio::window(const std::string& name, int winLength, int nFft) {
  const std::string kind = unicodeLowercase(name);
  const int L = std::max(winLength, 0);
  std::vector<float> w;
  const auto symmetric = [&](auto f) {
    if (L <= 1) {
      w = {1.0f};
      return;
    }
    w.resize(static_cast<size_t>(L));
    const float m = static_cast<float>(L - 1);
    for (int j = 0; j < L; ++j) w[static_cast<size_t>(j)] = f(static_cast<float>(j), m);
  };
  if (kind == "hamming") {
    symmetric([](float j, float m) { return 0.54f - 0.46f * std::cos(kTwoPi * j / m); });
  } else if (kind == "blackman") {
    symmetric([](float j, float m) {
      return 0.42f - 0.5f * std::cos(kTwoPi * j / m) + 0.08f * std::cos(2 * kTwoPi * j / m);
    });
  } else if (kind == "bartlett") {
    symmetric([](float j, float m) { return 1 - std::abs((j - m / 2) / (m / 2)); });
  } else {
    w = hanningWindow(L, false).to_vector<float>();
  }
  std::vector<float> fitted(static_cast<size_t>(std::max(nFft, 0)), 0.0f);
  const int length = static_cast<int>(w.size());
  if (length < nFft) {
    const int before = (nFft - length) / 2;
    for (int i = 0; i < length; ++i)
      fitted[static_cast<size_t>(before + i)] = w[static_cast<size_t>(i)];
  } else {
    for (int i = 0; i < nFft; ++i) fitted[static_cast<size_t>(i)] = w[static_cast<size_t>(i)];
  }
  return Array(fitted);
}

NemotronASRAudio::MelBasis::MelBasis(const NemotronASRPreprocessConfig& c)
    : window(NemotronASRAudio::window(c.window, c.winLength(), static_cast<int>(c.nFft))),
      filters(tensor::astype(filterbank(c), Dtype::Float32)) {}

Array NemotronASRAudio::logMelSpectrogram(const Array& audio,
                                          const NemotronASRPreprocessConfig& config) {
  const Dtype inputType = audio.dtype();
  if (audio.size() < 1) throw std::invalid_argument("[logMelSpectrogram] empty audio");
  std::vector<float> x =
      tensor::astype(tensor::reshape(audio, {-1}), Dtype::Float32).to_vector<float>();
  if (config.padTo > 0 && static_cast<int64_t>(x.size()) < config.padTo)
    x.resize(static_cast<size_t>(config.padTo), config.padValue);
  if (config.preemph > 0 && x.size() >= 2) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      y[i] = static_cast<float>(emphasised(x, i, config.preemph));
    x = std::move(y);
  }
  const int nFft = static_cast<int>(config.nFft);
  const Array signal = tensor::astype(Array(x), inputType);
  const Array spectrum = stft(signal, window(config.window, config.winLength(), nFft), nFft,
                              config.hopLength(), PadMode::constant);
  const Array power = tensor::astype(tensor::square(tensor::abs(spectrum)), inputType);
  Array features =
      tensor::log(tensor::matmul(power, tensor::astype(filterbank(config), power.dtype())) +
                  Array(config.logZeroGuardValue, power.dtype()));
  const std::string norm = unicodeLowercase(config.normalize);
  const Dtype working = features.dtype();
  const Array epsilon(1e-5f, working);
  if (norm == "per_feature") {
    // The statistics in float64, rounded once, so they do not depend on a float32 sum's order.
    const int T = features.shape(0);
    const Array stats = tensor::astype(features, Dtype::Float64);
    const Array mean = tensor::mean(stats, 0, true);
    const Array centred = stats - mean;
    const Array deviation = tensor::sqrt(tensor::sum(centred * centred, 0, true) /
                                         Array(static_cast<double>(std::max(T - 1, 1))));
    features =
        (features - tensor::astype(mean, working)) / (tensor::astype(deviation, working) + epsilon);
  } else if (norm != "na" && norm != "none") {
    const Array stats = tensor::astype(features, Dtype::Float64);
    const Array mean = tensor::mean(stats);
    const Array deviation = tensor::sqrt(tensor::mean(tensor::square(stats - mean)));
    features =
        (features - tensor::astype(mean, working)) / (tensor::astype(deviation, working) + epsilon);
  }
  return tensor::astype(tensor::expand_dims(features, 0), inputType);
}

int64_t NemotronASRAudio::frameCount(int64_t sampleCount,
                                     const NemotronASRPreprocessConfig& config) {
  const int64_t half = config.nFft / 2;
  return (sampleCount + 2 * half - config.nFft) / config.hopLength() + 1;
}

Array NemotronASRAudio::logMelFrames(const std::vector<float>& samples, int64_t bufferStart,
                                     int64_t startFrame, int64_t endFrame,
                                     const NemotronASRPreprocessConfig& config,
                                     const std::optional<MelBasis>& melBasis) {
  const MelBasis basis = melBasis ? *melBasis : MelBasis(config);
  const int features = static_cast<int>(config.features);
  const int64_t F = endFrame - startFrame;
  if (F <= 0) return tensor::zeros({1, 0, features});
  const int64_t hop = config.hopLength();
  const int64_t nFft = config.nFft;
  const int64_t half = nFft / 2;
  const int64_t end = bufferStart + static_cast<int64_t>(samples.size());
  const int64_t first = startFrame * hop - half;
  const int64_t last = (endFrame - 1) * hop + nFft - half;
  const bool emphasise = config.preemph > 0 && end > 1;
  std::vector<float> signal(static_cast<size_t>(last - first), 0.0f);
  for (int64_t k = std::max<int64_t>(first, 0); k < std::min(end, last); ++k) {
    const auto i = static_cast<size_t>(k - bufferStart);
    const double v = !emphasise || k == 0 ? samples[i]
                                          : static_cast<double>(samples[i]) -
                                                static_cast<double>(config.preemph) *
                                                    static_cast<double>(samples[i - 1]);
    signal[static_cast<size_t>(k - first)] = static_cast<float>(v);
  }
  const Array framed = tensor::as_strided(
      Array(signal), {static_cast<int>(F), static_cast<int>(nFft)}, {static_cast<int64_t>(hop), 1});
  Array power = tensor::astype(tensor::square(tensor::abs(tensor::fft::rfft(
                                   framed * basis.window, static_cast<int>(nFft), -1))),
                               Dtype::Float32);
  const int rows = static_cast<int>(half + 2);
  if (F < rows) power = tensor::pad(power, {{0, rows - static_cast<int>(F)}, {0, 0}});
  Array mel = tensor::matmul(power, basis.filters);
  if (F < rows) mel = tensor::slice(mel, {0, 0}, {static_cast<int>(F), features});
  return tensor::expand_dims(tensor::log(mel + Array(config.logZeroGuardValue)), 0);
}

}  // namespace corvane
