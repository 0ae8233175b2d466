#pragma once

// The Marvis checkpoint's "config.json": the CSM model's arguments, the optional depth-decoder
// description, free-form JSON values for "rope_scaling" and "quantization", and the derivation
// of the two Llama stacks' configurations (from the description, or from named size presets).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneTTS/Marvis/CSMLlama.h"

namespace corvane {

/// Any JSON value; numbers are held as doubles.
class MarvisJSONValue {
 public:
  enum class Kind { string, number, boolean, object, array, null };
  using Object = std::map<std::string, MarvisJSONValue>;
  using Array = std::vector<MarvisJSONValue>;

  static MarvisJSONValue string(std::string s);
  static MarvisJSONValue number(double d);
  static MarvisJSONValue boolean(bool b);
  static MarvisJSONValue object(Object o);
  static MarvisJSONValue array(Array a);
  static MarvisJSONValue null();

  /// Null, Boolean, integer, float, string, array, object in this order; anything else is a
  /// dataCorrupted DecodingError "Unsupported JSON value".
  static MarvisJSONValue decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encode() const;

  Kind kind() const { return kind_; }
  const std::string* stringValue() const { return kind_ == Kind::string ? &string_ : nullptr; }
  std::optional<double> numberValue() const;
  std::optional<bool> boolValue() const;
  const Object* objectValue() const { return kind_ == Kind::object ? object_.get() : nullptr; }
  const Array* arrayValue() const { return kind_ == Kind::array ? array_.get() : nullptr; }

  bool operator==(const MarvisJSONValue& other) const;

 private:
  Kind kind_ = Kind::null;
  std::string string_;
  double number_ = 0;
  bool bool_ = false;
  std::shared_ptr<Object> object_;
  std::shared_ptr<Array> array_;
};

using MarvisJSONObject = std::map<std::string, MarvisJSONValue>;

struct DepthDecoderConfig {
  bool attentionBias;
  double attentionDropout;
  int backboneHiddenSize;
  int headDim;
  std::string hiddenAct;
  int hiddenSize;
  double initializerRange;
  int intermediateSize;
  int maxPositionEmbeddings;
  bool mlpBias;
  std::string modelType;
  int numAttentionHeads;
  int numCodebooks;
  int numHiddenLayers;
  int numKeyValueHeads;
  double rmsNormEps;
  std::optional<MarvisJSONObject> ropeScaling;
  int ropeTheta;
  bool useCache;
  int vocabSize;

  static DepthDecoderConfig decode(const nlohmann::json& json, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct CSMModelArgs {
  std::string modelType;
  std::string backboneFlavor;
  std::string decoderFlavor;
  int textVocabSize;
  int audioVocabSize;
  int audioNumCodebooks;
  bool attentionBias;
  double attentionDropout;
  int audioEosTokenId;
  int audioTokenId;
  int bosTokenId;
  int codebookEosTokenId;
  int codebookPadTokenId;
  std::optional<DepthDecoderConfig> depthDecoderConfig;
  int headDim;
  std::string hiddenAct;
  int hiddenSize;
  double initializerRange;
  int intermediateSize;
  int maxPositionEmbeddings;
  bool mlpBias;
  int numAttentionHeads;
  int numCodebooks;
  int numHiddenLayers;
  int numKeyValueHeads;
  int padTokenId;
  double rmsNormEps;
  std::optional<MarvisJSONObject> ropeScaling;
  int ropeTheta;
  bool tieCodebooksEmbeddings;
  bool tieWordEmbeddings;
  bool useCache;
  int vocabSize;
  std::optional<MarvisJSONObject> quantization;

  static CSMModelArgs decode(const nlohmann::json& json);
  nlohmann::ordered_json encode() const;
  /// The file's document (read errors are std::filesystem_error, decoding errors DecodingError).
  static CSMModelArgs load(const std::filesystem::path& file);
  /// A JSON document's bytes.
  static CSMModelArgs load(const std::vector<std::uint8_t>& data);
};

/// A flavour name outside the presets ("llama-1B", "llama-100M").
class UnknownFlavor : public std::runtime_error {
 public:
  explicit UnknownFlavor(const std::string& flavor)
      : std::runtime_error("Unknown CSM flavor: " + flavor) {}
};

/// Strings stay, numbers become floats, Booleans 1 or 0; objects, arrays and nulls are dropped;
/// nothing left gives no map.
std::optional<RopeScaling> marvisRopeScaling(const std::optional<MarvisJSONObject>& scaling);

CSMLlamaConfiguration createLlamaConfigurationForBackbone(const CSMModelArgs& args);
CSMLlamaConfiguration createLlamaConfigurationForDecoder(const DepthDecoderConfig& config);
CSMLlamaConfiguration createLlamaConfiguration(const std::string& flavor);

}  // namespace corvane
