#pragma once

// Reading a codec's model folder: its JSON configuration and a checkpoint applied in full.

#include <filesystem>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// The parsed JSON of a file. Throws std::filesystem::filesystem_error when it cannot be read
/// and nlohmann::json::parse_error when it is not JSON.
nlohmann::json readJSONFile(const std::filesystem::path& file);

/// Applies `weights` to `model` with every check (tensor::nn::UpdateError naming each unknown,
/// missing or misshapen key; nothing changes then), leaves training mode and evaluates them.
void applyVerifiedWeights(tensor::nn::Module& model, const std::map<std::string, tensor::Array>& weights);

/// Refuses a configuration value: DecodingError (dataCorrupted) whose coding path is `key`.
[[noreturn]] void refuseConfigValue(const std::string& key, const std::string& why);
/// refuseConfigValue unless low <= value <= high.
void checkConfigRange(int64_t value, int64_t low, int64_t high, const std::string& key);
/// The product of at most 12 rates in [1, 1024], refused above 2^20.
int64_t checkedRateProduct(const std::vector<int>& rates, const std::string& key);

/// applyVerifiedWeights of the safetensors file (read and validated by load_safetensors).
void loadVerifiedWeights(tensor::nn::Module& model, const std::filesystem::path& file);

}  // namespace corvane
