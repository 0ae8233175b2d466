#include "CorvaneTTS/Chatterbox/ChatterboxVoiceEncoder.h"

#include <cmath>
#include <optional>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/FFT.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

int narrow(std::int64_t v) { return static_cast<int>(v); }

Array unitRows(const Array& x) {
  return x / (tensor::sqrt(tensor::sum(x * x, 1, true)) + Array(1e-10f));
}


void replaceEvery(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

Array voiceEncoderMelSpectrogram(const Array& wavIn, const VoiceEncoderConfiguration& hp,
                                 bool isTurbo) {
  const bool single = wavIn.ndim() == 1;
  const Array wav = single ? tensor::expand_dims(wavIn, 0) : wavIn;
  const Array window = hanningWindow(narrow(hp.winSize), false);
  std::vector<Array> rows;
  for (int b = 0; b < wav.shape(0); ++b) {
    const Array row = tensor::reshape(tensor::slice(wav, {b, 0}, {b + 1, wav.shape(1)}), {-1});
    rows.push_back(stft(row.astype(Dtype::Float32), window, narrow(hp.nFft), narrow(hp.hopSize)));
  }
  Array mag = tensor::abs(tensor::stack(rows, 0));
  if (hp.melPower != 1.0f) mag = tensor::power(mag, Array(hp.melPower));
  const Array bank =
      isTurbo ? melFilters(narrow(hp.sampleRate), narrow(hp.nFft), narrow(hp.numMels),
                           static_cast<float>(hp.fmin), static_cast<float>(hp.fmax), std::nullopt,
                           MelScale::htk)
              : melFilters(narrow(hp.sampleRate), narrow(hp.nFft), narrow(hp.numMels),
                           static_cast<float>(hp.fmin), static_cast<float>(hp.fmax),
                           std::string("slaney"), MelScale::slaney);
  Array mel = tensor::transpose(tensor::matmul(mag, bank), {0, 2, 1});
  if (hp.melType == "db")
    mel = Array(20.0f) * tensor::log10(tensor::maximum(mel, Array(hp.stftMagnitudeMin)));
  return single ? tensor::squeeze(mel, 0) : mel;
}

VoiceEncoder::VoiceEncoder(const VoiceEncoderConfiguration& hp_)
    : hp(hp_),
      lstm1(narrow(hp_.numMels), narrow(hp_.veHiddenSize)),
      lstm2(narrow(hp_.veHiddenSize), narrow(hp_.veHiddenSize)),
      lstm3(narrow(hp_.veHiddenSize), narrow(hp_.veHiddenSize)),
      proj(narrow(hp_.veHiddenSize), narrow(hp_.speakerEmbedSize)),
      similarityWeight(Array(10.0f)),
      similarityBias(Array(-5.0f)) {
  register_module("lstm1", lstm1);
  register_module("lstm2", lstm2);
  register_module("lstm3", lstm3);
  register_module("proj", proj);
  register_parameter("similarity_weight", similarityWeight);
  register_parameter("similarity_bias", similarityBias);
}

std::map<std::string, Array> VoiceEncoder::sanitize(const std::map<std::string, Array>& weights) {
  for (const auto& [k, v] : weights)
    if (k.starts_with("lstm1.") || k.starts_with("lstm2.") || k.starts_with("lstm3."))
      return weights;
  static const auto pattern =
      kestro::Regex::create(R"(lstm\.(weight_ih|weight_hh|bias_ih|bias_hh)_l(\d+))");
  std::map<std::string, Array> out;
  std::map<long long, Array> inputBias, recurrentBias;
  for (const auto& [key, value] : weights) {
    if (key.starts_with("lstm.layers.")) {
      std::string k = key;
      replaceEvery(k, "lstm.layers.0", "lstm1");
      replaceEvery(k, "lstm.layers.1", "lstm2");
      replaceEvery(k, "lstm.layers.2", "lstm3");
      out.insert_or_assign(k, value);
      continue;
    }
    if (key.find("lstm.") == std::string::npos || !pattern.value().firstMatch(key)) {
      out.insert_or_assign(key, value);
      continue;
    }
    // The last dotted component names the tensor; its last "_" piece is "l<n>".
    std::vector<std::string> parts;
    for (size_t at = 0; at <= key.size();) {
      const size_t dot = std::min(key.find('.', at), key.size());
      if (dot > at) parts.push_back(key.substr(at, dot - at));
      at = dot + 1;
    }
    const std::string component = parts.empty() ? std::string() : parts.back();
    std::string piece = component.substr(component.rfind('_') == std::string::npos
                                             ? 0
                                             : component.rfind('_') + 1);
    std::string digits;
    for (char c : piece)
      if (c != 'l') digits += c;
    std::optional<long long> n;
    if (!digits.empty() && digits.size() < 10 &&
        digits.find_first_not_of("0123456789") == std::string::npos)
      n = std::stoll(digits);
    if (!n) {
      out.insert_or_assign(key, value);
      continue;
    }
    const std::string layer = "lstm" + std::to_string(*n + 1);
    if (component.find("weight_ih") != std::string::npos)
      out.insert_or_assign(layer + ".Wx", value);
    else if (component.find("weight_hh") != std::string::npos)
      out.insert_or_assign(layer + ".Wh", value);
    else if (component.find("bias_ih") != std::string::npos)
      inputBias.insert_or_assign(*n, value);
    else if (component.find("bias_hh") != std::string::npos)
      recurrentBias.insert_or_assign(*n, value);
  }
  for (const auto& [n, b] : inputBias)
    if (auto it = recurrentBias.find(n); it != recurrentBias.end())
      out.insert_or_assign("lstm" + std::to_string(n + 1) + ".bias", b + it->second);
  // The published checkpoints store the two similarity scalars as one-element vectors.
  for (const char* name : {"similarity_weight", "similarity_bias"})
    if (auto it = out.find(name); it != out.end() && it->second.size() == 1)
      it->second = tensor::reshape(it->second, {});
  return out;
}

Array VoiceEncoder::operator()(const Array& mels) {
  const Array h1 = (*lstm1)(mels).first;
  const Array h2 = (*lstm2)(h1).first;
  Array h3 = (*lstm3)(h2).first;
  if (h3.ndim() == 3) {
    const int t = h3.shape(1);
    h3 = tensor::squeeze(tensor::slice(h3, {0, t - 1, 0}, {h3.shape(0), t, h3.shape(2)}), 1);
  }
  Array e = (*proj)(h3);
  if (hp.veFinalRelu) e = tensor::maximum(e, Array(0.0f));
  return unitRows(e);
}

Array VoiceEncoder::inference(const Array& mels, const std::vector<int>& melLens, float overlap,
                              float minCoverage) {
  const int w = narrow(hp.vePartialFrames);
  if (mels.ndim() != 3 || mels.shape(2) != hp.numMels)
    throw AudioGenerationError::invalidInput("Voice encoder mels must be [B, T, " +
                                             std::to_string(hp.numMels) + "]");
  if (melLens.empty() || static_cast<int>(melLens.size()) != mels.shape(0))
    throw AudioGenerationError::invalidInput("Voice encoder needs one length per row, got " +
                                             std::to_string(melLens.size()));
  const float stepF = std::round((1.0f - overlap) * static_cast<float>(w));
  if (!std::isfinite(stepF) || stepF < 1 || stepF > static_cast<float>(w))
    throw AudioGenerationError::invalidInput("Voice encoder overlap " + std::to_string(overlap) +
                                             " gives no usable window step");
  const int step = static_cast<int>(stepF);
  std::vector<int> counts;
  int needed = 0;
  for (int n : melLens) {
    if (n < 1 || n > mels.shape(1))
      throw AudioGenerationError::invalidInput("Voice encoder length " + std::to_string(n) +
                                               " outside 1 ... " + std::to_string(mels.shape(1)));
    const int r = std::max(n - w + step, 0);
    int count = r / step;
    const int rest = r % step;
    if (count == 0 ||
        static_cast<float>(rest + w - step) / static_cast<float>(w) >= minCoverage)
      ++count;
    counts.push_back(count);
    needed = std::max(needed, w + step * (count - 1));
  }
  Array x = mels.astype(Dtype::Float32);
  if (needed > x.shape(1))
    x = tensor::concatenate(
        {x, tensor::zeros({x.shape(0), needed - x.shape(1), x.shape(2)}, Dtype::Float32)}, 1);
  std::vector<Array> windows;
  for (int i = 0; i < x.shape(0); ++i)
    for (int j = 0; j < counts[i]; ++j)
      windows.push_back(tensor::slice(x, {i, step * j, 0}, {i + 1, step * j + w, x.shape(2)}));
  const Array all = (*this)(tensor::concatenate(windows, 0));
  std::vector<Array> means;
  int at = 0;
  for (int c : counts) {
    means.push_back(tensor::mean(tensor::slice(all, {at, 0}, {at + c, all.shape(1)}), 0));
    at += c;
  }
  return unitRows(tensor::stack(means, 0));
}

}  // namespace corvane
