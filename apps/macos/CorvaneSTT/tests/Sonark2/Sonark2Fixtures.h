#pragma once

// A converted Sonark-2 configuration built from the Parakeet TDT fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>
#include <string>

#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/tests/Parakeet/ParakeetFixtures.h"

namespace corvane::testing {

/// A fresh folder under the system's temporary folder, removed with its contents at the end.
struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("sonark2-test-" + std::to_string(::getpid()) + "-" +
                                std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempFolder() {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

/// The text of the Sonark2Error of `kind` that f throws, its message checked against the
/// kind's prefix; "(no error)" when f returns.
inline std::string sonark2ErrorText(const std::function<void()>& f,
                                    Sonark2Error::Kind kind = Sonark2Error::Kind::invalidCheckpoint) {
  static const std::map<Sonark2Error::Kind, std::string> prefixes = {
      {Sonark2Error::Kind::invalidCheckpoint, "Invalid Sonark checkpoint: "},
      {Sonark2Error::Kind::invalidConfiguration, "Invalid Sonark-2 configuration: "},
      {Sonark2Error::Kind::invalidPackedWeight, "Invalid Sonark-2 packed weight: "}};
  try {
    f();
  } catch (const Sonark2Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_EQ(std::string(e.what()), prefixes.at(kind) + e.text());
    return e.text();
  }
  return "(no error)";
}

inline nlohmann::json modulesFor(int64_t D, int64_t H, int layers) {
  nlohmann::json out = nlohmann::json::array();
  const std::pair<const char*, std::pair<int64_t, int64_t>> table[] = {
      {"feed_forward1.linear1", {H, D}}, {"feed_forward1.linear2", {D, H}}, {"feed_forward2.linear1", {H, D}},
      {"feed_forward2.linear2", {D, H}}, {"self_attn.linear_q", {D, D}},    {"self_attn.linear_k", {D, D}},
      {"self_attn.linear_v", {D, D}},    {"self_attn.linear_out", {D, D}},  {"self_attn.linear_pos", {D, D}},
      {"conv.pointwise_conv1", {2 * D, D}}, {"conv.pointwise_conv2", {D, D}}};
  for (int l = 0; l < layers; ++l)
    for (const auto& [name, shape] : table)
      out.push_back({{"name", "encoder.layers." + std::to_string(l) + "." + name},
                     {"shape", {shape.first, shape.second}}});
  return out;
}

// The Parakeet TDT fixture widened to d_model 128 (the packed input width) with its 22 modules.
inline nlohmann::json validSonark2Config(int64_t D = 128) {
  nlohmann::json c = fixtureConfig("tdt");
  c["encoder"]["d_model"] = D;
  c["joint"]["jointnet"]["encoder_hidden"] = D;
  c["model_type"] = "sonark2";
  c["sonark2_modules"] = modulesFor(D, 4 * D, 2);
  return c;
}

/// The seed with one to three mutations: a flipped bit, a truncation, or one of the caller's own
/// (`special`, given the bytes and a position).
inline std::vector<uint8_t> mutated(const std::vector<uint8_t>& seed, std::mt19937& rng,
                                    const std::function<void(std::vector<uint8_t>&, size_t)>& special) {
  std::vector<uint8_t> b = seed;
  for (int m = 0; m < 1 + static_cast<int>(rng() % 3) && !b.empty(); ++m) {
    const size_t at = rng() % b.size();
    switch (rng() % 3) {
      case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b.resize(at); break;
      default: special(b, at); break;
    }
  }
  return b;
}

}  // namespace corvane::testing
