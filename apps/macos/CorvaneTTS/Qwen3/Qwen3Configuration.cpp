#include "CorvaneTTS/Qwen3/Qwen3Configuration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

Qwen3Configuration::Qwen3Configuration(int hidden, int layers, int intermediate, int heads, int kv,
                                       int head, int vocabulary, float eps, float theta,
                                       std::optional<RopeScaling> scaling, bool tie, int rate,
                                       int eos, int maxPositions)
    : hiddenSize(hidden),
      hiddenLayers(layers),
      intermediateSize(intermediate),
      attentionHeads(heads),
      rmsNormEps(eps),
      vocabularySize(vocabulary),
      kvHeads(kv),
      ropeTheta(theta),
      headDim(head),
      ropeScaling(std::move(scaling)),
      tieWordEmbeddings(tie),
      maxPositionEmbeddings(maxPositions),
      sampleRate(rate),
      eosTokenId(eos) {}

Qwen3Configuration Qwen3Configuration::decode(const nlohmann::json& json) {
  using decoding::optional;
  using decoding::required;
  const std::string path;
  decoding::expectObject(json, path);
  Qwen3Configuration c;
  c.hiddenSize = required<int>(json, "hidden_size", path);
  c.hiddenLayers = required<int>(json, "num_hidden_layers", path);
  c.intermediateSize = required<int>(json, "intermediate_size", path);
  c.attentionHeads = required<int>(json, "num_attention_heads", path);
  c.rmsNormEps = required<float>(json, "rms_norm_eps", path);
  c.vocabularySize = required<int>(json, "vocab_size", path);
  c.kvHeads = required<int>(json, "num_key_value_heads", path);
  c.ropeTheta = optional<float>(json, "rope_theta", path).value_or(1000000.0f);
  c.headDim = required<int>(json, "head_dim", path);
  c.ropeScaling = decodeRopeScaling(json, path);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", path).value_or(false);
  c.maxPositionEmbeddings = optional<int>(json, "max_position_embeddings", path).value_or(32768);
  c.sampleRate = optional<int>(json, "sample_rate", path).value_or(24000);
  c.eosTokenId = optional<int>(json, "eos_token_id", path).value_or(151645);
  c.tokenizer_name = optional<std::string>(json, "tokenizer_name", path);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(json).perLayerQuantization();
  } catch (const std::exception&) {
    // Only the quantization is wanted here; a configuration it cannot read has none.
  }
  return c;
}

nlohmann::ordered_json Qwen3Configuration::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["head_dim"] = headDim;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["sample_rate"] = sampleRate;
  j["eos_token_id"] = eosTokenId;
  if (tokenizer_name) j["tokenizer_name"] = *tokenizer_name;
  return j;
}

namespace {

[[noreturn]] void refuse(const std::string& key, const std::string& rule) {
  throw std::invalid_argument("Qwen3 configuration: \"" + key + "\" " + rule);
}

void checkProduct(std::int64_t a, std::int64_t b, const std::string& key) {
  if (a * b > std::numeric_limits<int>::max()) refuse(key, "gives a weight too large to build");
}

}  // namespace

void Qwen3Configuration::validate() const {
  if (hiddenSize <= 0) refuse("hidden_size", "must be positive");
  if (hiddenLayers < 0) refuse("num_hidden_layers", "must not be negative");
  if (intermediateSize <= 0) refuse("intermediate_size", "must be positive");
  if (attentionHeads <= 0) refuse("num_attention_heads", "must be positive");
  if (kvHeads <= 0) refuse("num_key_value_heads", "must be positive");
  if (attentionHeads % kvHeads != 0)
    refuse("num_key_value_heads", "must divide num_attention_heads");
  if (headDim <= 0 || headDim % 2 != 0) refuse("head_dim", "must be even and positive");
  if (vocabularySize <= 0) refuse("vocab_size", "must be positive");
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0) refuse("rms_norm_eps", "must be finite");
  if (!std::isfinite(ropeTheta) || ropeTheta <= 0)
    refuse("rope_theta", "must be finite and positive");
  checkProduct(attentionHeads, headDim, "head_dim");
  checkProduct(static_cast<std::int64_t>(attentionHeads) * headDim, hiddenSize, "head_dim");
  checkProduct(intermediateSize, hiddenSize, "intermediate_size");
  checkProduct(vocabularySize, hiddenSize, "vocab_size");
  const float scale = ropeScale();  // throws for a factor that is not a number
  if (!std::isfinite(scale) || scale <= 0)
    refuse("rope_scaling", "needs a finite, positive factor");
}

}  // namespace corvane
