#include "CorvaneTTS/FishSpeech/FishSpeechWeights.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;

std::map<std::string, tensor::Array> loadFishSpeechWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::map<std::string, tensor::Array> weights;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(key, value);
  return weights;
}

namespace {

std::optional<std::string> fishRenamed(const std::string& key) {
  const auto starts = [&](const std::string& prefix) { return key.rfind(prefix, 0) == 0; };
  if (starts("model.")) return key;
  if (starts("text_model.model.")) return "model." + key.substr(17);
  if (starts("audio_decoder.")) {
    const std::string rest = key.substr(14);
    if (rest.rfind("codebook_embeddings.", 0) == 0) return "model." + rest;
    return "model.fast_" + rest;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, tensor::Array> sanitizeFishSpeechWeights(
    const std::map<std::string, tensor::Array>& weights) {
  std::map<std::string, tensor::Array> out;
  std::map<std::string, std::string> source;
  for (const auto& [key, value] : weights) {
    const auto name = fishRenamed(key);
    if (!name) continue;
    // Keeping either tensor of a collision would silently drop the other.
    const auto [it, added] = source.emplace(*name, key);
    if (!added)
      throw AudioGenerationError::invalidInput("Fish Speech weights " + it->second + " and " + key +
                                               " both load into " + *name);
    out.emplace(*name, value);
  }
  return out;
}

}  // namespace corvane
