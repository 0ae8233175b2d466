// The Spark loaders: the Qwen2 language model of "config.json" and "model.safetensors", the
// BiCodec of the built-in document with "BiCodec/model.safetensors", and the folder's tokenizer.

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Spark/SparkModel.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

void applySparkWeights(nn::Module& module, const std::map<std::string, Array>& weights,
                       const fs::path& file) {
  std::map<std::string, Array> known;
  std::vector<std::string> unset;
  for (const auto& [key, value] : module.parameters()) {
    if (const auto it = weights.find(key); it != weights.end())
      known.emplace(key, it->second);
    else
      unset.push_back(key);
  }
  if (known.empty())
    throw nn::UpdateError(
        nn::UpdateError::Kind::KeyNotFound,
        file.string() + " sets none of the " + module.type_name() + " parameters");
  // Unknown keys never reach the update; a mis-shaped tensor is refused with its key and shapes.
  module.update(nn::unflatten(known), nn::Verify::ShapeMismatch);
  if (!unset.empty()) {
    std::string names;
    for (std::size_t i = 0; i < unset.size() && i < 10; ++i) names += (i ? ", " : "") + unset[i];
    std::cout << "Warning: " << file.string() << " leaves " << unset.size()
              << " parameters unset: " << names << (unset.size() > 10 ? ", ..." : "") << std::endl;
  }
}

kestro::Async<std::shared_ptr<SparkModel>> SparkModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  return fromPretrained(repositoryID, cache, defaultSizes());
}

SparkModelSizes& SparkModel::defaultSizes() {
  static SparkModelSizes sizes;
  return sizes;
}

kestro::Async<std::shared_ptr<SparkModel>> SparkModel::fromPretrained(std::string repositoryID,
                                                                      HubCache cache,
                                                                      SparkModelSizes sizes) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw SparkTTSError::invalidRepo(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors",
                                         {"BiCodec/*", "wav2vec2-large-xlsr-53/*", "*.json",
                                          "tokenizer*", "vocab*", "merges*", "special_tokens*"},
                                         std::nullopt, cache);
  co_return fromModelDirectory(folder, sizes);
}

std::shared_ptr<SparkModel> SparkModel::fromModelDirectory(const fs::path& folder,
                                                           const SparkModelSizes& sizes) {
  Qwen2Configuration config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = Qwen2Configuration::decode(json); });
  auto backbone = nn::make<Qwen2Model>(config);
  {
    const fs::path file = folder / "model.safetensors";
    auto weights = tensor::load_safetensors(file.string()).arrays;
    applySparkWeights(*backbone, backbone->sanitize(std::move(weights)), file);
  }
  auto bicodec = nn::make<SparkBiCodec>(sizes.bicodec, sizes.speakerEncoder);
  {
    const fs::path file = folder / "BiCodec" / "model.safetensors";
    const auto weights = tensor::load_safetensors(file.string()).arrays;
    applySparkWeights(*bicodec, bicodec->sanitize(weights), file);
  }
  bicodec->train(false);
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(folder);
  tensor::eval(backbone->parameters());
  tensor::eval(bicodec->parameters());
  return std::make_shared<SparkModel>(backbone, bicodec, tokenizer, folder,
                                      sizes.bicodec.melParams.sampleRate, sizes.wav2vec2);
}

}  // namespace corvane
