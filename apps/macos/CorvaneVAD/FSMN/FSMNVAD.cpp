#include "CorvaneVAD/FSMN/FSMNVAD.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneVAD/FSMN/FSMNVADPostprocess.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

const kestro::Logger& log() {
  static const kestro::Logger logger("vad");
  return logger;
}

std::string shapeText(const tensor::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

int checkedRate(std::int64_t rate) {
  if (rate < 1 || rate > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("[FSMNVAD] sample rate " + std::to_string(rate) + " is out of range");
  }
  return static_cast<int>(rate);
}

}  // namespace

tensor::Array applyCMVN(const tensor::Array& features, const std::optional<std::vector<float>>& shift,
                        const std::optional<std::vector<float>>& scale) {
  if (!shift || !scale || features.ndim() != 2) return features;
  const size_t width = static_cast<size_t>(features.shape(1));
  if (shift->size() != width || scale->size() != width) return features;
  return (features + tensor::Array(*shift)) * tensor::Array(*scale);
}

FSMNVAD::FSMNVAD(const FSMNVADConfig& config)
    : config_(config), encoder_(std::make_shared<FSMNVADEncoder>(config.encoder)) {
  register_module("encoder", encoder_);
}

Array FSMNVAD::operator()(const Array& features) {
  return (*encoder_)(features);
}

std::vector<float> FSMNVAD::monoSamples(const Array& audio, std::int64_t sampleRate) const {
  int channels = 0;
  for (int d : audio.shape()) channels += d > 1;
  if (audio.ndim() > 1 && channels > 1) {
    throw std::invalid_argument("[FSMNVAD] audio must be one channel, not " + shapeText(audio.shape()));
  }
  std::vector<float> samples = tensor::astype(tensor::flatten(audio), Dtype::Float32).to_vector<float>();
  if (sampleRate != config_.sampleRate) {
    samples = resampleAudio(samples, checkedRate(sampleRate), static_cast<int>(config_.sampleRate));
  }
  return samples;
}

Array FSMNVAD::featuresOf(const std::vector<float>& samples) const {
  const int rate = static_cast<int>(config_.sampleRate);
  Array scaled = Array(samples) * Array(32768.0f);
  Array fbank = computeFbank(scaled, rate, static_cast<int>(config_.sampleRate * config_.frameLength / 1000),
                             static_cast<int>(config_.sampleRate * config_.frameShift / 1000),
                             static_cast<int>(config_.nMels));
  Array stacked = applyLFR(fbank, static_cast<int>(config_.lfrM), static_cast<int>(config_.lfrN));
  return applyCMVN(stacked, cmvnShift_, cmvnScale_);
}

Array FSMNVAD::extractFeatures(const Array& audio, std::int64_t sampleRate) const {
  return featuresOf(monoSamples(audio, sampleRate));
}

Array FSMNVAD::computeFbank(const Array& samples, int sampleRate, int frameLength, int frameShift,
                            int nMels) {
  const int n = samples.size();
  if (n < frameLength) return tensor::zeros({0, nMels});
  const int frames = (n - frameLength) / frameShift + 1;
  Array x = tensor::as_strided(tensor::contiguous(tensor::astype(samples, Dtype::Float32)),
                               {frames, frameLength}, {frameShift, 1});
  x = x - tensor::mean(x, 1, true);
  if (frameLength > 1) {
    Array previous = tensor::slice(x, {0, 0}, {frames, frameLength - 1});
    Array later = tensor::slice(x, {0, 1}, {frames, frameLength});
    x = tensor::concatenate({tensor::slice(x, {0, 0}, {frames, 1}), later - Array(0.97f) * previous}, 1);
  }
  x = x * hammingWindow(frameLength, false);
  int fftSize = 1;
  while (fftSize < frameLength) fftSize *= 2;
  if (fftSize > frameLength) x = tensor::pad(x, {{0, 0}, {0, fftSize - frameLength}});
  const Array spectrum = tensor::fft::rfft(x, fftSize, -1);
  const Array re = tensor::real(spectrum), im = tensor::imag(spectrum);
  const Array power = re * re + im * im;

  const int bins = fftSize / 2 + 1;
  std::vector<float> weights(static_cast<size_t>(bins) * nMels, 0.0f);
  const float low = 31.748642f;
  const float high = 1127.0f * std::log(1.0f + static_cast<float>(sampleRate) * 0.5f / 700.0f);
  const float delta = (high - low) / static_cast<float>(nMels + 1);
  const float binHz = static_cast<float>(sampleRate) / static_cast<float>(fftSize);
  for (int k = 0; k < fftSize / 2; ++k) {
    const float mel = 1127.0f * std::log(1.0f + binHz * static_cast<float>(k) / 700.0f);
    for (int m = 0; m < nMels; ++m) {
      const float left = low + static_cast<float>(m) * delta;
      const float centre = low + static_cast<float>(m + 1) * delta;
      const float right = low + static_cast<float>(m + 2) * delta;
      const float w = std::min((mel - left) / (centre - left), (right - mel) / (right - centre));
      weights[static_cast<size_t>(k) * nMels + m] = std::max(0.0f, w);
    }
  }
  const Array energies = tensor::matmul(power, Array(weights, {bins, nMels}));
  return tensor::log(tensor::maximum(energies, Array(1e-8f)));
}

Array FSMNVAD::applyLFR(const Array& features, int lfrM, int lfrN) {
  const int rows = features.ndim() == 2 ? features.shape(0) : 0;
  const int width = features.ndim() == 2 ? features.shape(1) : 0;
  if (rows <= 0) return tensor::zeros({0, lfrM * width});
  const int e = (lfrM - 1) / 2;
  const int out = (rows + e + lfrN - 1) / lfrN;
  std::vector<std::int32_t> index;
  index.reserve(static_cast<size_t>(out) * lfrM);
  for (int i = 0; i < out; ++i) {
    for (int j = 0; j < lfrM; ++j) index.push_back(std::clamp(i * lfrN + j - e, 0, rows - 1));
  }
  return tensor::reshape(tensor::take(features, Array(index), 0), {out, lfrM * width});
}

std::vector<std::vector<std::int64_t>> FSMNVAD::detect(const Array& audio, std::int64_t sampleRate) {
  const std::vector<float> samples = monoSamples(audio, sampleRate);
  const Array features = featuresOf(samples);
  const int frames = features.shape(0);
  if (frames == 0) return {};
  const Array probabilities = (*encoder_)(tensor::expand_dims(features, 0));
  tensor::eval(probabilities);
  const int classes = probabilities.shape(2);
  const std::vector<float> flat = tensor::astype(probabilities, Dtype::Float32).to_vector<float>();
  std::vector<std::vector<float>> rows(static_cast<size_t>(frames));
  for (int t = 0; t < frames; ++t) {
    rows[static_cast<size_t>(t)].assign(flat.begin() + static_cast<std::ptrdiff_t>(t) * classes,
                                        flat.begin() + static_cast<std::ptrdiff_t>(t + 1) * classes);
  }
  FSMNVADPostprocess postprocess(config_);
  return postprocess.process(rows, samples);
}

vad::Weights FSMNVAD::sanitize(const vad::Weights& weights) {
  static const std::string prefix = "encoder.";
  vad::Weights out;
  for (const auto& [key, value] : weights) {
    const bool prefixed = key.rfind(prefix, 0) == 0;
    const std::string name = prefixed ? key.substr(prefix.size()) : key;
    if (!out.emplace(name, value).second) {
      throw std::invalid_argument("[FSMNVAD.sanitize] " + name +
                                  " is held both with and without \"encoder.\"");
    }
  }
  return out;
}

std::shared_ptr<FSMNVAD> FSMNVAD::fromModelDirectory(const std::filesystem::path& folder) {
  FSMNVADConfig config;
  vad::decodeJSONFile(folder / "config.json",
                      [&](const nlohmann::json& document) { config = FSMNVADConfig::decode(document); });
  auto model = std::make_shared<FSMNVAD>(config);
  const auto weights = tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
  vad::applyWeightsStrictly(model->encoder(), sanitize(weights));

  if (std::filesystem::exists(folder / "cmvn.json")) {
    CMVNJSON stats;
    vad::decodeJSONFile(folder / "cmvn.json",
                        [&](const nlohmann::json& document) { stats = CMVNJSON::decode(document); });
    model->cmvnShift_ = std::move(stats.shift);
    model->cmvnScale_ = std::move(stats.scale);
  } else if (std::filesystem::exists(folder / "am.mvn")) {
    std::ifstream in(folder / "am.mvn", std::ios::binary);
    if (!in) {
      throw std::filesystem::filesystem_error("Cannot read the CMVN statistics", folder / "am.mvn",
                                              std::make_error_code(std::errc::io_error));
    }
    std::stringstream text;
    text << in.rdbuf();
    auto [shift, scale] = parseKaldiCMVN(text.str());
    model->cmvnShift_ = std::move(shift);
    model->cmvnScale_ = std::move(scale);
  }
  const auto width = static_cast<size_t>(config.lfrM * config.nMels);
  if (model->cmvnShift_ && (model->cmvnShift_->size() != width || model->cmvnScale_->size() != width)) {
    log().notice("CMVN statistics of {} and {} values do not match features of width {}; not applied",
                 kestro::Public(model->cmvnShift_->size()), kestro::Public(model->cmvnScale_->size()),
                 kestro::Public(width));
  }
  return model;
}

kestro::Future<std::shared_ptr<FSMNVAD>> FSMNVAD::fromPretrained(const std::string& repoOrPath,
                                                                 const std::optional<std::string>& hfToken,
                                                                 const HubCache& cache) {
  std::filesystem::path local = repoOrPath;
  if (!repoOrPath.empty() && repoOrPath[0] == '~') {
    if (const char* home = std::getenv("HOME")) local = std::string(home) + repoOrPath.substr(1);
  }
  const bool isFolder = std::filesystem::is_directory(local);
  const std::optional<RepoID> repo = isFolder ? std::nullopt : RepoID::parse(repoOrPath);
  return kestro::runTask(kestro::ConcurrentQueue::global(), [local, repo, hfToken, cache] {
           if (!repo) return fromModelDirectory(local);
           return fromModelDirectory(ModelUtils::resolveOrDownloadModel(
               *repo, ".safetensors", {"cmvn.json", "am.mvn"}, hfToken, cache));
         })
      .result();
}

}  // namespace corvane
