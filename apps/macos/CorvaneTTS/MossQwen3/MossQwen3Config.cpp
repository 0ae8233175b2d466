#include "CorvaneTTS/MossQwen3/MossQwen3Config.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {

using Kind = DecodingError::Kind;

[[noreturn]] void corrupted(const std::string& path, const std::string& key,
                            const std::string& description) {
  throw DecodingError(Kind::dataCorrupted, decoding::childPath(path, key), description);
}

void checkProduct(std::int64_t a, std::int64_t b, const std::string& path, const std::string& key) {
  if (a * b > std::numeric_limits<int>::max())
    corrupted(path, key, key + " gives a weight too large to build");
}

}  // namespace

FlexibleJSONValue FlexibleJSONValue::decode(const nlohmann::json& json, const std::string& path) {
  if (json.is_null()) return {};
  if (json.is_number_integer()) {
    if (json.is_number_unsigned() && json.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return {json.get<double>()};
    return {json.get<std::int64_t>()};
  }
  if (json.is_number()) return {json.get<double>()};
  if (json.is_boolean()) return {json.get<bool>()};
  if (json.is_string()) return {json.get<std::string>()};
  throw DecodingError(Kind::typeMismatch, path, "Expected a string, number, boolean or null");
}

std::optional<double> FlexibleJSONValue::number() const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (text->empty() || std::isspace(static_cast<unsigned char>((*text)[0]))) return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text->c_str(), &end);
    if (end != text->c_str() + text->size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

MossQwen3Config::MossQwen3Config(std::string type, int vocab, int hidden, int layers,
                                 int intermediate, int heads, int kvHeads, int head, float eps,
                                 int maxPositions, float theta, bool tie, std::optional<int> pad,
                                 std::optional<int> bos, std::optional<int> eos)
    : modelType(std::move(type)),
      vocabSize(vocab),
      hiddenSize(hidden),
      numHiddenLayers(layers),
      intermediateSize(intermediate),
      numAttentionHeads(heads),
      numKeyValueHeads(kvHeads),
      headDim(head),
      rmsNormEps(eps),
      maxPositionEmbeddings(maxPositions),
      ropeTheta(theta),
      tieWordEmbeddings(tie),
      padTokenID(pad),
      bosTokenID(bos),
      eosTokenID(eos) {}

MossQwen3Config MossQwen3Config::decode(const nlohmann::json& json, const std::string& path) {
  using decoding::optional;
  decoding::expectObject(json, path);
  MossQwen3Config c;
  c.modelType = optional<std::string>(json, "model_type", path).value_or(c.modelType);
  c.vocabSize = optional<int>(json, "vocab_size", path).value_or(c.vocabSize);
  c.hiddenSize = optional<int>(json, "hidden_size", path).value_or(c.hiddenSize);
  c.numHiddenLayers = optional<int>(json, "num_hidden_layers", path).value_or(c.numHiddenLayers);
  c.intermediateSize = optional<int>(json, "intermediate_size", path).value_or(c.intermediateSize);
  c.numAttentionHeads =
      optional<int>(json, "num_attention_heads", path).value_or(c.numAttentionHeads);
  c.numKeyValueHeads =
      optional<int>(json, "num_key_value_heads", path).value_or(c.numKeyValueHeads);
  if (const auto head = optional<int>(json, "head_dim", path)) {
    c.headDim = *head;
  } else {
    if (c.numAttentionHeads == 0)
      corrupted(path, "num_attention_heads", "num_attention_heads must not be 0 without head_dim");
    c.headDim = c.hiddenSize / c.numAttentionHeads;
  }
  c.rmsNormEps = optional<float>(json, "rms_norm_eps", path).value_or(c.rmsNormEps);
  c.maxPositionEmbeddings =
      optional<int>(json, "max_position_embeddings", path).value_or(c.maxPositionEmbeddings);
  if (const auto theta = optional<float>(json, "rope_theta", path)) {
    c.ropeTheta = *theta;
  } else if (const auto* parameters = decoding::member(json, "rope_parameters", path)) {
    const std::string at = decoding::childPath(path, "rope_parameters");
    decoding::expectObject(*parameters, at);
    std::optional<float> base;
    // Every entry must be a scalar, as the whole object is read loosely typed.
    for (const auto& [key, value] : parameters->items()) {
      const auto entry = FlexibleJSONValue::decode(value, decoding::childPath(at, key));
      if (key == "rope_theta") {
        const auto number = entry.number();
        base = number ? std::optional<float>(static_cast<float>(*number)) : std::nullopt;
      }
    }
    c.ropeTheta = base.value_or(1000000.0f);
  }
  c.tieWordEmbeddings =
      optional<bool>(json, "tie_word_embeddings", path).value_or(c.tieWordEmbeddings);
  c.padTokenID = optional<int>(json, "pad_token_id", path);
  c.bosTokenID = optional<int>(json, "bos_token_id", path);
  c.eosTokenID = optional<int>(json, "eos_token_id", path);
  return c;
}

void MossQwen3Config::validate(const std::string& path) const {
  if (vocabSize <= 0) corrupted(path, "vocab_size", "vocab_size must be positive");
  if (hiddenSize <= 0) corrupted(path, "hidden_size", "hidden_size must be positive");
  if (numHiddenLayers <= 0)
    corrupted(path, "num_hidden_layers", "num_hidden_layers must be positive");
  if (intermediateSize <= 0)
    corrupted(path, "intermediate_size", "intermediate_size must be positive");
  if (numAttentionHeads <= 0)
    corrupted(path, "num_attention_heads", "num_attention_heads must be positive");
  if (numKeyValueHeads <= 0 || numAttentionHeads % numKeyValueHeads != 0)
    corrupted(path, "num_key_value_heads",
              "num_key_value_heads must be positive and divide num_attention_heads");
  if (headDim <= 0 || headDim % 2 != 0)
    corrupted(path, "head_dim", "head_dim must be even and positive");
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0)
    corrupted(path, "rms_norm_eps", "rms_norm_eps must be finite and not negative");
  if (!std::isfinite(ropeTheta) || ropeTheta <= 0)
    corrupted(path, "rope_theta", "rope_theta must be finite and positive");
  checkProduct(numAttentionHeads, headDim, path, "head_dim");
  checkProduct(static_cast<std::int64_t>(numAttentionHeads) * headDim, hiddenSize, path,
               "head_dim");
  checkProduct(intermediateSize, hiddenSize, path, "intermediate_size");
  checkProduct(vocabSize, hiddenSize, path, "vocab_size");
}

}  // namespace corvane
