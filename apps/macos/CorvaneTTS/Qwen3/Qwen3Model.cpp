#include "CorvaneTTS/Qwen3/Qwen3Model.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Bundle.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {
const Qwen3Configuration& validatedModel(const Qwen3Configuration& c) {
  c.validate();
  return c;
}
}  // namespace

Qwen3Model::Qwen3Model(const Qwen3Configuration& c)
    : vocabularySize(validatedModel(c).vocabularySize),
      configuration(c),
      model(c),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads) {
  if (!c.tieWordEmbeddings)
    lmHead = nn::make<nn::Linear>(c.hiddenSize, c.vocabularySize, nn::Linear::Bias::No);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

Array Qwen3Model::project(const Array& hidden) {
  return lmHead ? lmHead(hidden) : model->embedTokens->as_linear(hidden);
}

Array Qwen3Model::operator()(const Array& ids, KVCacheList* cache) {
  return project((*model)(ids, cache));
}

Array Qwen3Model::forwardWithEmbeddings(const Array& inputsEmbeds, KVCacheList* cache,
                                        const std::optional<AttentionMaskMode>& mask) {
  return model->layersAndNorm(inputsEmbeds, cache, mask.value_or(AttentionMaskMode::none()));
}

Array Qwen3Model::getEmbeddings(const Array& ids) {
  return model->embedTokens(ids);
}

std::map<std::string, Array> Qwen3Model::sanitize(std::map<std::string, Array> weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

KVCacheList Qwen3Model::makeCache() const {
  KVCacheList caches;
  for (int i = 0; i < configuration.hiddenLayers; ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

GenerateParameters Qwen3Model::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 1200;
  p.temperature = 0.6f;
  p.topP = 0.8f;
  p.topK = 0;
  p.minP = 0.0f;
  p.repetitionPenalty = 1.3f;
  p.repetitionContextSize = 20;
  return p;
}

std::shared_ptr<Qwen3Model> Qwen3Model::loadNetwork(const fs::path& folder) {
  Qwen3Configuration config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = Qwen3Configuration::decode(json); });
  auto m = nn::make<Qwen3Model>(config);
  const auto weights = m->sanitize(loadSafetensorsWeights(folder));
  if (config.perLayerQuantization) {
    std::cout << "Applying quantizaiton from config..." << std::endl;
    std::cout << " Per-layer: " << describe(*config.perLayerQuantization) << std::endl;
    quantizeStoredLayers(*m, *config.perLayerQuantization, weights);
  }
  applyWeightsStrictly(*m, weights);
  tensor::eval(m->parameters());
  return m;
}

void checkTokenizerFits(const kestro::PretrainedTokenizer& tokenizer, int vocabularySize) {
  // Ids the embedding has no row for would index past it.
  if (const auto* bpe = dynamic_cast<const kestro::BPETokenizer*>(&tokenizer)) {
    const auto largest = bpe->largestId();
    if (largest && *largest >= vocabularySize)
      throw std::invalid_argument("The tokenizer's largest id " + std::to_string(*largest) +
                                  " lies beyond the embedding's " + std::to_string(vocabularySize) +
                                  " rows (vocab_size)");
  }
}

kestro::Async<void> Qwen3Model::post_load_hook(std::shared_ptr<Qwen3Model> m,
                                               const fs::path& modelDir, const HubCache& cache) {
  if (!m->tokenizer) {
    std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(modelDir);
    checkTokenizerFits(*tokenizer, m->vocabularySize);
    m->tokenizer = std::move(tokenizer);
  }
  if (!m->_snacModel) m->_snacModel = snac::SNAC::fromPretrained("mlx-community/snac_24khz", cache);
  co_return;
}

kestro::Async<std::shared_ptr<Qwen3Model>> Qwen3Model::fromModelDirectory(const fs::path& folder,
                                                                          const HubCache& cache) {
  auto m = loadNetwork(folder);
  co_await post_load_hook(m, folder, cache);
  co_return m;
}

kestro::Async<std::shared_ptr<Qwen3Model>> Qwen3Model::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  std::optional<std::string> token;
  if (const char* env = std::getenv("HF_TOKEN"))
    token = std::string(env);
  else
    token = kestro::Bundle::main().infoString("HF_TOKEN");
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw Qwen3ModelError(1, "Invalid repository ID: " + repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, token, cache);
  // The codec comes through the caller's cache too: the public Hub's default cache would ignore
  // the endpoint and folder the caller chose.
  co_return co_await fromModelDirectory(folder, cache);
}

}  // namespace corvane
