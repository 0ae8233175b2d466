#pragma once

// The Qwen3 backbone settings of the MOSS-TTS family ("language_config") and of Higgs Audio 3
// ("text_config"): every key optional with the family's defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

/// A loosely typed JSON scalar: null, an integer, a double, a boolean or a text, tried in that
/// order. An array or an object is refused (DecodingError typeMismatch at `path`).
struct FlexibleJSONValue {
  std::variant<std::monostate, std::int64_t, double, bool, std::string> value;

  static FlexibleJSONValue decode(const nlohmann::json& json, const std::string& path = "");
  /// Numbers as they are; a text parsed as a decimal number in the C locale (no leading blank);
  /// nothing for null, booleans and texts that are no number.
  std::optional<double> number() const;
};

struct MossQwen3Config {
  std::string modelType = "qwen3";
  int vocabSize = 155648;
  int hiddenSize = 4096;
  int numHiddenLayers = 36;
  int intermediateSize = 12288;
  int numAttentionHeads = 32;
  int numKeyValueHeads = 8;
  int headDim = 128;
  float rmsNormEps = 1e-6f;
  int maxPositionEmbeddings = 40960;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  std::optional<int> padTokenID;
  std::optional<int> bosTokenID;
  std::optional<int> eosTokenID;

  MossQwen3Config() = default;
  MossQwen3Config(std::string modelType, int vocabSize, int hiddenSize, int numHiddenLayers,
                  int intermediateSize, int numAttentionHeads, int numKeyValueHeads, int headDim,
                  float rmsNormEps, int maxPositionEmbeddings, float ropeTheta,
                  bool tieWordEmbeddings, std::optional<int> padTokenID,
                  std::optional<int> bosTokenID, std::optional<int> eosTokenID);

  /// Reads the object at `path` (for error messages): missing and null keys take the defaults;
  /// "head_dim" defaults to hidden_size / num_attention_heads, "rope_theta" to the
  /// "rope_parameters" entry (a number or a decimal text), else 1000000. A wrong type throws the
  /// DecodingError naming the key; so does a zero head count without "head_dim".
  static MossQwen3Config decode(const nlohmann::json& json, const std::string& path = "");

  /// Refuses sizes the backbone cannot be built with, or whose weights would not fit an int
  /// element count: DecodingError dataCorrupted naming the key under `path`.
  void validate(const std::string& path = "") const;
};

}  // namespace corvane
