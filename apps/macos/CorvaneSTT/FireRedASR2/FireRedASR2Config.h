#pragma once

// The decoded "config.json" and "cmvn.json" of a FireRedASR2 folder.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace corvane {

struct FireRedASR2EncoderConfig {
  int64_t nLayers = 16;
  int64_t nHead = 20;
  int64_t dModel = 1280;
  int64_t kernelSize = 33;
  int64_t peMaxlen = 5000;

  /// Every key optional. Refuses sizes below 1 or too large for the networks, a width its heads
  /// do not divide and an even kernel (its padding would change the length), naming the key.
  static FireRedASR2EncoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const FireRedASR2EncoderConfig&) const = default;
};

struct FireRedASR2DecoderConfig {
  int64_t nLayers = 16;
  int64_t nHead = 20;
  int64_t dModel = 1280;
  int64_t peMaxlen = 5000;

  static FireRedASR2DecoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const FireRedASR2DecoderConfig&) const = default;
};

struct FireRedASR2Config {
  std::string modelType = "fireredasr2";
  int64_t idim = 80;
  int64_t odim = 8667;
  int64_t dModel = 1280;
  int64_t sosID = 3;
  int64_t eosID = 4;
  int64_t padID = 2;
  int64_t blankID = 0;
  FireRedASR2EncoderConfig encoder;
  FireRedASR2DecoderConfig decoder;

  /// Every key optional, a mistyped one a DecodingError. Besides the sections' checks, `idim`
  /// must be at least 7 (two stride-2 stages keep a frequency row) and the start and end ids
  /// must name rows of the `odim` vocabulary.
  static FireRedASR2Config decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;
  bool operator==(const FireRedASR2Config&) const = default;
};

struct FireRedASR2CMVN {
  std::vector<float> means;
  std::vector<float> istd;

  /// Both keys required, arrays of numbers.
  static FireRedASR2CMVN decode(const nlohmann::json& object);
};

}  // namespace corvane
