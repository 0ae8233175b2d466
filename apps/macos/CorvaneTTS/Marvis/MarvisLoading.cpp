// Loading a Marvis voice from a Hub repository.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "CorvaneTTS/Marvis/MarvisTTSModel.h"
#include "Platform/Foundation/Bundle.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

constexpr const char* kMimiRepository = "kyutai/moshiko-pytorch-bf16";
constexpr const char* kMimiWeights = "tokenizer-e351c8d8-checkpoint125.safetensors";

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::shared_ptr<kestro::PretrainedTokenizer> folderTokenizer(const fs::path& folder) {
  registerMetaspaceTokenizer();
  const kestro::TokenizerFolderReader reader(folder);
  const auto config = reader.tokenizerConfig();
  if (!config) throw kestro::TokenizerError::missingConfig();
  return kestro::PretrainedTokenizerFactory::fromPretrained(*config, reader.tokenizerData(), true);
}

std::optional<std::string> hubToken() {
  if (const char* env = std::getenv("HF_TOKEN")) return std::string(env);
  return kestro::Bundle::main().infoString("HF_TOKEN");
}

// Whole numbers of a sane range, or a refusal naming the key.
int quantizationValue(double v, const char* key, int low, int high) {
  if (!std::isfinite(v) || v < low || v > high)
    throw std::invalid_argument(std::string("Marvis quantization: \"") + key + "\" must lie in " +
                                std::to_string(low) + " ... " + std::to_string(high));
  return static_cast<int>(v);
}

}  // namespace

std::map<std::string, Array> MarvisTTSModel::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  // The map is in sorted key order, so which of two colliding keys survives is fixed.
  for (const auto& [original, value] : weights) {
    std::string key = original;
    if (!key.starts_with("model.")) key = "model." + key;
    if (key.find("attn") != std::string::npos && key.find("self_attn") == std::string::npos) {
      replaceAll(key, "attn", "self_attn");
      replaceAll(key, "output_proj", "o_proj");
    }
    if (key.find("mlp") != std::string::npos) {
      replaceAll(key, "w1", "gate_proj");
      replaceAll(key, "w2", "down_proj");
      replaceAll(key, "w3", "up_proj");
    }
    if (key.find("sa_norm") != std::string::npos || key.find("mlp_norm") != std::string::npos) {
      replaceAll(key, "sa_norm", "input_layernorm");
      replaceAll(key, "scale", "weight");
      replaceAll(key, "mlp_norm", "post_attention_layernorm");
      replaceAll(key, "scale", "weight");
    }
    if (key.find("decoder.norm") != std::string::npos ||
        key.find("backbone.norm") != std::string::npos)
      replaceAll(key, "scale", "weight");
    out.insert_or_assign(key, value);
  }
  return out;
}

std::map<std::string, Array> MarvisTTSModel::loadWeights(const fs::path& folder) {
  if (fs::exists(folder / "model.safetensors"))
    return tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::map<std::string, Array> weights;
  for (const auto& file : files)
    for (auto& [k, v] : tensor::load_safetensors(file.string()).arrays) weights.insert_or_assign(k, v);
  return weights;
}

std::shared_ptr<MarvisTTSModel> MarvisTTSModel::loadFolder(const fs::path& folder,
                                                           std::shared_ptr<Mimi> codec,
                                                           const std::string& repoId) {
  std::vector<fs::path> prompts;
  if (fs::exists(folder / "prompts")) {
    for (const auto& entry : fs::directory_iterator(folder / "prompts"))
      if (entry.path().extension() == ".wav") prompts.push_back(entry.path());
    std::sort(prompts.begin(), prompts.end());
  }
  const CSMModelArgs config = CSMModelArgs::load(folder / "config.json");
  auto tokenizer = folderTokenizer(folder);
  auto marvis = std::make_shared<MarvisTTSModel>(config, repoId, prompts, std::move(tokenizer),
                                                 std::make_shared<MimiTokenizer>(std::move(codec)));
  auto weights = loadWeights(folder);
  std::optional<double> group, bits;
  bool numbers = false;
  if (config.quantization && config.quantization->count("group_size") &&
      config.quantization->count("bits")) {
    group = config.quantization->at("group_size").numberValue();
    bits = config.quantization->at("bits").numberValue();
    numbers = group && bits;
    if (numbers) {
      const nn::QuantizationSpec spec{quantizationValue(*group, "group_size", 1, 1 << 16),
                                      quantizationValue(*bits, "bits", 1, 8), "affine"};
      nn::quantize(*marvis, [&](const std::string& path,
                                const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        if (!weights.count(path + ".scales")) return std::nullopt;
        return spec;
      });
    }
  } else {
    weights = sanitize(weights);
  }
  marvis->update(weights, nn::Verify::Strict);
  tensor::eval(marvis->parameters());
  return marvis;
}

kestro::Async<std::shared_ptr<MarvisTTSModel>> MarvisTTSModel::create(
    const CSMModelArgs& config, kestro::HubClient& hub, const HubCache& cache,
    const std::string& repoId, std::optional<std::vector<fs::path>> promptURLs,
    std::function<void(const kestro::HubProgress&)> progressHandler) {
  const auto repo = RepoID::parse(repoId);
  if (!repo) throw MarvisLoadingError(1, "Invalid repository ID: " + repoId);
  const fs::path snapshot = ModelUtils::resolveOrDownloadModel(hub, cache, *repo, "json", {});
  auto tokenizer = folderTokenizer(snapshot);
  auto codec = Mimi::fromPretrained(kMimiRepository, kMimiWeights, cache, progressHandler);
  co_return std::make_shared<MarvisTTSModel>(config, repoId, std::move(promptURLs),
                                             std::move(tokenizer),
                                             std::make_shared<MimiTokenizer>(std::move(codec)));
}

kestro::Async<std::shared_ptr<MarvisTTSModel>> MarvisTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache,
    std::function<void(const kestro::HubProgress&)> progressHandler) {
  tensor::set_cache_limit(104857600);
  const auto token = hubToken();
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw MarvisLoadingError(1, "Invalid repository ID: " + repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, token, cache);
  auto codec = Mimi::fromPretrained(kMimiRepository, kMimiWeights, cache, progressHandler);
  co_return loadFolder(folder, std::move(codec), repositoryID);
}

kestro::Async<std::shared_ptr<MarvisTTSModel>> MarvisTTSModel::fromPretrained(
    kestro::HubClient&, const std::string& repositoryID, const HubCache& cache,
    std::function<void(const kestro::HubProgress&)> progressHandler) {
  co_return co_await fromPretrained(repositoryID, cache, std::move(progressHandler));
}

}  // namespace corvane
