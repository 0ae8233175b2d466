#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"

namespace corvane {

/// Failures of ModelOpt checkpoint loading: domain "ModelOpt", code 1, the message as description.
class ModelOptError : public std::runtime_error {
 public:
  explicit ModelOptError(const std::string& description) : std::runtime_error(description) {}
  std::string domain() const { return "ModelOpt"; }
  int code() const { return 1; }
};

/// Makes checkpoints exported by NVIDIA's ModelOpt (FP8 and NVFP4) loadable.
namespace ModelOpt {

/// Called after the weights and "config.json" are read and before the model is built. Rewrites
/// NVFP4 layers into the nvfp4 quantized layout (weights as uint32 words, ".scales" added, the
/// global scale as float32), dequantizes FP8 layers, drops activation and key/value scales and
/// edits the configuration to the matching quantization. A checkpoint that is not a ModelOpt one
/// is left unchanged. Throws ModelOptError, and the JSON parser's error for a malformed
/// "hf_quant_config.json"; on failure the layers before the failing one are already rewritten.
void prepare(std::map<std::string, tensor::Array>& weights, nlohmann::json& configuration,
             const std::optional<std::filesystem::path>& directory = std::nullopt);

/// Dequantizes FP8 E4M3 bytes (2 or 3 axes) with a floating-point scale: one value, one per row,
/// one per expert, or the weight's shape with a last axis of 1. The result has the scale's type,
/// except that a float32 scale gives bfloat16.
tensor::Array decodeFP8(const tensor::Array& weight, const tensor::Array& scale);

}  // namespace ModelOpt

}  // namespace corvane
