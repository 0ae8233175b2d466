#include "CorvaneVAD/SmartTurn/SmartTurnModel.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::nn::Child;
using tensor::nn::LayerNorm;
using tensor::nn::Linear;

class SmartTurnWhisperAttention : public tensor::nn::Module {
 public:
  SmartTurnWhisperAttention(int dModel, int heads, bool kProjBias)
      : numHeads(heads),
        headDim(dModel / heads),
        scaling(std::sqrt(static_cast<float>(dModel / heads))),
        qProj(dModel, dModel),
        kProj(dModel, dModel, kProjBias ? Linear::Bias::Yes : Linear::Bias::No),
        vProj(dModel, dModel),
        outProj(dModel, dModel) {
    register_module("q_proj", qProj);
    register_module("k_proj", kProj);
    register_module("v_proj", vProj);
    register_module("out_proj", outProj);
  }

  Array operator()(const Array& x) {
    const int b = x.shape(0), t = x.shape(1);
    const auto heads = [&](const Array& a, std::vector<int> axes) {
      return tensor::transpose(tensor::reshape(a, {b, t, numHeads, headDim}), axes);
    };
    const Array q = heads(qProj(x), {0, 2, 1, 3});
    const Array k = heads(kProj(x), {0, 2, 3, 1});
    const Array v = heads(vProj(x), {0, 2, 1, 3});
    const Array weights = tensor::softmax(tensor::matmul(q, k) / Array(scaling), -1);
    const Array out = tensor::transpose(tensor::matmul(weights, v), {0, 2, 1, 3});
    return outProj(tensor::reshape(out, {b, t, numHeads * headDim}));
  }

  int numHeads, headDim;
  float scaling;
  Child<Linear> qProj, kProj, vProj, outProj;
};

class SmartTurnWhisperEncoderLayer : public tensor::nn::Module {
 public:
  explicit SmartTurnWhisperEncoderLayer(const SmartTurnEncoderConfig& c)
      : selfAttnLayerNorm(static_cast<int>(c.dModel)),
        selfAttn(static_cast<int>(c.dModel), static_cast<int>(c.encoderAttentionHeads), c.kProjBias),
        fc1(static_cast<int>(c.dModel), static_cast<int>(c.encoderFfnDim)),
        fc2(static_cast<int>(c.encoderFfnDim), static_cast<int>(c.dModel)),
        finalLayerNorm(static_cast<int>(c.dModel)) {
    register_module("self_attn_layer_norm", selfAttnLayerNorm);
    register_module("self_attn", selfAttn);
    register_module("fc1", fc1);
    register_module("fc2", fc2);
    register_module("final_layer_norm", finalLayerNorm);
  }

  Array operator()(const Array& x) {
    const Array h = x + selfAttn(selfAttnLayerNorm(x));
    return h + fc2(tensor::nn::gelu(fc1(finalLayerNorm(h))));
  }

  Child<LayerNorm> selfAttnLayerNorm;
  Child<SmartTurnWhisperAttention> selfAttn;
  Child<Linear> fc1, fc2;
  Child<LayerNorm> finalLayerNorm;
};

class SmartTurnWhisperEncoder : public tensor::nn::Module {
 public:
  explicit SmartTurnWhisperEncoder(const SmartTurnEncoderConfig& c)
      : conv1(static_cast<int>(c.numMelBins), static_cast<int>(c.dModel), 3, 1, 1),
        conv2(static_cast<int>(c.dModel), static_cast<int>(c.dModel), 3, 2, 1),
        embedPositions(static_cast<int>(c.maxSourcePositions), static_cast<int>(c.dModel)),
        layerNorm(static_cast<int>(c.dModel)) {
    for (std::int64_t i = 0; i < c.encoderLayers; ++i) layers.emplace_back(c);
    register_module("conv1", conv1);
    register_module("conv2", conv2);
    register_module("embed_positions", embedPositions);
    register_module("layers", layers);
    register_module("layer_norm", layerNorm);
  }

  /// Features [B, M, F] to [B, F', D].
  Array operator()(const Array& features) {
    Array x = tensor::transpose(features, {0, 2, 1});
    x = tensor::nn::gelu(conv1(x));
    x = tensor::nn::gelu(conv2(x));
    const int frames = x.shape(1);
    const int positions = embedPositions->weight.shape(0);
    if (frames > positions) {
      throw std::invalid_argument("[SmartTurnModel] " + std::to_string(frames) +
                                  " encoder frames exceed the " + std::to_string(positions) + " positions");
    }
    x = x + tensor::slice(embedPositions->weight, {0, 0}, {frames, x.shape(2)});
    for (auto& layer : layers) x = (*layer)(x);
    return layerNorm(x);
  }

  Child<tensor::nn::Conv1d> conv1, conv2;
  Child<tensor::nn::Embedding> embedPositions;
  tensor::nn::List<SmartTurnWhisperEncoderLayer> layers;
  Child<LayerNorm> layerNorm;
};

SmartTurnModel::SmartTurnModel(const SmartTurnConfig& config)
    : config_(config),
      encoder_(std::make_shared<SmartTurnWhisperEncoder>(config.encoderConfig)),
      poolAttention0_(static_cast<int>(config.encoderConfig.dModel), 256),
      poolAttention2_(256, 1),
      classifier0_(static_cast<int>(config.encoderConfig.dModel), 256),
      classifier1_(256),
      classifier4_(256, 64),
      classifier6_(64, 1) {
  register_module("encoder", encoder_);
  register_module("pool_attention_0", poolAttention0_);
  register_module("pool_attention_2", poolAttention2_);
  register_module("classifier_0", classifier0_);
  register_module("classifier_1", classifier1_);
  register_module("classifier_4", classifier4_);
  register_module("classifier_6", classifier6_);
}

SmartTurnModel::~SmartTurnModel() = default;

tensor::Dtype SmartTurnModel::modelDType() const {
  return config_.dtype == "float16" ? tensor::Dtype::Float16 : tensor::Dtype::Float32;
}

Array SmartTurnModel::operator()(const Array& features, bool returnLogits) {
  Array x = features.ndim() == 2 ? tensor::expand_dims(features, 0) : features;
  if (x.ndim() != 3 || x.shape(1) != config_.encoderConfig.numMelBins) {
    throw std::invalid_argument("[SmartTurnModel] features must be [M, F] or [B, M, F] with M = " +
                                std::to_string(config_.encoderConfig.numMelBins));
  }
  x = tensor::astype(x, modelDType());
  const Array h = (*encoder_)(x);
  const Array scores = poolAttention2_(tensor::tanh(poolAttention0_(h)));
  const Array weights = tensor::softmax(scores, 1);
  const Array pooled = tensor::sum(h * weights, 1);
  const Array z = classifier6_(tensor::nn::gelu(classifier4_(tensor::nn::gelu(classifier1_(classifier0_(pooled))))));
  return returnLogits ? z : tensor::sigmoid(z);
}

Array SmartTurnModel::featuresOfWindow(std::vector<float> samples) const {
  const SmartTurnProcessorConfig& p = config_.processorConfig;
  const auto window = static_cast<size_t>(p.samplingRate * p.maxAudioSeconds);
  if (samples.size() > window) {
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(window));
  } else {
    samples.insert(samples.begin(), window - samples.size(), 0.0f);
  }
  if (p.normalizeAudio) {
    double mean = 0;
    for (float s : samples) mean += s;
    mean /= static_cast<double>(window);
    double variance = 0;
    for (float s : samples) variance += (s - mean) * (s - mean);
    const float sigma = std::max(static_cast<float>(std::sqrt(variance / static_cast<double>(window))), 1e-7f);
    const float m = static_cast<float>(mean);
    for (float& s : samples) s = (s - m) / sigma;
  }
  Array logMel = computeMelSpectrogram(Array(samples), static_cast<int>(p.samplingRate), static_cast<int>(p.nFft),
                                       static_cast<int>(p.hopLength), static_cast<int>(p.nMels),
                                       MelScale::slaney, /*hannPeriodic=*/false);
  if (logMel.ndim() != 2) throw SmartTurnError(SmartTurnError::Case::invalidFeatureShape, logMel.shape());
  if (logMel.shape(1) != p.nMels) logMel = tensor::transpose(logMel);
  const int frames = static_cast<int>(p.samplingRate * p.maxAudioSeconds / p.hopLength);
  const int have = logMel.shape(0);
  if (have > frames) {
    logMel = tensor::slice(logMel, {have - frames, 0}, {have, logMel.shape(1)});
  } else if (have < frames) {
    logMel = tensor::pad(logMel, {{frames - have, 0}, {0, 0}});
  }
  return tensor::astype(tensor::transpose(logMel), modelDType());
}

Array SmartTurnModel::prepareInputFeatures(const Array& audio, std::optional<std::int64_t> sampleRate) const {
  if (audio.ndim() != 1) throw SmartTurnError(SmartTurnError::Case::invalidAudioShape, audio.shape());
  const std::int64_t target = config_.processorConfig.samplingRate;
  const std::int64_t from = sampleRate.value_or(target);
  if (from < 1 || from > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("[SmartTurnModel] sample rate " + std::to_string(from) + " is out of range");
  }
  std::vector<float> samples = tensor::astype(audio, tensor::Dtype::Float32).to_vector<float>();
  samples = resampleAudio(samples, static_cast<int>(from), static_cast<int>(target));
  return featuresOfWindow(std::move(samples));
}

Array SmartTurnModel::prepareInputFeatures(const std::filesystem::path& audioURL) const {
  const auto [rate, audio] =
      loadAudioArray(audioURL, static_cast<int>(config_.processorConfig.samplingRate));
  return prepareInputFeatures(audio, rate);
}

SmartTurnEndpointOutput SmartTurnModel::decide(const Array& features, std::optional<float> threshold) {
  const Array probabilities = (*this)(features, false);
  const float p = tensor::astype(tensor::flatten(probabilities), tensor::Dtype::Float32).to_vector<float>()[0];
  const float t = threshold.value_or(config_.processorConfig.threshold);
  return {p > t ? 1 : 0, p};
}

SmartTurnEndpointOutput SmartTurnModel::predictEndpoint(const Array& audio, std::optional<std::int64_t> sampleRate,
                                                        std::optional<float> threshold) {
  return decide(prepareInputFeatures(audio, sampleRate), threshold);
}

SmartTurnEndpointOutput SmartTurnModel::predictEndpoint(const std::filesystem::path& audioURL,
                                                        std::optional<float> threshold) {
  return decide(prepareInputFeatures(audioURL), threshold);
}

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

vad::Weights SmartTurnModel::sanitize(const vad::Weights& weights) {
  vad::Weights out;
  for (const auto& [original, value] : weights) {
    if (original.rfind("val_", 0) == 0) continue;
    std::string key = original.rfind("inner.", 0) == 0 ? original.substr(6) : original;
    for (const char* index : {"pool_attention.0.", "pool_attention.2.", "classifier.0.", "classifier.1.",
                              "classifier.4.", "classifier.6."}) {
      std::string from = index;
      std::string to = from;
      to[to.size() - 3] = '_';
      replaceAll(key, from, to);
    }
    Array v = value;
    const auto two = v.ndim() == 2;
    if ((key == "encoder.conv1.weight" || key == "encoder.conv2.weight") && v.ndim() == 3) {
      v = tensor::transpose(v, {0, 2, 1});
    } else if (two && endsWith(key, "fc1.weight") && v.shape(0) < v.shape(1)) {
      v = tensor::transpose(v);
    } else if (two && endsWith(key, "fc2.weight") && v.shape(1) < v.shape(0)) {
      v = tensor::transpose(v);
    } else if (two && key == "pool_attention_0.weight" && v.shape(0) != 256) {
      v = tensor::transpose(v);
    } else if (two && key == "pool_attention_2.weight" && v.shape(0) != 1) {
      v = tensor::transpose(v);
    }
    out.insert_or_assign(key, v);
  }
  return out;
}

std::shared_ptr<SmartTurnModel> SmartTurnModel::fromModelDirectory(const std::filesystem::path& folder) {
  SmartTurnConfig config;
  vad::decodeJSONFile(folder / "config.json",
                      [&](const nlohmann::json& document) { config = SmartTurnConfig::decode(document); });
  auto model = std::make_shared<SmartTurnModel>(config);
  vad::applyWeightsStrictly(*model, sanitize(vad::loadSafetensorsFolder(folder)));
  return model;
}

kestro::Future<std::shared_ptr<SmartTurnModel>> SmartTurnModel::fromPretrained(const std::string& repoID,
                                                                               const HubCache& cache) {
  const std::optional<RepoID> repo = RepoID::parse(repoID);
  if (!repo) {
    return kestro::makeFailedFuture<std::shared_ptr<SmartTurnModel>>(
        std::make_exception_ptr(SmartTurnModelError::invalidRepositoryID(repoID)));
  }
  return kestro::runTask(kestro::ConcurrentQueue::global(), [repo = *repo, cache] {
           return fromModelDirectory(
               ModelUtils::resolveOrDownloadModel(repo, "safetensors", {}, std::nullopt, cache));
         })
      .result();
}

}  // namespace corvane
