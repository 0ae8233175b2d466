#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace decoding {

void rejectValue(const std::string& path, const char* key, const std::string& why) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, childPath(path, key), why);
}

int64_t requiredSize(const nlohmann::json& object, const char* key, const std::string& path,
                     int64_t limit) {
  const auto value = required<int64_t>(object, key, path);
  if (value < 1 || value > limit)
    rejectValue(path, key, "Expected a size from 1 to " + std::to_string(limit) + ", found " +
                               std::to_string(value));
  return value;
}

int64_t optionalSize(const nlohmann::json& object, const char* key, const std::string& path,
                     int64_t fallback, int64_t limit) {
  if (!member(object, key, path)) return fallback;
  return requiredSize(object, key, path, limit);
}

}  // namespace decoding

using decoding::childPath;
using decoding::optional;
using decoding::required;
using decoding::requiredSize;

namespace {
constexpr int64_t kWidthLimit = 16384;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kVocabularyLimit = 1 << 20;
}  // namespace

NemoPredictNetworkConfig NemoPredictNetworkConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  NemoPredictNetworkConfig c;
  c.predHidden = requiredSize(o, "pred_hidden", path, kWidthLimit);
  c.predRnnLayers = requiredSize(o, "pred_rnn_layers", path, kLayerLimit);
  c.rnnHiddenSize = optional<int64_t>(o, "rnn_hidden_size", path);
  if (c.rnnHiddenSize) c.rnnHiddenSize = requiredSize(o, "rnn_hidden_size", path, kWidthLimit);
  return c;
}

nlohmann::ordered_json NemoPredictNetworkConfig::encode() const {
  nlohmann::ordered_json j;
  j["pred_hidden"] = predHidden;
  j["pred_rnn_layers"] = predRnnLayers;
  if (rnnHiddenSize) j["rnn_hidden_size"] = *rnnHiddenSize;
  return j;
}

NemoPredictConfig NemoPredictConfig::decode(const nlohmann::json& o, const std::string& path) {
  NemoPredictConfig c;
  c.blankAsPad = required<bool>(o, "blank_as_pad", path);
  c.vocabSize = requiredSize(o, "vocab_size", path, kVocabularyLimit);
  const auto at = childPath(path, "prednet");
  const nlohmann::json* prednet = decoding::member(o, "prednet", path);
  if (!prednet) required<bool>(o, "prednet", path);  // reports the missing key
  c.prednet = NemoPredictNetworkConfig::decode(*prednet, at);
  return c;
}

nlohmann::ordered_json NemoPredictConfig::encode() const {
  nlohmann::ordered_json j;
  j["blank_as_pad"] = blankAsPad;
  j["vocab_size"] = vocabSize;
  j["prednet"] = prednet.encode();
  return j;
}

NemoJointNetworkConfig NemoJointNetworkConfig::decode(const nlohmann::json& o,
                                                      const std::string& path) {
  NemoJointNetworkConfig c;
  c.jointHidden = requiredSize(o, "joint_hidden", path, kWidthLimit);
  c.activation = required<std::string>(o, "activation", path);
  c.encoderHidden = requiredSize(o, "encoder_hidden", path, kWidthLimit);
  c.predHidden = requiredSize(o, "pred_hidden", path, kWidthLimit);
  return c;
}

nlohmann::ordered_json NemoJointNetworkConfig::encode() const {
  nlohmann::ordered_json j;
  j["joint_hidden"] = jointHidden;
  j["activation"] = activation;
  j["encoder_hidden"] = encoderHidden;
  j["pred_hidden"] = predHidden;
  return j;
}

NemoJointConfig NemoJointConfig::decode(const nlohmann::json& o, const std::string& path) {
  NemoJointConfig c;
  c.numClasses = requiredSize(o, "num_classes", path, kVocabularyLimit);
  c.vocabulary = required<std::vector<std::string>>(o, "vocabulary", path);
  if (c.vocabulary.size() > static_cast<size_t>(kVocabularyLimit))
    decoding::rejectValue(path, "vocabulary", "Too many entries");
  const nlohmann::json* jointnet = decoding::member(o, "jointnet", path);
  if (!jointnet) required<bool>(o, "jointnet", path);
  c.jointnet = NemoJointNetworkConfig::decode(*jointnet, childPath(path, "jointnet"));
  c.numExtraOutputs = optional<int64_t>(o, "num_extra_outputs", path).value_or(0);
  if (c.numExtraOutputs < 0 || c.numExtraOutputs > 1024)
    decoding::rejectValue(path, "num_extra_outputs", "Expected 0 to 1024 extra outputs");
  return c;
}

nlohmann::ordered_json NemoJointConfig::encode() const {
  nlohmann::ordered_json j;
  j["num_classes"] = numClasses;
  j["vocabulary"] = vocabulary;
  j["jointnet"] = jointnet.encode();
  j["num_extra_outputs"] = numExtraOutputs;
  return j;
}

}  // namespace corvane
