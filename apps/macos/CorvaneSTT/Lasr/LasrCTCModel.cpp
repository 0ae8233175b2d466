#include "CorvaneSTT/Lasr/LasrCTCModel.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Parakeet/NemoFrontEnd.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

LasrCTCModel::LasrCTCModel(const LasrCTCConfig& c, std::optional<SentencePieceTokenizer> t)
    : config(c),
      tokenizer(std::move(t)),
      encoder(c.encoderConfig),
      ctcHead(static_cast<int>(c.encoderConfig.hiddenSize), static_cast<int>(c.vocabSize)) {
  register_module("encoder", encoder);
  register_module("ctc_head", ctcHead);
}

Weights LasrCTCModel::sanitize(const Weights& weights) {
  Weights out;
  for (const auto& [key, stored] : weights) {
    if (contains(key, "rotary_emb.inv_freq") || endsWith(key, "num_batches_tracked")) continue;
    Array value = stored;
    if (contains(key, "conv") && endsWith(key, ".weight") && value.ndim() == 3)
      value = tensor::transpose(value, {0, 2, 1});
    // A one-wide convolution kernel is the linear head; a wider one is left for the shape check.
    if (key == "ctc_head.weight" && value.ndim() == 3 && value.shape(2) == 1)
      value = tensor::squeeze(value, 2);
    out.insert_or_assign(key, value);
  }
  return out;
}

std::shared_ptr<LasrCTCModel> LasrCTCModel::fromModelDirectory(const fs::path& folder) {
  LasrCTCConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = LasrCTCConfig::decode(json); });
  std::optional<SentencePieceTokenizer> tokenizer;
  if (fs::exists(folder / "tokenizer.json")) {
    try {
      tokenizer = SentencePieceTokenizer::fromTokenizerJSONURL(folder / "tokenizer.json");
    } catch (const std::exception&) {
      tokenizer.reset();
    }
  }
  auto model = nn::make<LasrCTCModel>(config, std::move(tokenizer));
  // The strict update: a parameter the checkpoint lacks would otherwise keep random values, and
  // a convolution already in [out, k, in] would load transposed without notice.
  applyWeightsStrictly(*model, sanitize(loadAllSafetensors(folder)));
  model->train(false);
  return model;
}

std::shared_ptr<LasrCTCModel> LasrCTCModel::fromPretrained(const std::string& text,
                                                           const HubCache& cache) {
  if (const auto local = localModelPath(text)) return fromModelDirectory(*local);
  const auto token = hubAccessToken();
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTError::invalidInput("Invalid LASR repository ID: " + text);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {"*.json"}, token, cache));
}

ParakeetPreprocessConfig LasrCTCModel::preprocessConfig(int64_t numMelBins) {
  ParakeetPreprocessConfig p;
  p.sampleRate = 16000;
  p.normalize = "per_feature";
  p.windowSize = 0.025f;
  p.windowStride = 0.01f;
  p.window = "hann";
  p.features = numMelBins;
  p.nFft = 512;
  p.dither = 0;
  p.padTo = 0;
  p.padValue = 0;
  p.preemph = 0.97f;
  p.logZeroGuardValue = 5.9604645e-8f;
  p.normalizeValidFrames = false;
  return p;
}

std::vector<int64_t> LasrCTCModel::greedyCTCCollapse(const std::vector<int64_t>& frameIds,
                                                     int64_t blankId) {
  std::vector<int64_t> ids;
  int64_t previous = -1;
  for (int64_t id : frameIds) {
    if (id != previous && id != blankId) ids.push_back(id);
    previous = id;
  }
  return ids;
}

STTGenerateParameters LasrCTCModel::defaultGenerationParameters() const {
  return recogniserDefaults(0, 1.0f, std::nullopt, 1200.0f);
}

Array LasrCTCModel::operator()(const Array& features) {
  return ctcHead((*encoder)(features));
}

std::optional<Array> LasrCTCModel::takeFeatures(const Array& input) const {
  const int mels = static_cast<int>(config.encoderConfig.numMelBins);
  const Array x =
      tensor::is_floating(input.dtype()) ? input : tensor::astype(input, Dtype::Float32);
  if (x.ndim() == 3 && x.shape(2) == mels) return x;
  if (x.ndim() == 2 && x.shape(1) == mels) return tensor::expand_dims(x, 0);
  if (x.ndim() == 0) return std::nullopt;
  Array samples = x;
  if (samples.ndim() >= 2) {
    // A channel axis of no length leaves nothing to average.
    if (samples.shape(-1) == 0) return std::nullopt;
    samples = tensor::mean(samples, -1);
  }
  if (samples.ndim() != 1 || samples.shape(0) == 0) return std::nullopt;
  return nemoLogMelFeatures(samples, preprocessConfig(mels));
}

Array LasrCTCModel::prepareFeatures(const Array& input) const {
  auto features = takeFeatures(input);
  if (!features)
    throw std::invalid_argument("[LasrCTCModel] No features can be made from an input of " +
                                std::to_string(input.ndim()) + " axes");
  return *features;
}

std::vector<int64_t> LasrCTCModel::frameIds(const Array& scores) const {
  if (scores.ndim() != 3 || scores.shape(0) == 0) return {};
  const Array best = tensor::astype(tensor::argmax(tensor::take(scores, 0, 0), -1), Dtype::Int32);
  const auto values = best.to_vector<int32_t>();
  return {values.begin(), values.end()};
}

std::string LasrCTCModel::decode(const std::vector<int64_t>& ids) const {
  if (tokenizer) {
    const std::vector<int> narrow(ids.begin(), ids.end());
    return tokenizer->decode(narrow);
  }
  std::string text;
  for (int64_t id : ids) {
    if (!text.empty()) text += ' ';
    text += std::to_string(id);
  }
  return text;
}

STTOutput LasrCTCModel::generate(const Array& audio, const STTGenerateParameters& p) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<int64_t> ids;
  const auto features = takeFeatures(audio);
  if (features && features->shape(0) > 0 &&
      features->shape(1) >= encoder->subsampler->minimumFrames())
    ids = greedyCTCCollapse(frameIds((*this)(*features)), config.padTokenId);
  const std::string text = decode(ids);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  STTOutput out;
  out.text = text;
  out.segments = std::vector<STTSegment>{{{"text", text}, {"start", 0.0}, {"end", 0.0}}};
  out.language = p.language;
  out.generationTokens = static_cast<int64_t>(ids.size());
  out.totalTokens = out.generationTokens;
  out.generationTps = static_cast<double>(ids.size()) / std::max(elapsed, 0.001);
  out.totalTime = elapsed;
  return out;
}

STTGenerationStream LasrCTCModel::generateStream(const Array& audio,
                                                 const STTGenerateParameters& p) {
  return makeGenerationStream(
      wholeResultWork(weak_from_this().lock(), [this, audio, p] { return generate(audio, p); }));
}

}  // namespace corvane
