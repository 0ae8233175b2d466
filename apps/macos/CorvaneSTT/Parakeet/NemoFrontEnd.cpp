#include "CorvaneSTT/Parakeet/NemoFrontEnd.h"

#include <stdexcept>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/NemotronASR/NemotronASRFrontEnd.h"
#include "Tensor/Linalg.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

Array nemoLogMelFeatures(const Array& audio, const ParakeetPreprocessConfig& config) {
  const Dtype inputType = audio.dtype();
  const int hop = static_cast<int>(config.hopLength());
  const int win = static_cast<int>(config.winLength());
  const int nFft = static_cast<int>(config.nFft);
  const int64_t N = audio.size();
  if (hop < 1) throw std::invalid_argument("[nemoLogMelFeatures] hop below one sample");
  if (N < 1) throw std::invalid_argument("[nemoLogMelFeatures] empty audio");
  const int64_t V = N / hop;
  if (config.normalizeValidFrames && V < 2)
    throw std::invalid_argument("[nemoLogMelFeatures] fewer than two valid frames");

  Array x = tensor::reshape(audio, {-1});
  if (config.normalizeValidFrames) x = tensor::astype(x, Dtype::Float32);
  if (config.padTo >= 1 && N < config.padTo)
    x = tensor::pad(x, {{0, static_cast<int>(config.padTo - N)}}, Array(config.padValue));
  if (config.preemph > 0 && x.size() >= 2) {
    // In float64, rounded once: the filter leaves little of the lowest bins, whose energy the
    // roundings of a float32 difference would swamp.
    const int L = static_cast<int>(x.size());
    const Dtype t = x.dtype();
    const Array xd = tensor::astype(x, Dtype::Float64);
    const Array rest = tensor::slice(xd, {1}, {L}) -
                       Array(static_cast<double>(config.preemph)) * tensor::slice(xd, {0}, {L - 1});
    x = tensor::astype(tensor::concatenate({tensor::slice(xd, {0}, {1}), rest}), t);
  }
  const Array window = NemotronASRAudio::window(config.window, win, nFft);
  const Array spectrum = stft(tensor::astype(x, Dtype::Float32), window, nFft, hop, PadMode::constant);
  const Dtype working = config.normalizeValidFrames ? Dtype::Float32 : inputType;
  const Array power = tensor::astype(tensor::square(tensor::abs(spectrum)), working);
  const Array filters = tensor::astype(
      melFilters(static_cast<int>(config.sampleRate), nFft, static_cast<int>(config.features), 0,
                 std::nullopt, std::string("slaney"), MelScale::slaney),
      working);
  Array features = tensor::log(tensor::matmul(power, filters) + Array(config.logZeroGuardValue, working));

  const int T = features.shape(0);
  const int F = features.shape(1);
  const Array epsilon(1e-5f, working);
  if (config.normalize == "per_feature") {
    const int n = config.normalizeValidFrames ? static_cast<int>(std::min<int64_t>(V, T)) : T;
    // The statistics in float64, rounded once, so that they do not depend on the order of a
    // float32 sum over the frames.
    const Array stats = tensor::astype(tensor::slice(features, {0, 0}, {n, F}), Dtype::Float64);
    const Array mean = tensor::mean(stats, 0, true);
    const Array centred = stats - mean;
    const Array deviation = tensor::sqrt(tensor::sum(centred * centred, 0, true) /
                                         Array(static_cast<double>(std::max(n - 1, 1))));
    features = (features - tensor::astype(mean, working)) /
               (tensor::astype(deviation, working) + epsilon);
  } else {
    const Array mean = tensor::mean(features);
    const Array deviation = tensor::sqrt(tensor::mean(tensor::square(features - mean)));
    features = (features - mean) / (deviation + epsilon);
  }
  if (config.normalizeValidFrames && V < T) {
    const Array valid = tensor::reshape(tensor::arange(T), {T, 1}) < Array(static_cast<int>(V));
    features = tensor::where(valid, features, Array(0.0f, features.dtype()));
  }
  return tensor::astype(tensor::expand_dims(features, 0), inputType);
}

}  // namespace corvane
