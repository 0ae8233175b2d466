#include "CorvaneSTT/Qwen3ForcedAligner/Qwen3ForcedAlignerModel.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRWeights.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

Qwen3ForcedAlignerModel::Qwen3ForcedAlignerModel(const Qwen3ASRConfig& c)
    : config(c),
      audioTower(c.audioConfig),
      model(c.textConfig),
      lmHead(static_cast<int>(c.textConfig.hiddenSize),
             static_cast<int>(c.classifyNum.value_or(kDefaultClassifyNum)), nn::Linear::Bias::No) {
  register_module("audio_tower", audioTower);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

int64_t Qwen3ForcedAlignerModel::timestampTokenId() const {
  return config.timestampTokenId.value_or(kDefaultTimestampTokenId);
}

float Qwen3ForcedAlignerModel::segmentTime() const {
  return config.timestampSegmentTime.value_or(kDefaultSegmentTime);
}

Qwen3ForcedAlignerModel::Weights Qwen3ForcedAlignerModel::sanitize(const Weights& weights) {
  return sanitizeQwen3ASRWeights(weights, false);
}

std::shared_ptr<Qwen3ForcedAlignerModel> Qwen3ForcedAlignerModel::fromDirectory(
    const fs::path& folder) {
  Qwen3ASRConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = Qwen3ASRConfig::decode(json); });
  config.validate();
  auto m = nn::make<Qwen3ForcedAlignerModel>(config);
  ensureTokenizerJSON(folder);
  m->tokenizer = loadTokenizer(folder);
  loadQwen3ASRWeights(*m, folder, config, false);
  return m;
}

std::shared_ptr<Qwen3ForcedAlignerModel> Qwen3ForcedAlignerModel::fromPretrained(
    const std::string& text, const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw Qwen3ASRModelError("Invalid repository ID: " + text, "Qwen3ForcedAlignerModel");
  return fromDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, hubAccessToken(), cache));
}

Qwen3ASRAudioInput Qwen3ForcedAlignerModel::preprocessAudio(const Array& audio) const {
  Array mel = audio;
  if (audio.ndim() == 1) {
    Array samples = tensor::astype(audio, Dtype::Float32);
    // The mel front end reflects nFft / 2 samples at each end.
    if (samples.shape(0) < 201) samples = tensor::pad(samples, {{0, 201 - samples.shape(0)}});
    mel = computeMelSpectrogram(samples, 16000, 400, 160,
                                static_cast<int>(config.audioConfig.numMelBins), MelScale::htk,
                                false);
  }
  const int T = mel.shape(0);
  Qwen3ASRAudioInput input;
  input.features = tensor::expand_dims(tensor::transpose(mel, {1, 0}), 0);
  input.featureAttentionMask = tensor::ones({1, T}, Dtype::Int32);
  input.numAudioTokens = audioTower->featureOutputLength(T);
  return input;
}

Array Qwen3ForcedAlignerModel::operator()(const Array& ids, const std::optional<Array>& features,
                                          const std::optional<Array>& mask) {
  Array h = (*model->embedTokens)(ids);
  if (features)
    h = mergeQwen3AudioRows(h, tensor::astype((*audioTower)(*features, mask), h.dtype()), ids,
                            config.audioTokenId);
  return lmHead((*model)(std::nullopt, h, nullptr));
}

ForcedAlignResult Qwen3ForcedAlignerModel::generate(const Array& audio, const std::string& text,
                                                    const std::string& language) {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  const auto start = std::chrono::steady_clock::now();
  const Qwen3ASRAudioInput input = preprocessAudio(audio);
  const auto [words, prompt] = alignerProcessor.encodeTimestamp(text, language);
  std::string widened;
  std::string pads;
  for (int64_t i = 0; i < input.numAudioTokens; ++i) pads += "<|audio_pad|>";
  const std::string pad = "<|audio_pad|>";
  for (std::size_t at = 0;;) {
    const std::size_t next = prompt.find(pad, at);
    widened += prompt.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    widened += pads;
    at = next + pad.size();
  }
  const std::vector<int> ids = tokenizer->encode(widened);
  const std::vector<int32_t> ids32(ids.begin(), ids.end());
  const Array idArray(ids32, {1, static_cast<int>(ids32.size())});
  const Array scores = (*this)(idArray, input.features, input.featureAttentionMask);
  const auto classes =
      tensor::astype(tensor::argmax(scores, -1), Dtype::Int32).to_vector<int32_t>();
  std::vector<double> times;
  for (std::size_t i = 0; i < ids32.size(); ++i)
    if (ids32[i] == timestampTokenId())
      times.push_back(static_cast<double>(segmentTime()) * static_cast<double>(classes[i]));
  ForcedAlignResult result;
  result.items = alignerProcessor.parseTimestamp(words, times);
  result.promptTokens = static_cast<int64_t>(ids32.size());
  result.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  tensor::clear_cache();
  result.totalTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace corvane
