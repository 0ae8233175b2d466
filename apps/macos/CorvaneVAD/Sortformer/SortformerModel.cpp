#include "CorvaneVAD/Sortformer/SortformerModel.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneVAD/Sortformer/SortformerFeatures.h"
#include "CorvaneVAD/Sortformer/SortformerNetworks.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

SortformerModel::SortformerModel(const SortformerConfig& config)
    : config_(config),
      streamWorkers_(makeStreamWorkers()),
      fcEncoder_(std::make_shared<FastConformerEncoder>(config.fcEncoderConfig)),
      tfEncoder_(std::make_shared<TransformerEncoder>(config.tfEncoderConfig)),
      sortformerModules_(std::make_shared<SortformerModules>(config.modulesConfig)) {
  register_module("fc_encoder", fcEncoder_);
  register_module("tf_encoder", tfEncoder_);
  register_module("sortformer_modules", sortformerModules_);
}

SortformerModel::~SortformerModel() {
  // The members stay whole until every stream worker, which reads them, has returned.
  cancelAndAwaitStreamWorkers(*streamWorkers_);
}

tensor::Dtype SortformerModel::modelDtype() const {
  return sortformerModules_->encoderProj->weight.dtype();
}

Array SortformerModel::operator()(const Array& features, const Array& audioSignalLength) {
  const Array x = tensor::astype(features, modelDtype());
  auto [embedded, lengths] = (*fcEncoder_->subsampling)(x, audioSignalLength);
  auto [encoded, encodedLengths] = (*fcEncoder_)(embedded, lengths);
  Array h = sortformerModules_->encoderProj(tensor::transpose(encoded, {0, 2, 1}));
  const int frames = h.shape(1);
  const Array mask = tensor::less(tensor::expand_dims(tensor::arange(frames), 0),
                                  tensor::expand_dims(tensor::astype(encodedLengths, tensor::Dtype::Int32), 1));
  h = (*tfEncoder_)(h, mask);
  const Array p = (*sortformerModules_)(h);
  return p * tensor::astype(tensor::expand_dims(mask, 2), p.dtype());
}

namespace {

std::string twoDecimals(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr);
}

}  // namespace

Array SortformerModel::monoAtModelRate(const Array& input, std::int64_t sampleRate) const {
  Array audio = tensor::astype(input, tensor::Dtype::Float32);
  if (audio.ndim() > 1) audio = tensor::mean(audio, -1);
  if (audio.ndim() != 1) throw std::invalid_argument("[SortformerModel] audio must be [N] or [N, C]");
  const std::int64_t rate = config_.processorConfig.samplingRate;
  if (sampleRate == rate) return audio;
  if (sampleRate < 1 || sampleRate > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("[SortformerModel] sample rate " + std::to_string(sampleRate) + " is out of range");
  }
  return resampleAudio(audio, static_cast<int>(sampleRate), static_cast<int>(rate));
}

DiarizationOutput SortformerModel::diarize(const Array& input, std::int64_t sampleRate, float threshold,
                                           float minDuration, float mergeGap, bool verbose) {
  const auto started = std::chrono::steady_clock::now();
  const ProcessorConfig& p = config_.processorConfig;
  const int rate = static_cast<int>(p.samplingRate);
  const Array audio = monoAtModelRate(input, sampleRate);
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  if (audio.shape(0) == 0) return DiarizationOutput({}, std::nullopt, 0, elapsed());
  auto [trimmed, leading] = trimSilence(audio, rate, 30, 0.01f, 0.5f);
  trimmed = trimmed * (Array(1.0f) / (tensor::max(tensor::abs(trimmed)) + Array(0.001f)));
  const Array features = extractMelFeatures(trimmed, rate, static_cast<int>(p.nFft), static_cast<int>(p.hopLength),
                                            static_cast<int>(p.winLength), static_cast<int>(p.featureSize),
                                            p.preemphasis, std::string("per_feature"), 16);
  if (verbose) {
    std::printf("Audio: %ss\n", twoDecimals(static_cast<float>(trimmed.shape(0)) / static_cast<float>(rate)).c_str());
    if (leading > 0) {
      std::printf("Trimmed %ss leading silence\n",
                  twoDecimals(static_cast<float>(leading) / static_cast<float>(rate)).c_str());
    }
    std::printf("Features: [%d, %d, %d]\n", features.shape(0), features.shape(1), features.shape(2));
  }
  const Array lengths(std::vector<std::int32_t>{features.shape(2)});
  const Array preds = tensor::astype(tensor::take((*this)(features, lengths), 0, 0), tensor::Dtype::Float32);
  tensor::eval(preds);
  const float frameDuration =
      static_cast<float>(config_.fcEncoderConfig.subsamplingFactor * p.hopLength) / static_cast<float>(rate);
  std::vector<DiarizationSegment> segments = predsToSegments(preds, frameDuration, threshold, minDuration, mergeGap);
  if (leading > 0) {
    const float offset = static_cast<float>(leading) / static_cast<float>(rate);
    for (auto& s : segments) {
      s.start += offset;
      s.end += offset;
    }
  }
  std::set<std::int64_t> speakers;
  for (const auto& s : segments) speakers.insert(s.speaker);
  const double totalTime = elapsed();
  if (verbose) {
    std::printf("Found %zu segments with %zu speakers\n", segments.size(), speakers.size());
    std::printf("Processing time: %ss\n", twoDecimals(totalTime).c_str());
    std::fflush(stdout);
  }
  return DiarizationOutput(std::move(segments), preds, static_cast<std::int64_t>(speakers.size()), totalTime);
}

kestro::Future<DiarizationOutput> SortformerModel::generate(const Array& audio, std::int64_t sampleRate,
                                                            float threshold, float minDuration, float mergeGap,
                                                            bool verbose) {
  // A model owned by a shared pointer stays alive until its worker ends.
  std::shared_ptr<SortformerModel> keep = weak_from_this().lock();
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [this, keep, audio, sampleRate, threshold, minDuration, mergeGap, verbose] {
                           return diarize(audio, sampleRate, threshold, minDuration, mergeGap, verbose);
                         })
      .result();
}

std::vector<DiarizationSegment> SortformerModel::predsToSegments(const Array& preds, float frameDuration,
                                                                 float threshold, float minDuration, float mergeGap) {
  std::vector<DiarizationSegment> result;
  if (preds.ndim() != 2 || preds.shape(0) == 0 || preds.shape(1) == 0) return result;
  const int frames = preds.shape(0), speakers = preds.shape(1);
  const std::vector<float> p = tensor::astype(preds, tensor::Dtype::Float32).to_vector<float>();
  for (int s = 0; s < speakers; ++s) {
    std::vector<DiarizationSegment> list;
    int open = -1;
    const auto close = [&](int t) {
      const float start = frameDuration * static_cast<float>(open);
      const float end = frameDuration * static_cast<float>(t);
      if (end - start >= minDuration) list.push_back({start, end, s});
      open = -1;
    };
    for (int t = 0; t < frames; ++t) {
      const bool active = p[static_cast<size_t>(t) * speakers + s] > threshold;
      if (active && open < 0) open = t;
      if (!active && open >= 0) close(t);
    }
    if (open >= 0) close(frames);
    if (mergeGap > 0 && list.size() >= 2) {
      std::vector<DiarizationSegment> merged{list.front()};
      for (size_t i = 1; i < list.size(); ++i) {
        if (list[i].start - merged.back().end <= mergeGap) {
          merged.back().end = list[i].end;
        } else {
          merged.push_back(list[i]);
        }
      }
      list = std::move(merged);
    }
    result.insert(result.end(), list.begin(), list.end());
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
  return result;
}

namespace {

bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

vad::Weights SortformerModel::sanitize(const vad::Weights& weights) {
  bool converted = false;
  for (const auto& [key, value] : weights) converted |= contains(key, "subsampling.layers_");
  vad::Weights out;
  for (const auto& [original, value] : weights) {
    if (contains(original, "num_batches_tracked")) continue;
    if (converted) {
      out.insert_or_assign(original, value);
      continue;
    }
    std::string key = original;
    if (contains(key, "fc_encoder.subsampling.layers.")) {
      for (size_t at = key.find("subsampling.layers."); at != std::string::npos;
           at = key.find("subsampling.layers.", at + 1)) {
        key.replace(at, 19, "subsampling.layers_");
      }
    }
    Array v = value;
    if (contains(key, "subsampling") && contains(key, "weight") && !contains(key, "linear") && v.ndim() == 4) {
      v = tensor::transpose(v, {0, 2, 3, 1});
    }
    if ((contains(key, "pointwise_conv1") || contains(key, "pointwise_conv2") || contains(key, "depthwise_conv")) &&
        contains(key, "weight") && v.ndim() == 3) {
      v = tensor::transpose(v, {0, 2, 1});
    }
    out.insert_or_assign(key, v);
  }
  return out;
}

std::shared_ptr<SortformerModel> SortformerModel::fromDirectory(const std::filesystem::path& folder) {
  SortformerConfig config;
  vad::decodeJSONFile(folder / "config.json",
                      [&](const nlohmann::json& document) { config = SortformerConfig::decode(document); });
  auto model = std::make_shared<SortformerModel>(config);
  // No operation reads the two-input speaker head, so a checkpoint may leave it out.
  vad::applyWeightsStrictly(*model, sanitize(vad::loadSafetensorsFolder(folder)),
                            {"sortformer_modules.hidden_to_spks.weight", "sortformer_modules.hidden_to_spks.bias"});
  return model;
}

kestro::Future<std::shared_ptr<SortformerModel>> SortformerModel::fromPretrained(const std::string& repoID,
                                                                                 const HubCache& cache) {
  const std::optional<RepoID> repo = RepoID::parse(repoID);
  if (!repo) {
    return kestro::makeFailedFuture<std::shared_ptr<SortformerModel>>(
        std::make_exception_ptr(SortformerModelError(1, "Invalid repository ID: " + repoID)));
  }
  return kestro::runTask(kestro::ConcurrentQueue::global(), [repo = *repo, cache] {
           return fromDirectory(ModelUtils::resolveOrDownloadModel(repo, ".safetensors", {}, std::nullopt, cache));
         })
      .result();
}

}  // namespace corvane
