#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void replaceEvery(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

struct Alias {
  const char* checkpoint;
  const char* module;
};

constexpr Alias kPrefixAliases[] = {
    {"encoder.pre_encode.", "encoder.subsampling."},
    {"encoder_decoder_proj.", "bridge_proj."},
    {"log_softmax.mlp.layer0.", "lm_head."},
    {"transf_decoder.embedding.", "decoder.embedding."},
    {"transf_decoder._embedding.", "decoder.embedding."},
    {"transf_decoder.decoder.", "decoder.core."},
    {"transf_decoder._decoder.", "decoder.core."},
};

constexpr Alias kInfixRenames[] = {
    {"self_attn.linear_out.", "self_attn.out_proj."},
    {"self_attn.linear_pos.", "self_attn.pos_proj."},
    {"first_sub_layer.out_projection.", "first_sub_layer.out_proj."},
    {"second_sub_layer.out_projection.", "second_sub_layer.out_proj."},
};

bool isCompanion(const std::string& key) {
  return endsWith(key, ".scales") || endsWith(key, ".biases");
}

bool hasBridge(const CohereTranscribeConfig& config) {
  return config.encoder.dModel != config.decoder().hiddenSize;
}

bool optionalByConfig(const std::string& key, const CohereTranscribeConfig& config) {
  return startsWith(key, "bridge_proj.") && !hasBridge(config);
}

std::string shapeText(const tensor::Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

enum class Part { q, k, v };

}  // namespace

std::string canonicalCohereKey(const std::string& key) {
  std::string out = key;
  for (const auto& alias : kPrefixAliases)
    if (startsWith(out, alias.checkpoint)) {
      replaceEvery(out, alias.checkpoint, alias.module);
      break;
    }
  for (const auto& rename : kInfixRenames) replaceEvery(out, rename.checkpoint, rename.module);
  return out;
}

std::vector<std::string> cohereKeyAliases(const std::string& key) {
  std::vector<std::string> aliases;
  for (const auto& alias : kPrefixAliases)
    if (startsWith(key, alias.module)) {
      std::string form = key;
      replaceEvery(form, alias.module, alias.checkpoint);
      aliases.push_back(form);
    }
  std::sort(aliases.begin(), aliases.end());
  return aliases;
}

std::string cohereQuantizationSummary(const CohereTranscribeConfig& config) {
  const auto& q = config.quantization;
  return "model_type=" + config.modelType + ", bits=" + (q ? std::to_string(q->bits) : "none") +
         ", group_size=" + (q ? std::to_string(q->groupSize) : "none") +
         ", per_layer_quantization=" + (config.perLayerQuantization ? "present" : "absent");
}

std::string cohereKeyContext(const std::string& key, const CohereTranscribeConfig& config) {
  const auto aliases = cohereKeyAliases(key);
  std::string text = "accepted_aliases=";
  if (aliases.empty()) text += "none";
  for (size_t i = 0; i < aliases.size(); ++i) text += (i ? ", " : "") + aliases[i];
  text += std::string("; optional_by_config=") + (optionalByConfig(key, config) ? "true" : "false");
  return text + "; " + cohereQuantizationSummary(config);
}

std::optional<std::string> quantizedCompanionBase(const std::string& key) {
  if (!isCompanion(key)) return std::nullopt;
  return key.substr(0, key.size() - 7) + ".weight";
}

std::set<std::string> missingRequiredCohereKeys(const std::set<std::string>& expected,
                                                const std::set<std::string>& present,
                                                const CohereTranscribeConfig& config) {
  std::set<std::string> missing;
  for (const auto& key : expected)
    if (!present.count(key) && !optionalByConfig(key, config)) missing.insert(key);
  return missing;
}

void validateCohereCheckpoint(const nn::Module& model, const CohereWeights& weights,
                              const CohereTranscribeConfig& config) {
  std::map<std::string, Array> expected;
  for (const auto& [key, array] : model.parameters()) expected.emplace(key, array);
  std::set<std::string> present, companions;
  for (const auto& [key, value] : weights) (isCompanion(key) ? companions : present).insert(key);
  const auto fail = [&](const std::string& text, const std::string& key) {
    throw CohereCheckpointLoadError(text + " " + cohereKeyContext(key, config));
  };

  for (const auto& key : companions)
    if (!expected.count(*quantizedCompanionBase(key)))
      fail("Quantized companion tensor " + key + " resolves to no module parameter.", key);

  for (const auto& [key, array] : expected)
    if (!isCompanion(key) && !present.count(key) && !optionalByConfig(key, config))
      fail("Missing required tensor " + key + ".", key);

  const bool quantizedConfig = config.quantization || config.perLayerQuantization;
  for (const auto& key : present) {
    const Array& value = weights.at(key);
    const auto it = expected.find(key);
    if (it == expected.end())
      fail("Unexpected tensor " + key + " does not match any module parameter.", key);
    const std::string stem = endsWith(key, ".weight") ? key.substr(0, key.size() - 7) : key;
    const std::string scalesKey = stem + ".scales", biasesKey = stem + ".biases";
    if (companions.count(scalesKey)) {
      const auto scales = weights.find(scalesKey);
      if (scales == weights.end())
        fail("Quantized tensor " + key + " is missing required " + scalesKey + " companion.", key);
      if (const auto biases = weights.find(biasesKey);
          biases != weights.end() && biases->second.shape() != scales->second.shape())
        fail("Quantized tensor " + key +
                 " has incompatible companion shapes: scales=" + shapeText(scales->second.shape()) +
                 ", biases=" + shapeText(biases->second.shape()) + ".",
             key);
      continue;
    }
    const Dtype type = value.dtype();
    if (quantizedConfig && type != Dtype::Float16 && type != Dtype::Float32 &&
        type != Dtype::BFloat16) {
      std::string siblings = "[";
      bool first = true;
      for (const auto& [other, tensor] : weights)
        if (startsWith(other, stem)) {
          siblings += (first ? "\"" : ", \"") + other + "\"";
          first = false;
        }
      fail("Packed quantized tensor " + key +
               " is missing matching .scales companion. sibling_keys=" + siblings + "].",
           key);
    }
    if (value.shape() != it->second.shape())
      fail("Shape mismatch for " + key + ": expected " + shapeText(it->second.shape()) + ", got " +
               shapeText(value.shape()) + ".",
           key);
  }
}

std::optional<nn::QuantizationSpec> cohereQuantization(const std::string& layer,
                                                       const CohereWeights& weights,
                                                       const CohereTranscribeConfig& config) {
  if (!weights.count(layer + ".scales")) return std::nullopt;
  std::optional<BaseConfiguration::Quantization> q;
  if (config.perLayerQuantization) q = config.perLayerQuantization->quantizationFor(layer);
  if (!q) q = config.quantization;
  if (!q) return std::nullopt;
  return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
}

std::string cohereUpdateErrorMessage(const fs::path& folder, const std::string& description,
                                     const std::set<std::string>& expected,
                                     const std::set<std::string>& present,
                                     const CohereTranscribeConfig& config) {
  std::optional<std::string> key;
  if (const size_t at = description.find("Key "); at != std::string::npos) {
    const size_t start = at + 4;
    if (const size_t end = description.find(" not found", start); end != std::string::npos)
      key = description.substr(start, end - start);
  }
  if (!key) {
    const auto missing = missingRequiredCohereKeys(expected, present, config);
    if (!missing.empty()) key = *missing.begin();
  }
  if (!key)
    for (const auto& k : expected)
      if (!present.count(k)) {
        key = k;
        break;
      }
  std::string keyPart = "missing_key=unknown", aliasPart = "accepted_aliases=unknown",
              optionalPart = "optional_by_config=unknown";
  if (key) {
    keyPart = "missing_key=" + *key;
    const auto aliases = cohereKeyAliases(*key);
    aliasPart = "accepted_aliases=";
    if (aliases.empty()) aliasPart += "none";
    for (size_t i = 0; i < aliases.size(); ++i) aliasPart += (i ? ", " : "") + aliases[i];
    optionalPart =
        std::string("optional_by_config=") + (optionalByConfig(*key, config) ? "true" : "false");
  }
  return "Failed to load Cohere checkpoint from " + folder.string() + ": " + description + ". " +
         keyPart + "; " + aliasPart + "; " + optionalPart + "; " +
         cohereQuantizationSummary(config);
}

CohereWeights CohereTranscribeModel::sanitize(const CohereWeights& weights) {
  static const std::pair<const char*, Part> kSplit[] = {
      {".linear_q.", Part::q},  {".linear_k.", Part::k}, {".linear_v.", Part::v},
      {".query_net.", Part::q}, {".key_net.", Part::k},  {".value_net.", Part::v},
  };
  static const std::pair<const char*, const char*> kConvRenames[] = {
      {"encoder.subsampling.conv.0.", "encoder.subsampling.conv0."},
      {"encoder.subsampling.conv.2.", "encoder.subsampling.conv2."},
      {"encoder.subsampling.conv.3.", "encoder.subsampling.conv3."},
      {"encoder.subsampling.conv.5.", "encoder.subsampling.conv5."},
      {"encoder.subsampling.conv.6.", "encoder.subsampling.conv6."},
  };
  static const std::map<std::string, std::pair<int, int>> kKernels = {
      {"encoder.subsampling.conv0.weight", {3, 3}}, {"encoder.subsampling.conv2.weight", {3, 3}},
      {"encoder.subsampling.conv3.weight", {1, 1}}, {"encoder.subsampling.conv5.weight", {3, 3}},
      {"encoder.subsampling.conv6.weight", {1, 1}},
  };
  CohereWeights out;
  std::map<std::string, std::map<Part, Array>> fused;
  for (const auto& [name, tensorValue] : weights) {
    if (endsWith(name, ".num_batches_tracked") || startsWith(name, "preprocessor.")) continue;
    bool split = false;
    for (const auto& [needle, part] : kSplit) {
      const size_t at = name.find(needle);
      if (at == std::string::npos) continue;
      const std::string rest = name.substr(at + std::string_view(needle).size());
      if (rest != "weight" && rest != "bias" && rest != "scales" && rest != "biases") continue;
      fused[canonicalCohereKey(name.substr(0, at)) + ".qkv_proj." + rest].insert_or_assign(
          part, tensorValue);
      split = true;
      break;
    }
    if (split) continue;
    std::string key = canonicalCohereKey(name);
    for (const auto& [from, to] : kConvRenames)
      if (startsWith(key, from)) {
        replaceEvery(key, from, to);
        break;
      }
    if (startsWith(key, "decoder.embedding.position_embedding")) continue;
    Array value = tensorValue;
    if (endsWith(key, ".weight")) {
      const auto& s = value.shape();
      if (const auto kernel = kKernels.find(key); value.ndim() == 4 && kernel != kKernels.end()) {
        const auto [kh, kw] = kernel->second;
        if (!(s[1] == kh && s[2] == kw) && s[2] == kh && s[3] == kw)
          value = tensor::transpose(value, {0, 2, 3, 1});
      } else if (value.ndim() == 3 && key.find(".conv.") != std::string::npos) {
        const bool depthwise = key.find("depthwise_conv") != std::string::npos;
        if (depthwise ? (s[1] == 1 && s[2] >= 2) : (s[2] == 1 && s[1] >= 2))
          value = tensor::transpose(value, {0, 2, 1});
      }
    }
    out.insert_or_assign(key, value);
  }
  for (const auto& [key, parts] : fused) {
    if (parts.size() != 3) continue;
    out.insert_or_assign(
        key, tensor::concatenate({parts.at(Part::q), parts.at(Part::k), parts.at(Part::v)}, 0));
  }
  return out;
}

std::shared_ptr<CohereTranscribeModel> CohereTranscribeModel::fromDirectory(
    const fs::path& folder) {
  CohereTranscribeConfig config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    config = CohereTranscribeConfig::decode(json);
  });
  auto model = nn::make<CohereTranscribeModel>(config);
  auto tokenizer = std::make_shared<CohereTranscribeTokenizer>(folder, config);
  // Ids from the tokenizer's files reach the embedding as 32-bit ids: refuse strays now.
  tokenizer->checkPromptIds(config.vocabSize);
  model->tokenizer = tokenizer;

  bool anyWeights = false;
  for (const auto& entry : fs::directory_iterator(folder))
    anyWeights = anyWeights || entry.path().extension() == ".safetensors";
  if (!anyWeights)
    throw CohereCheckpointLoadError("Failed to load Cohere checkpoint from " + folder.string() +
                                    ": no .safetensors files found. " +
                                    cohereQuantizationSummary(config));
  const CohereWeights weights = sanitize(loadAllSafetensors(folder));

  if (config.quantization || config.perLayerQuantization)
    nn::quantize(*model, [&](const std::string& path, const nn::Module&) {
      return cohereQuantization(path, weights, config);
    });
  validateCohereCheckpoint(*model, weights, config);
  try {
    applyWeightsStrictly(*model, weights);
  } catch (const std::exception& error) {
    std::set<std::string> expected, present;
    for (const auto& [key, array] : model->parameters()) expected.insert(key);
    for (const auto& [key, array] : weights) present.insert(key);
    throw CohereCheckpointLoadError(
        cohereUpdateErrorMessage(folder, error.what(), expected, present, config));
  }
  model->train(false);
  return model;
}

std::shared_ptr<CohereTranscribeModel> CohereTranscribeModel::fromPretrained(
    const std::string& repoID, const HubCache& cache) {
  const auto token = hubAccessToken();
  // "namespace/name" split at the first slash, neither piece empty; the Hub's own parse then
  // refuses what would change its URL or the cache folder.
  const size_t slash = repoID.find('/');
  const bool twoPieces = slash != std::string::npos && slash > 0 && slash + 1 < repoID.size();
  const auto repo = twoPieces ? RepoID::parse(repoID) : std::nullopt;
  if (!repo) throw CohereTranscribeModelError("Invalid repository ID: " + repoID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {"*.model"}, token, cache);
  return fromDirectory(folder);
}

}  // namespace corvane
