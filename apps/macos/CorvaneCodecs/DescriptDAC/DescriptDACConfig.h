#pragma once

// The Descript codec's hyper-parameters, under its own key names or the published ones.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct DescriptDACConfig {
  std::int64_t encoderDim = 0;
  std::vector<std::int64_t> encoderRates;
  std::optional<std::int64_t> latentDim;
  std::int64_t decoderDim = 0;
  std::vector<std::int64_t> decoderRates;
  std::int64_t nCodebooks = 0;
  std::int64_t codebookSize = 0;
  std::int64_t codebookDim = 0;
  std::int64_t sampleRate = 0;

  bool operator==(const DescriptDACConfig&) const = default;

  /// The codec's own keys first, else the published names ("encoder_hidden_size",
  /// "downsampling_ratios", "hidden_size", "decoder_hidden_size", "upsampling_ratios",
  /// "sampling_rate"); DecodingError against the published name when neither is present.
  static DescriptDACConfig decode(const nlohmann::json& json);
  /// Always under the codec's own keys; "latent_dim" only when present.
  nlohmann::json encode() const;
  /// latentDim, or encoderDim × 2^(number of encoder rates); std::overflow_error beyond 64 bits.
  std::int64_t latentChannels() const;
  /// Throws std::invalid_argument naming the field for widths, rates or counts below 1, sizes
  /// beyond int, or a decoder width halved to nothing; std::overflow_error beyond 64 bits.
  void validate() const;
};

}  // namespace corvane
