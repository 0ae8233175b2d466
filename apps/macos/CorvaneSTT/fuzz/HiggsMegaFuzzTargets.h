#pragma once

// The readers of Higgs Audio 3 and Mega-ASR folders: the two "config.json" records (with the
// sidecar paths a Mega-ASR configuration names) and the name tables of Mega-ASR's router and
// LoRA sidecars.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Config.h"
#include "CorvaneSTT/MegaASR/MegaASRConfig.h"
#include "CorvaneSTT/MegaASR/MegaASRLoRAState.h"
#include "CorvaneSTT/MegaASR/MegaASRRouter.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/NN/Module.h"
#include "Tensor/Tensor.h"

namespace corvane::fuzz {

inline void higgsAudio3ConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    HiggsAudio3Config c = HiggsAudio3Config::decode(json);
    // What is written reads back the same (the quantization table is not written); a number
    // beyond float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      HiggsAudio3Config again = HiggsAudio3Config::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    // What passes can be built: no zero divisor, bounded sizes, a 16 kHz front end.
    const auto& a = c.audioEncoderConfig;
    if (c.sampleRate != 16000 || a.encoderAttentionHeads < 1 ||
        a.dModel % a.encoderAttentionHeads != 0 || a.encoderLayers < 1 || a.numMelBins < 1 ||
        a.maxSourcePositions < 1 || a.dModel * a.encoderFfnDim > (int64_t{1} << 28) ||
        (c.projectorTemporalDownsample != 1 && c.projectorTemporalDownsample != 2) ||
        !(c.chunkSizeSeconds > 0) || c.textConfig.ropeScaling)
      __builtin_trap();
  } catch (const DecodingError&) {
  } catch (const STTError& e) {
    if (e.kind() != STTError::Kind::invalidInput) __builtin_trap();
  }
}

inline void megaASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const MegaASRConfig c = MegaASRConfig::decode(json);
    // Whatever path the configuration names, it resolves inside the folder or is refused; the
    // folder does not exist, so an accepted path reports a missing file.
    for (const std::string& path : {c.routerWeights, c.loraWeights}) {
      try {
        resolveMegaASRSidecar(path, "/nonexistent-mega-asr-fuzz");
        __builtin_trap();
      } catch (const STTError& e) {
        const bool inside = e.kind() == STTError::Kind::modelNotInitialized;
        const bool escapes = path.empty() || path[0] == '/' || path == ".." ||
                             path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
                             (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
        if (inside == escapes) __builtin_trap();
      }
    }
  } catch (const DecodingError&) {
  }
}

/// Input lines "<key> <dims>..." (at most 4 small dimensions) make zero tensors of those
/// shapes; the first byte is the router's head count. The router's name table and checks, a
/// route through what they accept, and the LoRA factor pairing.
inline void megaASRSidecarNamesTarget(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const int64_t heads = static_cast<int8_t>(data[0]);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::map<std::string, tensor::Array> tensors;
  std::string line;
  while (std::getline(in, line) && tensors.size() < 64) {
    std::istringstream fields(line);
    std::string key;
    if (!(fields >> key)) continue;
    tensor::Shape shape;
    int64_t elements = 1;
    long d;
    while (shape.size() < 4 && fields >> d) {
      if (d < 0 || d > 160) return;
      shape.push_back(static_cast<int>(d));
      elements *= d;
    }
    if (elements > (1 << 16)) return;
    tensors.insert_or_assign(key, tensor::zeros(shape));
  }
  try {
    const auto renamed = sanitizeRouterWeights(tensors);
    const std::string counter = "num_batches_tracked";
    for (const auto& [k, v] : renamed)
      if (k.size() >= counter.size() &&
          k.compare(k.size() - counter.size(), counter.size(), counter) == 0)
        __builtin_trap();
  } catch (const STTError& e) {
    if (e.kind() != STTError::Kind::invalidInput) __builtin_trap();
  }
  try {
    auto router = MegaASRAudioQualityRouter::fromWeights(tensors, heads);
    const float p = router->route(tensor::zeros({1200})).degradedProbability;
    (void)p;
  } catch (const STTError& e) {
    if (e.kind() != STTError::Kind::invalidInput) __builtin_trap();
  } catch (const tensor::nn::UpdateError&) {
  }
  try {
    const auto [a, b] = MegaASRLoRAState::factorPairs(tensors);
    if (a.empty() || a.size() != b.size()) __builtin_trap();
  } catch (const STTError& e) {
    if (e.kind() != STTError::Kind::invalidInput) __builtin_trap();
  }
}

}  // namespace corvane::fuzz
