#include "CorvaneTTS/OuteTTS/OuteTTSSpeaker.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/Files.h"
#include "Tensor/FFT.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

bool codeInRange(std::int64_t code) {
  return code >= 0 && code <= 1023;
}
bool featureInRange(std::int64_t value) {
  return value >= 0 && value <= 100;
}

OuteTTSFeatures decodeFeatures(const nlohmann::json& json, const std::string& path) {
  using decoding::required;
  decoding::expectObject(json, path);
  OuteTTSFeatures f;
  f.energy = required<std::int64_t>(json, "energy", path);
  f.spectralCentroid = required<std::int64_t>(json, "spectral_centroid", path);
  f.pitch = required<std::int64_t>(json, "pitch", path);
  return f;
}

std::vector<std::int64_t> decodeCodes(const nlohmann::json& object, const char* key,
                                      const std::string& path) {
  const auto* list = decoding::member(object, key, path);
  const std::string here = decoding::childPath(path, key);
  if (!list)
    throw DecodingError(DecodingError::Kind::keyNotFound, here,
                        "Missing key \"" + std::string(key) + "\"");
  if (!list->is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, here, "Expected an array of integers");
  std::vector<std::int64_t> codes;
  for (std::size_t i = 0; i < list->size(); ++i) {
    std::int64_t code = 0;
    decoding::decode((*list)[i], decoding::childPath(here, i), code);
    codes.push_back(code);
  }
  return codes;
}

nlohmann::ordered_json encodeFeatures(const OuteTTSFeatures& f) {
  nlohmann::ordered_json j;
  j["energy"] = f.energy;
  j["spectral_centroid"] = f.spectralCentroid;
  j["pitch"] = f.pitch;
  return j;
}

}  // namespace

void OuteTTSSpeaker::validate() const {
  if (blank(text) || words.empty())
    throw AudioGenerationError::invalidInput(
        "OuteTTS speaker needs a transcript and aligned words");
  for (const auto& w : words) {
    const bool ok =
        std::isfinite(w.duration) && w.duration >= 0 && !w.word.empty() && !w.c1.empty() &&
        w.c2.size() == w.c1.size() && std::all_of(w.c1.begin(), w.c1.end(), codeInRange) &&
        std::all_of(w.c2.begin(), w.c2.end(), codeInRange) && featureInRange(w.features.energy) &&
        featureInRange(w.features.spectralCentroid) && featureInRange(w.features.pitch);
    if (!ok)
      throw AudioGenerationError::invalidInput("Invalid OuteTTS speaker word or codec frame");
  }
}

OuteTTSSpeaker OuteTTSSpeaker::decode(const nlohmann::json& json) {
  using decoding::required;
  const std::string root;
  decoding::expectObject(json, root);
  OuteTTSSpeaker s;
  s.text = required<std::string>(json, "text", root);
  const auto* list = decoding::member(json, "words", root);
  if (!list)
    throw DecodingError(DecodingError::Kind::keyNotFound, "words", "Missing key \"words\"");
  if (!list->is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, "words", "Expected an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string path = decoding::childPath("words", i);
    const auto& item = (*list)[i];
    decoding::expectObject(item, path);
    Word w;
    w.word = required<std::string>(item, "word", path);
    w.duration = required<double>(item, "duration", path);
    w.c1 = decodeCodes(item, "c1", path);
    w.c2 = decodeCodes(item, "c2", path);
    const auto* features = decoding::member(item, "features", path);
    if (!features)
      throw DecodingError(DecodingError::Kind::keyNotFound, decoding::childPath(path, "features"),
                          "Missing key \"features\"");
    w.features = decodeFeatures(*features, decoding::childPath(path, "features"));
    s.words.push_back(std::move(w));
  }
  if (const auto* global = decoding::member(json, "global_features", root))
    s.globalFeatures = decodeFeatures(*global, "global_features");
  return s;
}

std::string OuteTTSSpeaker::encode() const {
  nlohmann::ordered_json j;
  j["text"] = text;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& w : words) {
    nlohmann::ordered_json item;
    item["word"] = w.word;
    item["duration"] = w.duration;
    item["c1"] = w.c1;
    item["c2"] = w.c2;
    item["features"] = encodeFeatures(w.features);
    list.push_back(std::move(item));
  }
  j["words"] = std::move(list);
  if (globalFeatures) j["global_features"] = encodeFeatures(*globalFeatures);
  return j.dump();
}

OuteTTSSpeaker OuteTTSSpeaker::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error(
        "Cannot read the speaker file", file,
        std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream bytes;
  bytes << in.rdbuf();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(bytes.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                        std::string("The speaker file is not JSON: ") + e.what());
  }
  OuteTTSSpeaker speaker = decode(json);
  speaker.validate();
  return speaker;
}

void OuteTTSSpeaker::save(const std::filesystem::path& file) const {
  validate();
  kestro::writeFileAtomically(file, encode());
}

// ---------------------------------------------------------------- loudness

namespace {

struct Biquad {
  double b0, b1, b2, a1, a2;
  void run(std::vector<double>& x) const {
    double z1 = 0, z2 = 0;  // transposed direct form II
    for (double& v : x) {
      const double y = b0 * v + z1;
      z1 = b1 * v - a1 * y + z2;
      z2 = b2 * v - a2 * y;
      v = y;
    }
  }
};

Biquad highShelf(double rate) {
  const double f = 1681.974450955533, Q = 0.7071752369554196, G = 3.999843853973347;
  const double K = std::tan(std::numbers::pi * f / rate);
  const double Vh = std::pow(10.0, G / 20.0), Vb = std::pow(Vh, 0.4996667741545416);
  const double a0 = K * K + K / Q + 1;
  return {(K * K + Vb * K / Q + Vh) / a0, 2 * (K * K - Vh) / a0, (K * K - Vb * K / Q + Vh) / a0,
          2 * (K * K - 1) / a0, (K * K - K / Q + 1) / a0};
}

Biquad highPass(double rate) {
  const double f = 38.13547087602444, Q = 0.5003270373238773;
  const double K = std::tan(std::numbers::pi * f / rate);
  const double a0 = K * K + K / Q + 1;
  return {1.0, -2.0, 1.0, 2 * (K * K - 1) / a0, (K * K - K / Q + 1) / a0};
}

std::vector<float> floatSamples(const Array& audio) {
  return tensor::astype(audio, Dtype::Float32).to_vector<float>();
}

}  // namespace

Array normalizeLoudness(const Array& audio, int sampleRate) {
  const std::vector<float> input = floatSamples(audio);
  if (input.empty() ||
      std::any_of(input.begin(), input.end(), [](float v) { return !std::isfinite(v); }))
    throw AudioGenerationError::audioDecodingFailed("OuteTTS audio is empty or nonfinite");
  const Array unchanged(input, {static_cast<int>(input.size())}, Dtype::Float32);
  const auto B = static_cast<std::int64_t>(std::round(sampleRate * 0.4));
  if (B <= 0) return unchanged;
  std::vector<double> x(input.begin(), input.end());
  if (static_cast<std::int64_t>(x.size()) < B) x.resize(static_cast<std::size_t>(B), 0.0);
  highShelf(sampleRate).run(x);
  highPass(sampleRate).run(x);
  std::vector<double> running(x.size() + 1, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) running[i + 1] = running[i] + x[i] * x[i];
  const std::int64_t n = static_cast<std::int64_t>(x.size()),
                     step = std::max<std::int64_t>(B / 4, 1);
  std::vector<double> blocks;
  for (std::int64_t start = 0; start <= n - B; start += step) {
    const double z = (running[start + B] - running[start]) / static_cast<double>(B);
    if (-0.691 + 10 * std::log10(z) > -70) blocks.push_back(z);
  }
  if (blocks.empty()) return unchanged;
  double mean = 0;
  for (double z : blocks) mean += z;
  mean /= static_cast<double>(blocks.size());
  double kept = 0;
  std::size_t count = 0;
  for (double z : blocks)
    if (z > 0.1 * mean) kept += z, ++count;
  if (count == 0) return unchanged;
  const double loudness = -0.691 + 10 * std::log10(kept / static_cast<double>(count));
  double gain = std::pow(10.0, (-18.0 - loudness) / 20.0);
  float peak = 0;
  for (float v : input) peak = std::max(peak, std::fabs(v));
  if (peak > 0) gain = std::min(gain, 0.8912509381337456 / peak);
  std::vector<float> out(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) out[i] = static_cast<float>(input[i] * gain);
  return Array(out, {static_cast<int>(out.size())}, Dtype::Float32);
}

// ---------------------------------------------------------------- features

namespace {

float meanPitch(const std::vector<float>& samples, int sampleRate) {
  constexpr int kFrame = 400, kHop = 160, kFFT = 800;
  std::vector<float> x = samples;
  x.resize(x.size() + static_cast<std::size_t>((kFrame - static_cast<int>(x.size() % kHop)) % kHop),
           0.0f);
  const int N = static_cast<int>(x.size());
  if (N < kFrame) return 0;
  const int frames = (N - kFrame) / kHop + 1;
  const auto window = hanningWindow(kFrame, false).to_vector<float>();
  std::vector<float> framed(static_cast<std::size_t>(frames) * kFrame);
  for (int f = 0; f < frames; ++f)
    for (int i = 0; i < kFrame; ++i) framed[f * kFrame + i] = x[f * kHop + i] * window[i];
  const Array spectrum =
      tensor::fft::rfft(Array(framed, {frames, kFrame}, Dtype::Float32), kFFT, -1);
  const Array power = tensor::astype(tensor::abs(spectrum), Dtype::Float32);
  const Array correlation = tensor::fft::irfft(power * power, kFFT, -1);
  const auto r = tensor::astype(correlation, Dtype::Float32).to_vector<float>();
  const int minLag = sampleRate >= 600 ? sampleRate / 600 : 1;
  const int maxLag = std::min(sampleRate / 75, kFrame);
  float total = 0;
  for (int f = 0; f < frames; ++f) {
    const float* a = r.data() + static_cast<std::size_t>(f) * kFFT;
    float frequency = 0;
    if (maxLag > minLag) {
      int lag = minLag;
      for (int l = minLag + 1; l < maxLag; ++l)
        if (a[l] > a[lag]) lag = l;
      const int c = std::clamp(lag, 1, kFrame - 2);
      const float delta = 0.5f * (a[c - 1] - a[c + 1]) / (a[c - 1] - 2 * a[c] + a[c + 1] + 1e-8f);
      if (a[lag] / (a[0] + 1e-8f) > 0.3f)
        frequency = static_cast<float>(sampleRate) / (static_cast<float>(lag) + delta);
    }
    total += std::clamp(frequency, 75.0f, 600.0f);
  }
  const float p = (total / static_cast<float>(frames) - 75.0f) / 525.0f;
  return p >= 1 ? 100.0f : std::max(p, 0.0f) * 100.0f;
}

}  // namespace

OuteTTSFeatures extractFeatures(const Array& audio, int sampleRate) {
  const std::vector<float> x = floatSamples(audio);
  if (x.empty()) return {};
  const int n = static_cast<int>(x.size());
  const auto magnitudes =
      tensor::astype(tensor::abs(tensor::fft::rfft(Array(x, {n}, Dtype::Float32))), Dtype::Float32)
          .to_vector<float>();
  const int M = static_cast<int>(magnitudes.size());
  float weighted = 0, sum = 0;
  for (int k = 0; k < M; ++k) {
    weighted += magnitudes[k] * (static_cast<float>(k) / static_cast<float>(std::max(M - 1, 1)));
    sum += magnitudes[k];
  }
  const float centroid = weighted / (sum + 1e-10f);
  float squares = 0;
  for (float v : x) squares += v * v;
  const float rms = std::sqrt(squares / static_cast<float>(n));
  const auto nearest = [](float v) { return static_cast<std::int64_t>(std::nearbyint(v)); };
  return {nearest(rms * 100.0f), nearest(centroid * 100.0f), nearest(meanPitch(x, sampleRate))};
}

}  // namespace corvane
