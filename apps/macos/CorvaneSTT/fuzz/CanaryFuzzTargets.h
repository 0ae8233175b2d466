#pragma once

// The readers of a Canary folder's outside text: its configuration, "tokens.txt" and the base64
// SentencePiece model of the configuration.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneSTT/Canary/CanaryConfig.h"
#include "CorvaneSTT/Canary/CanaryTokenizer.h"
#include "Platform/Foundation/Base64.h"

namespace corvane::fuzz {

inline void canaryConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const CanaryConfig config = CanaryConfig::decode(json);
    // A decoded configuration is one the networks can be built with: its sizes are bounded.
    if (config.vocabSize * config.encoderOutputDim > (int64_t{1} << 28)) __builtin_trap();
  } catch (const std::exception&) {
  }
}

inline void canaryTokensTarget(const std::uint8_t* data, std::size_t size) {
  try {
    for (const auto& [token, id] :
         CanaryTokenizer::parseTokenList({reinterpret_cast<const char*>(data), size}))
      if (token.empty()) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
}

inline void canaryBase64ModelTarget(const std::uint8_t* data, std::size_t size) {
  const auto bytes = kestro::decodeBase64Strict({reinterpret_cast<const char*>(data), size});
  if (!bytes) return;
  if (bytes->size() > size) __builtin_trap();
  try {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
    SentencePieceTokenizer::fromSentencePieceModelData({p, bytes->size()});
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
