#include "CorvaneVAD/Silero/SileroVAD.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Foundation/Thread.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/LSTM.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using tensor::Slice;

namespace {

constexpr int kHidden = 128;

std::string shapeText(const tensor::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Samples as [B, N] float32; other ranks are a caller error.
Array batchedSamples(const Array& samples, const char* op) {
  Array x = tensor::astype(samples, Dtype::Float32);
  if (x.ndim() == 1) x = tensor::expand_dims(x, 0);
  if (x.ndim() != 2) {
    throw std::invalid_argument(std::string("[SileroVAD.") + op + "] samples must be [N] or [B, N], not " +
                                shapeText(samples.shape()));
  }
  return x;
}

void checkRecurrentState(const std::optional<Array>& state, int batch, const char* op) {
  if (!state) return;
  const tensor::Shape expected{2, batch, kHidden};
  if (state->shape() != expected) {
    throw std::invalid_argument(std::string("[SileroVAD.") + op + "] state must be " +
                                shapeText(expected) + ", not " + shapeText(state->shape()));
  }
}

}  // namespace

SileroVADError SileroVADError::invalidRepositoryID(const std::string& identifier) {
  return SileroVADError(Case::invalidRepositoryID, "Invalid repository ID: " + identifier, identifier, {});
}

SileroVADError SileroVADError::unsupportedSampleRate(std::int64_t rate) {
  return SileroVADError(Case::unsupportedSampleRate,
                        "Silero VAD supports 8000 Hz and 16000 Hz audio (got " + std::to_string(rate) + ")",
                        "", {rate});
}

SileroVADError SileroVADError::stateSampleRateMismatch(std::int64_t expected, std::int64_t got) {
  return SileroVADError(Case::stateSampleRateMismatch,
                        "Streaming state is for " + std::to_string(expected) + " Hz, got " +
                            std::to_string(got) + " Hz",
                        "", {expected, got});
}

SileroVADError SileroVADError::unexpectedChunkSize(std::int64_t expected, std::int64_t got) {
  return SileroVADError(Case::unexpectedChunkSize,
                        "Expected " + std::to_string(expected) + " samples per chunk, got " +
                            std::to_string(got),
                        "", {expected, got});
}

SileroVADError SileroVADError::insufficientReflectPadInput(std::int64_t samples, std::int64_t pad) {
  return SileroVADError(Case::insufficientReflectPadInput,
                        "Reflect padding of " + std::to_string(pad) + " requires more than " +
                            std::to_string(pad) + " samples (got " + std::to_string(samples) + ")",
                        "", {samples, pad});
}

/// One rate's network: a learned STFT, four convolutions, one LSTM layer and a 1x1 output.
class SileroVADBranch : public tensor::nn::Module {
 public:
  using Conv1d = tensor::nn::Conv1d;

  explicit SileroVADBranch(const SileroVADBranchConfig& c)
      : config(c),
        stftConv(1, static_cast<int>(2 * c.cutoff), static_cast<int>(c.filterLength),
                 static_cast<int>(c.hopLength), 0, 1, 1, Conv1d::Bias::No),
        conv1(static_cast<int>(c.cutoff), 128, 3, 1, 1),
        conv2(128, 64, 3, 2, 1),
        conv3(64, 64, 3, 2, 1),
        conv4(64, 128, 3, 1, 1),
        lstm(128, kHidden),
        finalConv(128, 1, 1) {
    register_module("stft_conv", stftConv);
    register_module("conv1", conv1);
    register_module("conv2", conv2);
    register_module("conv3", conv3);
    register_module("conv4", conv4);
    register_module("lstm", lstm);
    register_module("final_conv", finalConv);
  }

  /// x [B, N] with N > pad and N + pad >= filterLength; state [2, B, 128] or none.
  std::pair<Array, Array> forward(const Array& samples, const std::optional<Array>& state) {
    Array x = samples;
    const int batch = x.shape(0);
    const int n = x.shape(1);
    const int pad = static_cast<int>(config.pad);
    if (pad > 0) {
      // Mirror about the last sample without repeating it: N-2, N-3, ..., N-1-pad.
      const std::optional<std::int64_t> stop =
          n - 2 - pad >= 0 ? std::optional<std::int64_t>(n - 2 - pad) : std::nullopt;
      x = tensor::concatenate({x, tensor::slice(x, {Slice(), Slice(n - 2, stop, -1)})}, 1);
    }
    Array spectrum = stftConv(tensor::expand_dims(x, 2));
    const int frames = spectrum.shape(1);
    const int cutoff = static_cast<int>(config.cutoff);
    Array re = tensor::slice(spectrum, {0, 0, 0}, {batch, frames, cutoff});
    Array im = tensor::slice(spectrum, {0, 0, cutoff}, {batch, frames, 2 * cutoff});
    Array h = tensor::sqrt(re * re + im * im);
    h = tensor::nn::relu(conv1(h));
    h = tensor::nn::relu(conv2(h));
    h = tensor::nn::relu(conv3(h));
    h = tensor::nn::relu(conv4(h));
    std::optional<Array> hidden, cell;
    if (state) {
      hidden = tensor::take(*state, 0, 0);
      cell = tensor::take(*state, 1, 0);
    }
    auto [hs, cs] = lstm(h, hidden, cell);
    const int last = hs.shape(1) - 1;
    Array next = tensor::stack({tensor::take(hs, last, 1), tensor::take(cs, last, 1)}, 0);
    Array out = tensor::sigmoid(finalConv(tensor::nn::relu(hs)));
    return {tensor::mean(tensor::squeeze(out, 2), 1, true), next};
  }

  SileroVADBranchConfig config;
  tensor::nn::Child<Conv1d> stftConv, conv1, conv2, conv3, conv4;
  tensor::nn::Child<tensor::nn::LSTM> lstm;
  tensor::nn::Child<Conv1d> finalConv;
};

SileroVAD::SileroVAD(const SileroVADConfig& config)
    : config_(config),
      branch16k_(std::make_shared<SileroVADBranch>(config.branch16k)),
      branch8k_(std::make_shared<SileroVADBranch>(config.branch8k)) {
  register_module("branch16k", branch16k_);
  register_module("branch8k", branch8k_);
}

SileroVAD::~SileroVAD() = default;

SileroVADBranch& SileroVAD::branch(std::int64_t sampleRate) {
  if (sampleRate == 16000) return *branch16k_;
  if (sampleRate == 8000) return *branch8k_;
  throw SileroVADError::unsupportedSampleRate(sampleRate);
}

std::pair<Array, Array> SileroVAD::operator()(const Array& samples, const std::optional<Array>& state,
                                              std::int64_t sampleRate) {
  SileroVADBranch& b = branch(sampleRate);
  Array x = batchedSamples(samples, "callAsFunction");
  const std::int64_t n = x.shape(1);
  if (n <= b.config.pad) throw SileroVADError::insufficientReflectPadInput(n, b.config.pad);
  if (n + b.config.pad < b.config.filterLength) {
    throw std::invalid_argument("[SileroVAD.callAsFunction] " + std::to_string(n) +
                                " samples leave no STFT frame of " +
                                std::to_string(b.config.filterLength));
  }
  checkRecurrentState(state, x.shape(0), "callAsFunction");
  return b.forward(x, state);
}

SileroVADStreamingState SileroVAD::initialState(int batchSize, std::int64_t sampleRate) const {
  const SileroVADBranchConfig& c =
      sampleRate == 16000 ? config_.branch16k
      : sampleRate == 8000 ? config_.branch8k
                           : throw SileroVADError::unsupportedSampleRate(sampleRate);
  if (batchSize < 1) {
    throw std::invalid_argument("[SileroVAD.initialState] batchSize must be positive, not " +
                                std::to_string(batchSize));
  }
  return {std::nullopt, tensor::zeros({batchSize, static_cast<int>(c.contextSize)}), sampleRate};
}

std::pair<Array, SileroVADStreamingState> SileroVAD::feed(
    const Array& chunk, const std::optional<SileroVADStreamingState>& state, std::int64_t sampleRate) {
  SileroVADBranch& b = branch(sampleRate);
  Array x = batchedSamples(chunk, "feed");
  const int batch = x.shape(0);
  const int chunkSize = static_cast<int>(b.config.chunkSize);
  const int contextSize = static_cast<int>(b.config.contextSize);
  if (x.shape(1) != chunkSize) throw SileroVADError::unexpectedChunkSize(chunkSize, x.shape(1));
  SileroVADStreamingState current = state ? *state : initialState(batch, sampleRate);
  if (current.sampleRate != sampleRate) {
    throw SileroVADError::stateSampleRateMismatch(current.sampleRate, sampleRate);
  }
  const tensor::Shape contextShape{batch, contextSize};
  if (current.context.shape() != contextShape) {
    throw std::invalid_argument("[SileroVAD.feed] context must be " + shapeText(contextShape) +
                                ", not " + shapeText(current.context.shape()));
  }
  checkRecurrentState(current.lstmState, batch, "feed");
  Array window =
      tensor::concatenate({tensor::astype(current.context, Dtype::Float32), x}, 1);
  auto [probability, recurrent] = b.forward(window, current.lstmState);
  SileroVADStreamingState next{
      recurrent, tensor::slice(x, {0, chunkSize - contextSize}, {batch, chunkSize}), sampleRate};
  return {probability, next};
}

Array SileroVAD::predictProba(const Array& audio, std::int64_t sampleRate, int evalEvery) {
  SileroVADBranch& b = branch(sampleRate);
  if (evalEvery < 1) {
    throw std::invalid_argument("[SileroVAD.predictProba] evalEvery must be at least 1, not " +
                                std::to_string(evalEvery));
  }
  const bool oneAxis = audio.ndim() == 1;
  Array x = batchedSamples(audio, "predictProba");
  const int batch = x.shape(0);
  const std::int64_t n = x.shape(1);
  if (n == 0) return oneAxis ? tensor::zeros({0}) : tensor::zeros({batch, 0});
  const std::int64_t c = b.config.contextSize;
  const std::int64_t d = b.config.chunkSize;
  const std::int64_t r = (d - n % d) % d;
  if (c + n + r > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("[SileroVAD.predictProba] a signal of " + std::to_string(n) +
                                " samples is too long");
  }
  x = tensor::concatenate({tensor::zeros({batch, static_cast<int>(c)}), x,
                           tensor::zeros({batch, static_cast<int>(r)})},
                          1);
  const std::int64_t chunks = (n + r) / d;
  std::vector<Array> probabilities;
  probabilities.reserve(static_cast<size_t>(chunks));
  std::optional<Array> state;
  for (std::int64_t k = 0; k < chunks; ++k) {
    const int start = static_cast<int>(k * d);
    Array window = tensor::slice(x, {0, start}, {batch, start + static_cast<int>(c + d)});
    auto [probability, next] = b.forward(window, state);
    state = next;
    probabilities.push_back(probability);
    if ((k + 1) % evalEvery == 0) tensor::async_eval(probability, next);
  }
  if (chunks % evalEvery != 0) tensor::async_eval(probabilities.back(), *state);
  Array all = tensor::concatenate(probabilities, 1);
  return oneAxis ? tensor::take(all, 0, 0) : all;
}

std::vector<SileroVADTimestamp> SileroVAD::getSpeechTimestamps(
    const Array& audio, std::int64_t sampleRate, std::optional<float> threshold,
    std::optional<std::int64_t> minSpeechDurationMs, std::optional<std::int64_t> minSilenceDurationMs,
    std::optional<std::int64_t> speechPadMs) {
  Array probabilities = predictProba(audio, sampleRate, 16);
  tensor::eval(probabilities);
  const std::int64_t length = audio.ndim() == 0 ? 0 : audio.shape(audio.ndim() - 1);
  return probsToTimestamps(probabilities, length, sampleRate, threshold.value_or(config_.threshold),
                           minSpeechDurationMs.value_or(config_.minSpeechDurationMs),
                           minSilenceDurationMs.value_or(config_.minSilenceDurationMs),
                           speechPadMs.value_or(config_.speechPadMs));
}

std::vector<SileroVADTimestamp> SileroVAD::probsToTimestamps(
    const Array& probabilities, std::int64_t audioLen, std::int64_t sampleRate, float threshold,
    std::int64_t minSpeechDurationMs, std::int64_t minSilenceDurationMs, std::int64_t speechPadMs) {
  std::vector<float> p;
  if (probabilities.ndim() == 1) {
    p = tensor::astype(probabilities, Dtype::Float32).to_vector<float>();
  } else if (probabilities.ndim() == 2 && probabilities.shape(0) > 0) {
    p = tensor::astype(tensor::take(probabilities, 0, 0), Dtype::Float32).to_vector<float>();
  }
  const std::int64_t length = std::max<std::int64_t>(audioLen, 0);
  const std::int64_t window = sampleRate == 16000 ? 512 : 256;
  const float negThreshold = std::max(threshold - 0.15f, 0.01f);
  const float rate = static_cast<float>(sampleRate);
  const float minSpeech = rate * static_cast<float>(minSpeechDurationMs) / 1000.0f;
  const float minSilence = rate * static_cast<float>(minSilenceDurationMs) / 1000.0f;
  // Held within [0, L]: a huge or non-finite pad must not overflow the conversion, and a
  // negative one would turn segments inside out.
  const float padSamples = rate * static_cast<float>(speechPadMs) / 1000.0f;
  const std::int64_t pad =
      !(padSamples > 0.0f) ? 0
      : padSamples >= static_cast<float>(length) ? length
                                                 : static_cast<std::int64_t>(padSamples);

  struct Run {
    std::int64_t start, end;
  };
  std::vector<Run> runs;
  bool triggered = false;
  std::int64_t start = 0, tempEnd = 0;
  const std::int64_t count = static_cast<std::int64_t>(p.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t pos = i * window;
    const float value = p[static_cast<size_t>(i)];
    if (value >= threshold) {
      if (!triggered) start = pos;
      triggered = true;
      tempEnd = 0;
    } else if (triggered && value < negThreshold) {
      if (tempEnd == 0) tempEnd = pos;
      if (static_cast<float>(pos - tempEnd) >= minSilence) {
        if (static_cast<float>(tempEnd - start) >= minSpeech) runs.push_back({start, tempEnd});
        triggered = false;
        tempEnd = 0;
      }
    }
  }
  if (triggered) {
    const std::int64_t end = std::min(count * window, length);
    if (static_cast<float>(end - start) >= minSpeech) runs.push_back({start, end});
  }
  std::vector<SileroVADTimestamp> out;
  for (const Run& run : runs) {
    const std::int64_t s = std::max<std::int64_t>(run.start - pad, 0);
    const std::int64_t e = std::min(run.end + pad, length);
    if (!out.empty() && out.back().end >= s) {
      out.back().end = std::max(out.back().end, e);
    } else {
      out.push_back({s, e});
    }
  }
  return out;
}

vad::Weights SileroVAD::sanitize(const vad::Weights& weights) {
  vad::Weights out;
  for (const auto& [key, value] : weights) {
    if (key.rfind("val_", 0) == 0) continue;
    std::string name = key;
    if (key.rfind("vad_16k.", 0) == 0) {
      name = "branch16k." + key.substr(8);
    } else if (key.rfind("vad_8k.", 0) == 0) {
      name = "branch8k." + key.substr(7);
    }
    out.insert_or_assign(name, value);
  }
  return out;
}

std::shared_ptr<SileroVAD> SileroVAD::fromModelDirectory(const std::filesystem::path& folder) {
  SileroVADConfig config;
  vad::decodeJSONFile(folder / "config.json",
                      [&](const nlohmann::json& document) { config = SileroVADConfig::decode(document); });
  auto model = std::make_shared<SileroVAD>(config);
  vad::applyWeightsStrictly(*model, sanitize(vad::loadSafetensorsFolder(folder)));
  return model;
}

kestro::Future<std::shared_ptr<SileroVAD>> SileroVAD::fromPretrained(const std::string& repoID,
                                                                     const HubCache& cache) {
  const std::optional<RepoID> repo = RepoID::parse(repoID);
  if (!repo) {
    return kestro::makeFailedFuture<std::shared_ptr<SileroVAD>>(
        std::make_exception_ptr(SileroVADError::invalidRepositoryID(repoID)));
  }
  return kestro::runTask(kestro::ConcurrentQueue::global(), [repo = *repo, cache] {
           return fromModelDirectory(
               ModelUtils::resolveOrDownloadModel(repo, "safetensors", {}, std::nullopt, cache));
         })
      .result();
}

}  // namespace corvane
