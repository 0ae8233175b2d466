#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/KugelAudio/KugelAudioModel.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

bool isBitsAndBytes(const std::string& text) {
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return false;
  const auto q = object.find("quantization_config");
  if (q == object.end() || !q->is_object()) return false;
  const auto method = q->find("quant_method");
  return method != q->end() && method->is_string() && method->get<std::string>() == "bitsandbytes";
}

// Every top-level "*.safetensors" file in file-name order; a later file's key replaces an
// earlier one.
std::map<std::string, Array> readWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::map<std::string, Array> merged;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, array);
  return merged;
}

fs::path tokenizerFolder(const fs::path& folder, const KugelAudioConfiguration& config,
                         const HubCache& cache) {
  std::error_code ec;
  if (fs::exists(folder / "tokenizer.json", ec)) return folder;
  if (fs::exists(folder / "tokenizer" / "tokenizer.json", ec)) return folder / "tokenizer";
  const std::string repo = KugelAudioModel::tokenizerRepository(config.decoder.vocabularySize);
  std::string name = repo;
  std::replace(name.begin(), name.end(), '/', '_');
  const fs::path destination = cache.directory / "corvane" / "tokenizers" / name;
  kestro::HubClient client({cache.endpoint, std::nullopt, cache.directory, nullptr});
  const auto info = client.modelInfo(repo, "main");
  if (!info.commit)
    throw AudioGenerationError::modelNotInitialized(
        "Could not resolve KugelAudio tokenizer revision");
  client.downloadSnapshot(repo, *info.commit, destination,
                          {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"},
                          std::nullopt, 8, {});
  return destination;
}

}  // namespace

std::string KugelAudioModel::tokenizerRepository(int vocabularySize) {
  return vocabularySize < 151937 ? "Qwen/Qwen2.5-1.5B" : "Qwen/Qwen2.5-7B";
}

std::map<std::string, Array> KugelAudioModel::sanitize(
    const std::map<std::string, Array>& weights) const {
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [path, array] : parameters()) shapes.emplace(path, array.shape());
  std::map<std::string, Array> out;
  std::map<std::string, std::string> origin;
  // std::map visits the keys in sorted order.
  for (const auto& [key, value] : weights) {
    const std::string path = sanitizeVibeVoiceKey(key);
    if (path.rfind("semantic_tokenizer.", 0) == 0 || path.rfind("semantic_connector.", 0) == 0 ||
        path.rfind("acoustic_tokenizer.encoder.", 0) == 0)
      continue;
    const std::string suffix = "rotary_emb.inv_freq";
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      continue;
    Array array = value;
    // The scaling factors are stored as one-element arrays or as scalars.
    if (const auto it = shapes.find(path);
        it != shapes.end() && it->second.empty() && array.size() == 1 && array.ndim() > 0)
      array = tensor::reshape(array, {});
    if (array.ndim() == 3) {
      const auto it = shapes.find(path);
      if (it == shapes.end() || it->second != array.shape())
        array = path.find("convtr") != std::string::npos ? tensor::transpose(array, {1, 2, 0})
                                                         : tensor::swapaxes(array, 1, 2);
    }
    const auto [at, fresh] = origin.emplace(path, key);
    // Which of two weights would win is not ours to guess.
    if (!fresh)
      throw AudioGenerationError::invalidInput("KugelAudio weights \"" + at->second + "\" and \"" +
                                               key + "\" name the same parameter");
    out.emplace(path, std::move(array));
  }
  return out;
}

std::shared_ptr<KugelAudioModel> KugelAudioModel::load(const fs::path& folder,
                                                       const HubCache& cache) {
  const std::string text = kestro::readFileContents(folder / "config.json");
  const KugelAudioConfiguration config = KugelAudioConfiguration::decode(std::string_view(text));
  config.validateSynthesisConfiguration();
  if (isBitsAndBytes(text))
    throw AudioGenerationError::invalidInput(
        "KugelAudio requires original safetensors or MLX quantization; bitsandbytes weights are "
        "unsupported");
  auto model = std::make_shared<KugelAudioModel>(config);
  const auto weights = model->sanitize(readWeights(folder));
  if (config.quantization) {
    const auto& perLayer = *config.quantization;
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          const auto q = perLayer.quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(*model, weights);
  const fs::path tokenizer = tokenizerFolder(folder, config, cache);
  model->tokenizer = loadTokenizer(tokenizer);
  return model;
}

kestro::Async<std::shared_ptr<KugelAudioModel>> KugelAudioModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache) {
  co_return load(folder, cache);
}

kestro::Async<std::shared_ptr<KugelAudioModel>> KugelAudioModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return load(folder, cache);
}

}  // namespace corvane
