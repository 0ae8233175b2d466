#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Marvis/CSMLlama.h"

namespace corvane {

using nlohmann::json;

namespace {

[[noreturn]] void corrupted(const std::string& message) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, "rope_scaling", message);
}

void checkRopeScaling(const RopeScaling& s) {
  if (!s.count("factor")) corrupted("rope_scaling must contain 'factor'");
  const auto type = s.count("type") ? s.find("type") : s.find("rope_type");
  if (type == s.end()) corrupted("rope_scaling must contain either 'type' or 'rope_type'");
  if (const std::string* name = type->second.stringValue())
    if (*name != "linear" && *name != "dynamic" && *name != "llama3")
      corrupted("rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
}

[[noreturn]] void refuse(const std::string& field, const std::string& rule) {
  throw std::invalid_argument("CSM Llama configuration: " + field + " " + rule);
}

}  // namespace
CSMLlamaConfiguration CSMLlamaConfiguration::decode(const json& j) {
  using decoding::optional;
  using decoding::required;
  const std::string path;
  decoding::expectObject(j, path);
  CSMLlamaConfiguration c;
  c.hiddenSize = required<int>(j, "hidden_size", path);
  c.hiddenLayers = required<int>(j, "num_hidden_layers", path);
  c.intermediateSize = required<int>(j, "intermediate_size", path);
  c.attentionHeads = required<int>(j, "num_attention_heads", path);
  c.headDimensions = optional<int>(j, "head_dim", path);
  c.rmsNormEps = required<float>(j, "rms_norm_eps", path);
  c.vocabularySize = required<int>(j, "vocab_size", path);
  c.kvHeads = optional<int>(j, "num_key_value_heads", path).value_or(c.attentionHeads);
  c.maxPositionEmbeddings = optional<int>(j, "max_position_embeddings", path);
  c.ropeTheta = optional<float>(j, "rope_theta", path).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(j, "rope_traditional", path).value_or(false);
  c.ropeScaling = decodeRopeScaling(j, path);
  if (c.ropeScaling) checkRopeScaling(*c.ropeScaling);
  c.tieWordEmbeddings = optional<bool>(j, "tie_word_embeddings", path).value_or(true);
  c.attentionBias = optional<bool>(j, "attention_bias", path).value_or(false);
  c.mlpBias = optional<bool>(j, "mlp_bias", path).value_or(false);
  return c;
}

nlohmann::ordered_json CSMLlamaConfiguration::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  return j;
}

int CSMLlamaConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  if (attentionHeads == 0) refuse("num_attention_heads", "must not be 0");
  return hiddenSize / attentionHeads;
}

void CSMLlamaConfiguration::validate() const {
  if (hiddenSize <= 0) refuse("hidden_size", "must be positive");
  if (hiddenLayers < 0) refuse("num_hidden_layers", "must not be negative");
  if (intermediateSize <= 0) refuse("intermediate_size", "must be positive");
  if (attentionHeads <= 0) refuse("num_attention_heads", "must be positive");
  if (kvHeads <= 0 || attentionHeads % kvHeads != 0)
    refuse("num_key_value_heads", "must be positive and divide num_attention_heads");
  const int d = headDim();
  if (d <= 0 || d % 2 != 0) refuse("head_dim", "must be even and positive");
  if (vocabularySize <= 0) refuse("vocab_size", "must be positive");
  if (maxPositionEmbeddings && *maxPositionEmbeddings <= 0)
    refuse("max_position_embeddings", "must be positive");
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0) refuse("rms_norm_eps", "must be finite");
  if (!std::isfinite(ropeTheta) || ropeTheta <= 0) refuse("rope_theta", "must be positive");
  const std::int64_t limit = std::numeric_limits<int>::max();
  if (static_cast<std::int64_t>(attentionHeads) * d > limit / hiddenSize ||
      static_cast<std::int64_t>(intermediateSize) > limit / hiddenSize)
    refuse("hidden_size", "gives a weight too large to build");
  // Two float tables of [maxSeqLen, d/2] are built at once.
  if (static_cast<std::int64_t>(maxPositionEmbeddings.value_or(2048)) * (d / 2) > (1 << 26))
    refuse("max_position_embeddings", "gives rotary tables too large to build");
}

}  // namespace corvane
