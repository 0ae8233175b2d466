#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Canary/CanaryModel.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using Weights = std::map<std::string, Array>;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// The stage index of "encoder.conformer.pre_encode.conv.I.rest" and the rest.
std::optional<std::pair<int64_t, std::string>> preEncodeIndex(const std::string& key) {
  std::vector<std::string> pieces(1);
  for (char c : key) {
    if (c == '.')
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  if (pieces.size() <= 5 || pieces[0] != "encoder" || pieces[1] != "conformer" ||
      pieces[2] != "pre_encode" || pieces[3] != "conv")
    return std::nullopt;
  std::string_view digits = pieces[4];
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  std::string rest = pieces[5];
  for (size_t i = 6; i < pieces.size(); ++i) rest += "." + pieces[i];
  return std::make_pair(negative ? -value : value, rest);
}

void renamePositionBiases(std::string& key) {
  replaceAll(key, ".pos_bias_u", ".posBiasU");
  replaceAll(key, ".pos_bias_v", ".posBiasV");
}

// PyTorch's [out, in, k] and [out, in, kh, kw] convolution weights in the channels-last layout.
Array channelsLast(const Array& w) {
  if (w.ndim() == 3) return tensor::transpose(w, {0, 2, 1});
  if (w.ndim() == 4) return tensor::transpose(w, {0, 2, 3, 1});
  return w;
}

std::optional<std::string> splitLayerKey(const std::string& rest, std::string& index) {
  const size_t dot = rest.find('.');
  std::vector<std::string> pieces;
  if (dot == std::string::npos) {
    if (!rest.empty()) pieces.push_back(rest);
  } else {
    if (dot > 0) pieces.push_back(rest.substr(0, dot));
    if (dot + 1 < rest.size()) pieces.push_back(rest.substr(dot + 1));
  }
  if (pieces.size() != 2) return std::nullopt;
  index = pieces[0];
  return pieces[1];
}

}  // namespace

std::optional<std::string> CanaryModel::remapPreEncodeConvKey(const std::string& key) {
  const auto parsed = preEncodeIndex(key);
  if (!parsed) return std::nullopt;
  const auto& [i, rest] = *parsed;
  const std::string base = "encoder.conformer.pre_encode.";
  if (i == 0) return base + "conv0." + rest;
  if (i < 2) return std::nullopt;
  if ((i - 2) % 3 == 0)
    return base + "depthwise_layers." + std::to_string((i - 2) / 3) + "." + rest;
  if ((i - 2) % 3 == 1)
    return base + "pointwise_layers." + std::to_string((i - 2) / 3) + "." + rest;
  return std::nullopt;
}

bool CanaryModel::isDroppedPreEncodeConvKey(const std::string& key) {
  const auto parsed = preEncodeIndex(key);
  return parsed && parsed->first >= 4 && (parsed->first - 4) % 3 == 0;
}

std::optional<std::string> CanaryModel::remapNemoDecoderLayerKey(const std::string& rest) {
  std::string index;
  auto sub = splitLayerKey(rest, index);
  if (!sub) return std::nullopt;
  std::string k = *sub;
  const auto attention = [&](const char* prefix, const std::string& kind) {
    k = k.substr(std::string_view(prefix).size());
    replaceAll(k, "query_net.", kind + ".q_proj.");
    replaceAll(k, "key_net.", kind + ".k_proj.");
    replaceAll(k, "value_net.", kind + ".v_proj.");
    replaceAll(k, "out_projection.", kind + ".out_proj.");
  };
  if (startsWith(k, "first_sub_layer.")) {
    attention("first_sub_layer.", "self_attn");
  } else if (startsWith(k, "second_sub_layer.")) {
    attention("second_sub_layer.", "cross_attn");
  } else if (startsWith(k, "third_sub_layer.")) {
    k = k.substr(16);
    replaceAll(k, "dense_in.", "ff1.");
    replaceAll(k, "dense_out.", "ff2.");
  } else if (startsWith(k, "layer_norm_1.")) {
    k = "self_attn_norm." + k.substr(13);
  } else if (startsWith(k, "layer_norm_2.")) {
    k = "cross_attn_norm." + k.substr(13);
  } else if (startsWith(k, "layer_norm_3.")) {
    k = "ff_norm." + k.substr(13);
  }
  return "decoder.blocks." + index + "." + k;
}

std::string CanaryModel::remapFlattenedAttentionKey(const std::string& key) {
  const std::pair<const char*, const char*> rules[] = {{"linear_q.", "q_proj."},
                                                       {"linear_k.", "k_proj."},
                                                       {"linear_v.", "v_proj."},
                                                       {"linear_out.", "out_proj."}};
  for (const auto& [from, to] : rules)
    if (startsWith(key, from)) return to + key.substr(std::string_view(from).size());
  return key;
}

std::string CanaryModel::remapFlattenedSubLayerKey(const std::string& k) {
  if (startsWith(k, "first_sub_layer."))
    return "self_attn." + remapFlattenedAttentionKey(k.substr(16));
  if (startsWith(k, "second_sub_layer."))
    return "cross_attn." + remapFlattenedAttentionKey(k.substr(17));
  const std::pair<const char*, const char*> rules[] = {{"third_sub_layer.linear1.", "ff1."},
                                                       {"third_sub_layer.linear2.", "ff2."},
                                                       {"layer_norm_1.", "self_attn_norm."},
                                                       {"layer_norm_2.", "cross_attn_norm."},
                                                       {"layer_norm_3.", "ff_norm."}};
  for (const auto& [from, to] : rules)
    if (startsWith(k, from)) return to + k.substr(std::string_view(from).size());
  return k;
}

std::optional<std::string> CanaryModel::remapFlattenedDecoderLayerKey(const std::string& rest) {
  std::string index;
  auto sub = splitLayerKey(rest, index);
  if (!sub) return std::nullopt;
  return "decoder.blocks." + index + "." + remapFlattenedSubLayerKey(*sub);
}

Weights CanaryModel::remapNemoCheckpointKeys(const Weights& weights,
                                             const std::optional<std::pair<int, int>>& projection) {
  Weights out;
  for (const auto& [name, value] : weights) {
    if (startsWith(name, "encoder_decoder_proj.")) {
      // Our encoder's projection, when the model has one of this shape; nothing to load otherwise.
      const bool weight = name == "encoder_decoder_proj.weight",
                 bias = name == "encoder_decoder_proj.bias";
      if (projection &&
          ((weight && value.shape() == tensor::Shape{projection->first, projection->second}) ||
           (bias && value.shape() == tensor::Shape{projection->first})))
        out.insert_or_assign(weight ? "encoder.projection.weight" : "encoder.projection.bias",
                             value);
      continue;
    }
    if (contains(name, "attn_dropout") || contains(name, "layer_dropout") ||
        contains(name, "num_batches_tracked") || name == "log_softmax.mlp.log_softmax")
      continue;
    std::string key;
    if (startsWith(name, "encoder.")) {
      key = "encoder.conformer." + name.substr(8);
    } else if (startsWith(name, "transf_decoder._embedding.token_embedding.")) {
      key = "decoder.embedding." + name.substr(42);
    } else if (startsWith(name, "transf_decoder._embedding.position_embedding.")) {
      continue;
    } else if (startsWith(name, "transf_decoder._embedding.layer_norm.")) {
      key = "decoder.embedding_layer_norm." + name.substr(37);
    } else if (startsWith(name, "transf_decoder._decoder.layers.")) {
      auto layer = remapNemoDecoderLayerKey(name.substr(31));
      if (!layer) continue;
      key = *layer;
    } else if (startsWith(name, "transf_decoder._decoder.final_layer_norm.")) {
      key = "decoder.final_norm." + name.substr(41);
    } else if (startsWith(name, "log_softmax.mlp.layer0.")) {
      key = "decoder.output_proj." + name.substr(23);
    } else {
      key = name;
    }
    // Convolution weights are recognised by the name before the pre-encode stages are renamed,
    // so the depthwise and pointwise stages are turned channels-last like the first one.
    const bool convolution = contains(key, "conv") && endsWith(key, ".weight");
    if (auto stage = remapPreEncodeConvKey(key)) {
      key = *stage;
    } else if (isDroppedPreEncodeConvKey(key)) {
      continue;
    }
    renamePositionBiases(key);
    out.insert_or_assign(key, convolution ? channelsLast(value) : value);
  }
  return out;
}

Weights CanaryModel::remapFlattenedCheckpointKeys(const Weights& weights) {
  Weights out;
  for (const auto& [name, value] : weights) {
    std::string key;
    if (startsWith(name, "encoder.")) {
      key = "encoder.conformer." + name.substr(8);
    } else if (startsWith(name, "transf_decoder.token_embedding.")) {
      key = "decoder.embedding." + name.substr(31);
    } else if (startsWith(name, "transf_decoder.embedding_layer_norm.")) {
      key = "decoder.embedding_layer_norm." + name.substr(36);
    } else if (startsWith(name, "transf_decoder.final_layer_norm.")) {
      key = "decoder.final_norm." + name.substr(32);
    } else if (startsWith(name, "transf_decoder.layers.")) {
      auto layer = remapFlattenedDecoderLayerKey(name.substr(22));
      if (!layer) continue;
      key = *layer;
    } else if (startsWith(name, "head.classifier.")) {
      key = "decoder.output_proj." + name.substr(16);
    } else {
      continue;
    }
    if (auto stage = remapPreEncodeConvKey(key)) {
      key = *stage;
    } else if (isDroppedPreEncodeConvKey(key)) {
      continue;
    }
    renamePositionBiases(key);
    out.insert_or_assign(key, value);
  }
  return out;
}

Weights CanaryModel::sanitize(const Weights& weights,
                              const std::optional<std::pair<int, int>>& projection) {
  for (const auto& [name, value] : weights)
    if (startsWith(name, "decoder.blocks.")) return weights;
  bool flattened = weights.count("head.classifier.weight") > 0;
  for (const auto& [name, value] : weights)
    flattened = flattened || startsWith(name, "transf_decoder.layers.");
  return flattened ? remapFlattenedCheckpointKeys(weights)
                   : remapNemoCheckpointKeys(weights, projection);
}

nn::QuantizationFilter canaryQuantizationFilter(const Weights& weights,
                                                const CanaryConfig& config) {
  return [&weights, config](const std::string& path,
                            const nn::Module&) -> std::optional<nn::QuantizationSpec> {
    if (!weights.count(path + ".scales")) return std::nullopt;
    std::optional<BaseConfiguration::Quantization> q;
    if (config.perLayerQuantization) q = config.perLayerQuantization->quantizationFor(path);
    if (!q) q = config.quantization;
    if (!q) return std::nullopt;
    return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
  };
}

std::shared_ptr<CanaryModel> CanaryModel::fromDirectory(const fs::path& folder) {
  CanaryConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = CanaryConfig::decode(json); });
  auto tokenizer = CanaryTokenizer::fromModelDirectory(folder, config);
  if (tokenizer) {
    // Ids from files reach the embedding as 32-bit ids: refuse those outside the vocabulary now.
    for (const auto& token : CanaryTokenizer::specialTokens(config))
      if (const auto id = tokenizer->tokenId(token); id && (*id < 0 || *id >= config.vocabSize))
        throw STTError::invalidInput("Token " + token + " of " + tokenizer->sourceOf(token) +
                                     " has id " + std::to_string(*id) +
                                     ", outside the vocabulary of " +
                                     std::to_string(config.vocabSize) + " entries");
  }
  auto model = nn::make<CanaryModel>(config, tokenizer);
  std::optional<std::pair<int, int>> projection;
  if (config.encoder.dModel != config.encoderOutputDim)
    projection = std::make_pair(static_cast<int>(config.encoderOutputDim),
                                static_cast<int>(config.encoder.dModel));
  const Weights weights = sanitize(loadAllSafetensors(folder), projection);
  if (config.quantization || config.perLayerQuantization)
    nn::quantize(*model, canaryQuantizationFilter(weights, config));
  applyWeightsStrictly(*model, weights);
  model->train(false);
  return model;
}

std::shared_ptr<CanaryModel> CanaryModel::fromPretrained(const std::string& text,
                                                         const HubCache& cache) {
  if (const auto local = localModelPath(text)) return fromDirectory(*local);
  const auto token = hubAccessToken();
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTError::invalidInput("Invalid Canary repository ID: " + text);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"*.json", "*.model", "tokens.txt"}, token, cache);
  return fromDirectory(folder);
}

}  // namespace corvane
