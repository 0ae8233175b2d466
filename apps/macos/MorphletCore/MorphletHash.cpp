#include "MorphletCore/MorphletHash.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Foundation/Text.h"

namespace morphlet {
namespace {

constexpr std::uint32_t rotl13(std::uint32_t x) {
  return (x << 13) | (x >> 19);
}

std::uint32_t fold(std::uint32_t h, std::string_view bytes) {
  for (unsigned char b : bytes) h = rotl13((h ^ b) * 0xcc9e2d51u);
  return h;
}

double clampUnit(double f) {
  if (f > 0) return f < 1 ? f : 0.999999;
  return 0;  // zero, negatives and NaN
}

}  // namespace

std::string MorphletHash::normalize(std::string_view seed) {
  return kestro::lowercased(kestro::trimmingWhitespaceAndNewlines(
      kestro::normalized(seed, kestro::NormalizationForm::NFC)));
}

std::uint32_t MorphletHash::seedState(std::string_view seed, bool normalize) {
  const std::string s = normalize ? MorphletHash::normalize(seed) : std::string(seed);
  const auto n = std::uint32_t(kestro::utf16Length(s));
  return fold(n ^ 0x6a09e667u, s);
}

double MorphletHash::stream(std::uint32_t state, std::string_view key) {
  std::uint32_t h = rotl13((state ^ 0xffu) * 0xcc9e2d51u);
  h = fold(h, key);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return double(h) * 0x1p-32;
}

void MorphletTraitOverride::hash(Hasher& h) const {
  h.add(std::int64_t(payload_.index()));
  if (const auto* v = std::get_if<Value>(&payload_)) {
    h.add(v->value);
  } else {
    const auto& list = std::get<Choices>(payload_).choices;
    h.add(std::int64_t(list.size()));
    for (double x : list) h.add(x);
  }
}

MorphletTraits::MorphletTraits(std::string_view name, bool normalize,
                               MorphletTraitOverrides overrides)
    : state(MorphletHash::seedState(name, normalize)), overrides(std::move(overrides)) {}

double MorphletTraits::value(std::string_view key) const {
  const double u = MorphletHash::stream(state, key);
  auto it = overrides.find(key);
  if (it == overrides.end()) return u;
  double f;
  if (const auto* v = std::get_if<MorphletTraitOverride::Value>(&it->second.payload())) {
    f = v->value;
  } else {
    const auto& list = std::get<MorphletTraitOverride::Choices>(it->second.payload()).choices;
    if (list.empty()) return u;
    f = list[std::min(list.size() - 1, std::size_t(u * double(list.size())))];
  }
  return clampUnit(f);
}

double MorphletTraits::number(std::string_view key, double lower, double upper) const {
  return lower + (upper - lower) * value(key);
}

std::int64_t MorphletTraits::integer(std::string_view key, std::int64_t lower,
                                     std::int64_t upper) const {
  std::int64_t width;
  if (upper < lower || __builtin_sub_overflow(upper, lower, &width) ||
      width == std::numeric_limits<std::int64_t>::max())
    throw std::invalid_argument("[MorphletTraits.integer] range empty or too wide");
  // The unit is below 1, but for wide ranges the product can still round up to the count.
  const double s = std::floor(value(key) * double(width + 1));
  const std::int64_t step = s >= double(width) ? width : std::int64_t(s);
  return lower + step;
}

double MorphletTraits::jitter(std::string_view key, double amount) const {
  return amount * (2 * value(key) - 1);
}

bool MorphletTraits::boolean(std::string_view key, double probability) const {
  return value(key) < probability;
}

std::size_t MorphletTraits::pickIndex(std::string_view key, std::size_t count) const {
  const double v = value(key);
  return std::min(count - 1, std::size_t(v * double(count)));
}

}  // namespace morphlet
