#include "CorvaneTTS/LlamaTTS/LlamaTTSModel.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/LanguageModel/LanguageModel.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Qwen3/Qwen3Layers.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {
const LlamaTTSConfiguration& validatedModel(const LlamaTTSConfiguration& c) {
  c.validate();
  return c;
}
}  // namespace

LlamaTTSModel::LlamaTTSModel(const LlamaTTSConfiguration& c)
    : vocabularySize(validatedModel(c).vocabularySize),
      model(c),
      configuration(c),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads) {
  if (!c.tieWordEmbeddings)
    lmHead = nn::make<nn::Linear>(c.hiddenSize, c.vocabularySize, nn::Linear::Bias::No);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

Array LlamaTTSModel::project(const Array& hidden) {
  return lmHead ? lmHead(hidden) : model->embedTokens->as_linear(hidden);
}

Array LlamaTTSModel::operator()(const Array& ids, KVCacheList* cache) {
  return project((*model)(ids, cache));
}

KVCacheList LlamaTTSModel::makeCache() const {
  KVCacheList caches;
  for (int i = 0; i < configuration.hiddenLayers; ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

GenerateParameters LlamaTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 1200;
  p.temperature = 0.6f;
  p.topP = 0.8f;
  p.topK = 0;
  p.minP = 0.0f;
  p.repetitionPenalty = 1.3f;
  p.repetitionContextSize = 20;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

std::map<std::string, Array> LlamaTTSModel::sanitize(std::map<std::string, Array> weights) const {
  weights = dropRotaryInverseFrequencies(std::move(weights));
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

std::shared_ptr<LlamaTTSModel> LlamaTTSModel::loadNetwork(const fs::path& folder) {
  LlamaTTSConfiguration config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = LlamaTTSConfiguration::decode(json); });
  auto m = nn::make<LlamaTTSModel>(config);
  const auto raw = loadSafetensorsWeights(folder);
  const auto clean = m->sanitize(raw);
  if (config.perLayerQuantization) {
    std::cout << "Applying quantization from config..." << std::endl;
    // Only layers the checkpoint stores quantized (their ".scales" are in the raw files).
    quantizeStoredLayers(*m, *config.perLayerQuantization, raw);
  }
  applyWeightsStrictly(*m, clean);
  tensor::eval(m->parameters());
  return m;
}

kestro::Async<void> LlamaTTSModel::post_load_hook(std::shared_ptr<LlamaTTSModel> m,
                                                  const fs::path& modelDir, const HubCache& cache) {
  if (!m->tokenizer) {
    std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(modelDir);
    checkTokenizerFits(*tokenizer, m->vocabularySize);
    m->tokenizer = std::move(tokenizer);
  }
  if (!m->_snacModel) m->_snacModel = snac::SNAC::fromPretrained("mlx-community/snac_24khz", cache);
  co_return;
}

kestro::Async<std::shared_ptr<LlamaTTSModel>> LlamaTTSModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache) {
  auto m = loadNetwork(folder);
  co_await post_load_hook(m, folder, cache);
  co_return m;
}

kestro::Async<std::shared_ptr<LlamaTTSModel>> LlamaTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw LlamaTTSModelError(1, "Invalid repository ID: " + repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache);
  // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  const HubCache defaultCache = defaultHubCache();
  auto work = fromModelDirectory(folder, defaultCache);
  co_return co_await std::move(work);
}

}  // namespace corvane
