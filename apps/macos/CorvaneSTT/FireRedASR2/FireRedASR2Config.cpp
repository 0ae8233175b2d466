#include "CorvaneSTT/FireRedASR2/FireRedASR2Config.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

using decoding::optionalSize;
using decoding::rejectValue;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight matrix, 1 GB in float32
constexpr int64_t kWidthLimit = 16384;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kPositionLimit = int64_t{1} << 20;

void checkWidth(int64_t dModel, int64_t nHead, int64_t peMaxlen, const std::string& path) {
  if (dModel % nHead != 0) rejectValue(path, "n_head", "Expected a divisor of d_model");
  if (4 * dModel * dModel > kElementLimit)
    rejectValue(path, "d_model", "The feed-forward layers would be too large");
  if ((2 * peMaxlen - 1) * dModel > kElementLimit)
    rejectValue(path, "pe_maxlen", "The positional table would be too large");
}

}  // namespace

FireRedASR2EncoderConfig FireRedASR2EncoderConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  decoding::expectObject(o, path);
  FireRedASR2EncoderConfig c;
  c.nLayers = optionalSize(o, "n_layers", path, c.nLayers, kLayerLimit);
  c.nHead = optionalSize(o, "n_head", path, c.nHead, kLayerLimit);
  c.dModel = optionalSize(o, "d_model", path, c.dModel, kWidthLimit);
  c.kernelSize = optionalSize(o, "kernel_size", path, c.kernelSize, 1023);
  c.peMaxlen = optionalSize(o, "pe_maxlen", path, c.peMaxlen, kPositionLimit);
  checkWidth(c.dModel, c.nHead, c.peMaxlen, path);
  if (c.kernelSize % 2 == 0)
    rejectValue(path, "kernel_size", "Expected an odd kernel, which keeps the length");
  return c;
}

nlohmann::ordered_json FireRedASR2EncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["n_layers"] = nLayers;
  j["n_head"] = nHead;
  j["d_model"] = dModel;
  j["kernel_size"] = kernelSize;
  j["pe_maxlen"] = peMaxlen;
  return j;
}

FireRedASR2DecoderConfig FireRedASR2DecoderConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  decoding::expectObject(o, path);
  FireRedASR2DecoderConfig c;
  c.nLayers = optionalSize(o, "n_layers", path, c.nLayers, kLayerLimit);
  c.nHead = optionalSize(o, "n_head", path, c.nHead, kLayerLimit);
  c.dModel = optionalSize(o, "d_model", path, c.dModel, kWidthLimit);
  c.peMaxlen = optionalSize(o, "pe_maxlen", path, c.peMaxlen, kPositionLimit);
  checkWidth(c.dModel, c.nHead, c.peMaxlen, path);
  return c;
}

nlohmann::ordered_json FireRedASR2DecoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["n_layers"] = nLayers;
  j["n_head"] = nHead;
  j["d_model"] = dModel;
  j["pe_maxlen"] = peMaxlen;
  return j;
}

FireRedASR2Config FireRedASR2Config::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  FireRedASR2Config c;
  if (auto t = decoding::optional<std::string>(o, "model_type", "")) c.modelType = *t;
  c.idim = optionalSize(o, "idim", "", c.idim, 4096);
  c.odim = optionalSize(o, "odim", "", c.odim, kPositionLimit);
  c.dModel = optionalSize(o, "d_model", "", c.dModel, kWidthLimit);
  for (auto [key, field] : {std::pair{"sos_id", &c.sosID}, std::pair{"eos_id", &c.eosID},
                            std::pair{"pad_id", &c.padID}, std::pair{"blank_id", &c.blankID}})
    if (auto v = decoding::optional<int64_t>(o, key, "")) *field = *v;
  if (const nlohmann::json* e = decoding::member(o, "encoder", ""))
    c.encoder = FireRedASR2EncoderConfig::decode(*e, "encoder");
  if (const nlohmann::json* d = decoding::member(o, "decoder", ""))
    c.decoder = FireRedASR2DecoderConfig::decode(*d, "decoder");
  // Two valid 3×3 stride-2 stages leave ((idim − 1) / 2 − 1) / 2 rows: none below 7.
  if (c.idim < 7) rejectValue("", "idim", "Expected at least 7 feature bins");
  const int64_t rows = ((c.idim - 1) / 2 - 1) / 2;
  if (32 * rows * c.encoder.dModel > kElementLimit)
    rejectValue("", "idim", "The subsampling projection would be too large");
  if (c.odim * c.decoder.dModel > kElementLimit)
    rejectValue("", "odim", "The embedding would be too large");
  for (auto [key, id] : {std::pair{"sos_id", c.sosID}, std::pair{"eos_id", c.eosID}})
    if (id < 0 || id >= c.odim)
      rejectValue("", key, "Expected an id below odim (" + std::to_string(c.odim) + ")");
  return c;
}

nlohmann::ordered_json FireRedASR2Config::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["idim"] = idim;
  j["odim"] = odim;
  j["d_model"] = dModel;
  j["sos_id"] = sosID;
  j["eos_id"] = eosID;
  j["pad_id"] = padID;
  j["blank_id"] = blankID;
  j["encoder"] = encoder.encode();
  j["decoder"] = decoder.encode();
  return j;
}

FireRedASR2CMVN FireRedASR2CMVN::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  FireRedASR2CMVN c;
  c.means = decoding::required<std::vector<float>>(o, "means", "");
  c.istd = decoding::required<std::vector<float>>(o, "istd", "");
  return c;
}

}  // namespace corvane
