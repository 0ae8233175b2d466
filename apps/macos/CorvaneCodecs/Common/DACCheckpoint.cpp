#include "CorvaneCodecs/Common/DACCheckpoint.h"

#include <climits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane::dac {

std::int64_t checkedMul(std::int64_t a, std::int64_t b, const std::string& what) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::overflow_error(what + " overflows 64-bit integers");
  return out;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b, const std::string& what) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error(what + " overflows 64-bit integers");
  return out;
}

int dimension(std::int64_t v, const std::string& field) {
  if (v < 1 || v > INT_MAX) {
    throw std::invalid_argument(field + " must be between 1 and " + std::to_string(INT_MAX) + ", got " +
                                std::to_string(v));
  }
  return static_cast<int>(v);
}

void requirePositive(std::int64_t v, const std::string& field) {
  if (v < 1) throw std::invalid_argument(field + " must be at least 1, got " + std::to_string(v));
}

std::string shapeText(const tensor::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

void requireRank(const tensor::Array& x, int rank, const std::string& what) {
  if (x.ndim() != rank) {
    throw std::invalid_argument(what + " must have " + std::to_string(rank) + " axes, got " +
                                shapeText(x.shape()));
  }
}

std::optional<std::vector<std::int64_t>> optionalInt64List(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const std::string& path) {
  const nlohmann::json* value = decoding::member(object, key, path);
  if (!value) return std::nullopt;
  const std::string here = decoding::childPath(path, key);
  if (!value->is_array()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, here,
                        "Type mismatch at " + here + ": Expected [Int]");
  }
  std::vector<std::int64_t> out;
  for (size_t i = 0; i < value->size(); ++i) {
    std::int64_t v = 0;
    decoding::decode((*value)[i], decoding::childPath(here, i), v);
    out.push_back(v);
  }
  return out;
}

}  // namespace corvane::dac
