// The realtime voice's voice caches, and loading a model folder or a Hub repository.

#include <algorithm>
#include <climits>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using nlohmann::json;
using tensor::Array;

namespace {

constexpr const char* kBadScaling =
    "VibeVoice speech scaling factors must be finite scalars with nonzero scale";
constexpr const char* kDefaultTokenizerRepository = "Qwen/Qwen2.5-0.5B";

}  // namespace

// ---- voice caches ---------------------------------------------------------------------------

std::vector<std::string> availableVoices(const std::optional<fs::path>& modelFolder) {
  std::vector<std::string> names;
  if (!modelFolder) return names;
  std::error_code ec;
  fs::directory_iterator it(*modelFolder / "voices", ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".safetensors") names.push_back(it->path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

void checkVoiceCache(const VibeVoiceTensors& t, const VibeVoiceRealtimeConfig& config) {
  const auto& d = config.decoderConfig;
  const int hidden = d.hiddenSize;
  const int headSize = d.hiddenSize / d.attentionHeads;
  for (const char* name : {"lm_hidden", "tts_lm_hidden", "neg_tts_lm_hidden"}) {
    const auto it = t.find(name);
    const bool ok = it != t.end() && it->second.ndim() == 3 && it->second.shape(0) == 1 &&
                    it->second.shape(1) >= 1 && it->second.shape(2) == hidden;
    if (!ok)
      throw AudioGenerationError::invalidInput(std::string("Invalid VibeVoice voice tensor: ") +
                                               name);
  }
  const int upper = config.ttsBackboneNumHiddenLayers;
  const std::pair<std::string, int> prefixes[] = {
      {"lm", d.hiddenLayers - upper}, {"tts_lm", upper}, {"neg_tts_lm", upper}};
  for (const auto& [prefix, count] : prefixes) {
    int length = -1;
    for (int i = 0; i < count; ++i) {
      const auto key = t.find(prefix + "_key_" + std::to_string(i));
      const auto value = t.find(prefix + "_value_" + std::to_string(i));
      bool ok = key != t.end() && value != t.end() && key->second.ndim() == 4 &&
                value->second.shape() == key->second.shape();
      if (ok) {
        const auto& s = key->second.shape();
        ok = s[0] == 1 && s[1] == d.kvHeads && s[3] == headSize && s[2] >= 1 &&
             (length < 0 || s[2] == length);
        length = static_cast<int>(s[2]);
      }
      if (!ok)
        throw AudioGenerationError::invalidInput("Invalid VibeVoice " + prefix +
                                                 " voice cache layer " + std::to_string(i));
    }
  }
}

VibeVoiceTensors loadVoiceCache(const std::optional<fs::path>& modelFolder,
                                const VibeVoiceRealtimeConfig& config, const std::string& name) {
  if (!modelFolder || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "." || name == "..")
    throw AudioGenerationError::invalidInput("Invalid voice name or missing model directory");
  const fs::path file = *modelFolder / "voices" / (name + ".safetensors");
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    std::string list;
    for (const auto& voice : availableVoices(modelFolder))
      list += (list.empty() ? "" : ", ") + voice;
    throw AudioGenerationError::invalidInput("Voice cache not found: " + name +
                                             ". Available voices: " + list);
  }
  VibeVoiceTensors tensors = tensor::load_safetensors(file.string()).arrays;
  checkVoiceCache(tensors, config);
  return tensors;
}

KVCacheList makeVoiceKVCaches(const std::string& prefix, int count, const VibeVoiceTensors& t) {
  KVCacheList caches;
  for (int i = 0; i < count; ++i) {
    auto cache = std::make_shared<KVCacheSimple>();
    cache->setState(
        {t.at(prefix + "_key_" + std::to_string(i)), t.at(prefix + "_value_" + std::to_string(i))});
    caches.push_back(std::move(cache));
  }
  return caches;
}

// ---- loading --------------------------------------------------------------------------------

VibeVoiceTensors VibeVoiceRealtimeModel::sanitize(const VibeVoiceTensors& weights) const {
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [path, array] : parameters()) shapes.emplace(path, array.shape());
  VibeVoiceTensors out;
  // std::map visits the keys in sorted order, so which of two keys wins is reproducible.
  for (const auto& [key, value] : weights) {
    const std::string path = sanitizeVibeVoiceKey(key);
    if (path.find("rotary_emb.inv_freq") != std::string::npos) continue;
    Array array = value;
    const auto it = shapes.find(path);
    if (it != shapes.end() && array.ndim() == 3 && array.shape() != it->second) {
      const Array upsample = tensor::transpose(array, {1, 2, 0});
      const Array swapped = tensor::transpose(array, {0, 2, 1});
      if (path.find("convtr") != std::string::npos && upsample.shape() == it->second)
        array = upsample;
      else if (swapped.shape() == it->second)
        array = swapped;
    }
    out.insert_or_assign(path, std::move(array));
  }
  return out;
}

namespace {

// Every top-level "*.safetensors" file in file-name order; a later file's key replaces an
// earlier one.
VibeVoiceTensors readRealtimeWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  if (files.empty()) throw AudioGenerationError::modelNotInitialized("No VibeVoice weights found");
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  VibeVoiceTensors merged;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, array);
  return merged;
}

// The scaling factors hold one element each, stored as a scalar or a one-element array.
void shapeScalingFactors(VibeVoiceTensors& weights) {
  for (const char* name : {"speech_scaling_factor", "speech_bias_factor"}) {
    const auto it = weights.find(name);
    if (it == weights.end()) continue;
    if (it->second.size() != 1) throw AudioGenerationError::invalidInput(kBadScaling);
    it->second = tensor::reshape(it->second, {});
  }
}

std::shared_ptr<const kestro::PretrainedTokenizer> realtimeTokenizer(
    const fs::path& folder, const std::optional<fs::path>& tokenizerDirectory,
    const std::optional<std::string>& hfToken, const HubCache& cache) {
  if (tokenizerDirectory) return loadTokenizer(*tokenizerDirectory);
  std::error_code ec;
  if (fs::exists(folder / "tokenizer.json", ec)) return loadTokenizer(folder);
  std::string name = kDefaultTokenizerRepository;
  if (fs::exists(folder / "preprocessor_config.json", ec)) {
    const json pre = json::parse(kestro::readFileContents(folder / "preprocessor_config.json"),
                                 nullptr, /*allow_exceptions=*/false);
    if (pre.is_object()) {
      const auto it = pre.find("language_model_pretrained_name");
      if (it != pre.end() && it->is_string()) name = it->get<std::string>();
    }
  }
  const auto repo = RepoID::parse(name);
  if (!repo) throw TTSModelError::invalidRepositoryID(name);
  std::string flat = repo->text();
  std::replace(flat.begin(), flat.end(), '/', '_');
  const fs::path destination = cache.directory / "corvane" / "tokenizers" / flat;
  kestro::HubClient client({cache.endpoint, hfToken, cache.directory, nullptr});
  client.downloadSnapshot(repo->text(), "main", destination,
                          {"tokenizer*.json", "vocab.json", "merges.txt", "config.json"});
  return loadTokenizer(destination);
}

}  // namespace

std::shared_ptr<VibeVoiceRealtimeModel> VibeVoiceRealtimeModel::load(
    const fs::path& folder, const std::optional<fs::path>& tokenizerDirectory,
    const std::optional<std::string>& hfToken, const HubCache& cache) {
  const std::string text = kestro::readFileContents(folder / "config.json");
  const auto config = VibeVoiceRealtimeConfig::decode(std::string_view(text));
  config.validate();
  auto model = std::make_shared<VibeVoiceRealtimeModel>(config);
  auto weights = model->sanitize(readRealtimeWeights(folder));
  shapeScalingFactors(weights);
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
  model->train(false);
  std::vector<Array> all;
  for (const auto& [path, array] : model->parameters()) all.push_back(array);
  tensor::eval(all);
  const auto finite = [](const Array& a) {
    for (const float v : a.astype(tensor::Dtype::Float32).to_vector<float>())
      if (!std::isfinite(v)) return false;
    return true;
  };
  if (model->speechScalingFactor.size() != 1 || model->speechBiasFactor.size() != 1 ||
      !finite(model->speechScalingFactor) || !finite(model->speechBiasFactor) ||
      model->speechScalingFactor.astype(tensor::Dtype::Float32).item<float>() == 0.0f)
    throw AudioGenerationError::invalidInput(kBadScaling);
  model->modelDirectory = folder;
  model->tokenizer = realtimeTokenizer(folder, tokenizerDirectory, hfToken, cache);
  return model;
}

kestro::Async<std::shared_ptr<VibeVoiceRealtimeModel>> VibeVoiceRealtimeModel::fromModelDirectory(
    const fs::path& folder, const std::optional<fs::path>& tokenizerDirectory,
    const std::optional<std::string>& hfToken, const HubCache& cache) {
  co_return load(folder, tokenizerDirectory, hfToken, cache);
}

kestro::Async<std::shared_ptr<VibeVoiceRealtimeModel>> VibeVoiceRealtimeModel::fromPretrained(
    const std::string& repositoryID, const std::optional<std::string>& hfToken,
    const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"voices/*.safetensors"}, hfToken, cache);
  co_return load(folder, std::nullopt, hfToken, cache);
}

}  // namespace corvane
