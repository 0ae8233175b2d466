#pragma once

// Checks and file handling shared by the BigVGAN, DACVAE and Descript codecs: checked size
// arithmetic for configurations, rank checks of inputs, the configuration file and the strict
// parameter update of their loaders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane::dac {

using Weights = std::map<std::string, tensor::Array>;

/// a × b; std::overflow_error naming `what` when it leaves 64-bit integers.
std::int64_t checkedMul(std::int64_t a, std::int64_t b, const std::string& what);
/// a + b; std::overflow_error naming `what` when it leaves 64-bit integers.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b, const std::string& what);
/// The value as an array dimension; std::invalid_argument naming `field` unless 1 ≤ v ≤ INT_MAX.
int dimension(std::int64_t v, const std::string& field);
/// Throws std::invalid_argument naming `field` unless v ≥ 1.
void requirePositive(std::int64_t v, const std::string& field);

std::string shapeText(const tensor::Shape& shape);
/// Throws std::invalid_argument "<what> must be [batch, time, channels], got [..]" unless x has
/// three axes.
void requireRank(const tensor::Array& x, int rank, const std::string& what);

/// The JSON document of `file`; std::filesystem_error when unreadable, DecodingError when not JSON
/// or when `decode` refuses it (the description then starts with the file's name).
void decodeJSONFile(const std::filesystem::path& file,
                    const std::function<void(const nlohmann::json&)>& decode);

/// A list of 64-bit integers under `key`, absent when missing or null.
std::optional<std::vector<std::int64_t>> optionalInt64List(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const std::string& path);

/// Applies `weights` to `module` after checking every key against parameters(): a key naming no
/// parameter (a surplus list entry included), a parameter without a key and a shape mismatch
/// each throw tensor::nn::UpdateError naming the keys. Parameters for which `mayLack` is true
/// may be missing; the missing ones are returned.
std::vector<std::string> applyWeightsStrictly(
    tensor::nn::Module& module, const Weights& weights,
    const std::function<bool(const std::string&)>& mayLack = {});

}  // namespace corvane::dac
