#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCModel.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCFrontend.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool hasWeightFiles(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") return true;
  return false;
}

std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization(const fs::path& file) {
  // A document that does not decode as the package's configuration has no quantization.
  try {
    return BaseConfiguration::load(file).perLayerQuantization();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

GraniteSpeech5CTCModel::GraniteSpeech5CTCModel(const GraniteSpeech5CTCConfig& c)
    : config(c), encoder(c.encoderConfig) {
  register_module("encoder", encoder);
}

Weights GraniteSpeech5CTCModel::sanitize(const Weights& weights) {
  Weights out;
  for (const auto& [key, value] : weights) {
    if (endsWith(key, "num_batches_tracked")) continue;
    const bool channelsFirst = endsWith(key, "conv.depthwise_conv.weight") && value.ndim() == 3 &&
                               value.shape(1) < value.shape(2);
    out.insert_or_assign(key, channelsFirst ? tensor::transpose(value, {0, 2, 1}) : value);
  }
  return out;
}

std::shared_ptr<GraniteSpeech5CTCModel> GraniteSpeech5CTCModel::fromModelDirectory(
    const fs::path& folder) {
  GraniteSpeech5CTCConfig config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    config = GraniteSpeech5CTCConfig::decode(json);
  });
  config.validate();
  auto model = nn::make<GraniteSpeech5CTCModel>(config);
  if (!hasWeightFiles(folder))
    throw STTError::modelNotInitialized("No Granite TurboCTC safetensors found");
  const Weights weights = sanitize(loadAllSafetensors(folder));
  if (const auto table = perLayerQuantization(folder / "config.json")) {
    nn::quantize(
        *model,
        [&](const std::string& path,
            const nn::Module& layer) -> std::optional<nn::QuantizationSpec> {
          // Only Linear layers the checkpoint stores packed; the position table and the
          // convolutions stay in floating point.
          if (!dynamic_cast<const nn::Linear*>(&layer) || !weights.count(path + ".scales"))
            return std::nullopt;
          const auto q = table->quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(*model, weights);
  model->tokenizer = std::make_shared<GraniteSpeech5CTCTokenizer>(folder, config.vocabSize);
  model->train(false);
  return model;
}

std::shared_ptr<GraniteSpeech5CTCModel> GraniteSpeech5CTCModel::fromPretrained(
    const std::string& text, const HubCache& cache) {
  if (const auto local = localModelPath(text)) return fromModelDirectory(*local);
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, hubAccessToken(), cache));
}

std::vector<int64_t> GraniteSpeech5CTCModel::collapse(const std::vector<int64_t>& frameIds,
                                                      int64_t blankId) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < frameIds.size(); ++i) {
    const int64_t id = frameIds[i];
    if (id != blankId && (i == 0 || id != frameIds[i - 1])) out.push_back(id);
  }
  return out;
}

Array GraniteSpeech5CTCModel::operator()(const Array& features,
                                         const std::optional<Array>& attentionMask) {
  return encoder->out((*encoder)(features, attentionMask));
}

STTGenerateParameters GraniteSpeech5CTCModel::defaultGenerationParameters() const {
  return recogniserDefaults(0, 1.0f, "en", 1200.0f);
}

std::vector<int64_t> GraniteSpeech5CTCModel::frameIds(const Array& audio) {
  Array mono = audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
  mono = tensor::astype(tensor::flatten(mono), Dtype::Float32);
  if (mono.size() == 0) return {};
  // Enough samples for one frame after every halving; validate() bounds the halvings.
  const size_t halvings = config.encoderConfig.subsampleLayers.size();
  const int64_t minimum = halvings >= 64 ? 320 : int64_t{320} << halvings;
  if (mono.shape(0) < minimum)
    mono = tensor::pad(mono, {{0, static_cast<int>(minimum - mono.shape(0))}});
  const Array features = tensor::expand_dims(
      GraniteSpeech5CTCFrontend::features(mono, config.encoderConfig.numMelBins), 0);
  const Array scores = tensor::squeeze((*this)(features), 0);
  const auto best = tensor::astype(tensor::argmax(scores, -1), Dtype::Int32).to_vector<int32_t>();
  return std::vector<int64_t>(best.begin(), best.end());
}

STTOutput GraniteSpeech5CTCModel::generate(const Array& audio, const STTGenerateParameters&) {
  const auto started = std::chrono::steady_clock::now();
  STTOutput out;
  out.language = "en";
  if (tokenizer) {
    try {
      const auto ids = collapse(frameIds(audio), config.padTokenId);
      out.text = tokenizer->decode(ids);
      out.generationTokens = static_cast<int64_t>(ids.size());
    } catch (const std::exception&) {
      out.text.clear();
      out.generationTokens = 0;
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out.totalTokens = out.generationTokens;
  out.generationTps = static_cast<double>(out.generationTokens) / std::max(elapsed, 0.001);
  out.totalTime = elapsed;
  return out;
}

STTGenerationStream GraniteSpeech5CTCModel::generateStream(const Array& audio,
                                                           const STTGenerateParameters& p) {
  return makeGenerationStream(
      wholeResultWork(weak_from_this().lock(), [this, audio, p] { return generate(audio, p); }));
}

}  // namespace corvane
