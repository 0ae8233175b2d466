#pragma once

// The decoded "config.json" of a Mega-ASR checkpoint: a whole Qwen3-ASR configuration plus the
// places of its two sidecars and the router's head count, and how a request picks its weights.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"

namespace corvane {

struct RouterConfig {
  std::optional<int64_t> nhead;

  static RouterConfig decode(const nlohmann::json& object, const std::string& path);
  bool operator==(const RouterConfig&) const = default;
};

struct MegaASRConfig {
  Qwen3ASRConfig asr;
  std::string routerWeights = "extras/router.safetensors";
  std::string loraWeights = "extras/lora.safetensors";
  int64_t routerHeads = 4;

  /// The backbone from the whole document, then the sidecar paths and the head count
  /// ("router_config"."nhead" before the top-level "nhead"). A present key of the wrong type
  /// throws DecodingError; no range is checked here.
  static MegaASRConfig decode(const nlohmann::json& root);
  bool operator==(const MegaASRConfig&) const = default;
};

/// `folder` / `path` for a relative path without ".." pieces that names an existing file.
/// STTError::invalidInput "Sidecar paths must stay inside the checkpoint directory", or
/// STTError::modelNotInitialized "Missing Mega-ASR sidecar: <path>".
std::filesystem::path resolveMegaASRSidecar(const std::string& path,
                                            const std::filesystem::path& folder);

enum class MegaASRRoutingMode { automatic, base, robust };

/// "auto", "base" or "robust" exactly; anything else is no mode.
std::optional<MegaASRRoutingMode> megaASRRoutingMode(std::string_view raw);
std::string_view rawValue(MegaASRRoutingMode mode);

}  // namespace corvane
