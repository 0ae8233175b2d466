#pragma once

// The DACVAE codec's hyper-parameters; every key of its "config.json" is optional.

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct DACVAEConfig {
  std::int64_t encoderDim = 64;
  std::vector<std::int64_t> encoderRates = {2, 8, 10, 12};
  std::int64_t latentDim = 1024;
  std::int64_t decoderDim = 1536;
  std::vector<std::int64_t> decoderRates = {12, 10, 8, 2};
  std::int64_t nCodebooks = 16;
  std::int64_t codebookSize = 1024;
  std::int64_t codebookDim = 128;
  bool quantizerDropout = false;
  std::int64_t sampleRate = 48000;
  float mean = 0.0f;
  float std = 1.0f;

  bool operator==(const DACVAEConfig&) const = default;

  /// The product of encoderRates; std::overflow_error when it leaves 64-bit integers.
  std::int64_t hopLength() const;
  /// Absent and null keys take the defaults; DecodingError for a mistyped value.
  static DACVAEConfig decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// Throws std::invalid_argument naming the field for a codec that cannot be built: widths or
  /// rates below 1, more than four decoder rates, a halved decoder width below 1 or a watermark
  /// width (block width / 3) below 2, sizes beyond int; std::overflow_error beyond 64 bits.
  void validate() const;
};

}  // namespace corvane
