#pragma once

// The BigVGAN vocoder's hyper-parameters, read from and written to snake_case JSON.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

enum class BigVGANActivationType { snake, snakebeta };

/// "snake" or "snakebeta".
std::string rawValue(BigVGANActivationType type);

enum class BigVGANResBlockType { one, two };

/// "1" or "2".
std::string rawValue(BigVGANResBlockType type);

struct BigVGANConfig {
  int numMels = 0;
  std::vector<int> upsampleRates;
  std::vector<int> upsampleKernelSizes;
  int upsampleInitialChannel = 0;
  BigVGANResBlockType resblock = BigVGANResBlockType::one;
  std::vector<int> resblockKernelSizes;
  std::vector<std::vector<int>> resblockDilationSizes;
  BigVGANActivationType activation = BigVGANActivationType::snake;
  bool snakeLogscale = false;
  bool useBiasAtFinal = false;
  bool useTanhAtFinal = false;

  bool operator==(const BigVGANConfig&) const = default;

  /// Every key is required; throws DecodingError naming the key.
  static BigVGANConfig decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// Throws std::invalid_argument naming the field unless a vocoder can be built and run from
  /// this configuration (see BigVGAN's constructor).
  void validate() const;
};

}  // namespace corvane
