#pragma once

// Checks shared by the BigVGAN, DACVAE and Descript codecs: checked size arithmetic for
// configurations and rank checks of inputs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"

namespace corvane::dac {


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

/// A list of 64-bit integers under `key`, absent when missing or null.
std::optional<std::vector<std::int64_t>> optionalInt64List(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const std::string& path);

}  // namespace corvane::dac
