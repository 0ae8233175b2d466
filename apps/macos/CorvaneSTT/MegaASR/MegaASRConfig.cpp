#include "CorvaneSTT/MegaASR/MegaASRConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

RouterConfig RouterConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  RouterConfig c;
  c.nhead = decoding::optional<int64_t>(o, "nhead", path);
  return c;
}

MegaASRConfig MegaASRConfig::decode(const nlohmann::json& root) {
  MegaASRConfig c;
  c.asr = Qwen3ASRConfig::decode(root);
  readOptional(root, "router_weights", "", c.routerWeights);
  readOptional(root, "lora_weights", "", c.loraWeights);
  std::optional<RouterConfig> router;
  if (const nlohmann::json* r = decoding::member(root, "router_config", ""))
    router = RouterConfig::decode(*r, "router_config");
  if (router && router->nhead)
    c.routerHeads = *router->nhead;
  else
    readOptional(root, "nhead", "", c.routerHeads);
  return c;
}

std::filesystem::path resolveMegaASRSidecar(const std::string& path,
                                            const std::filesystem::path& folder) {
  bool escapes = path.empty() || path.front() == '/';
  std::size_t at = 0;
  while (!escapes && at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end - at == 2 && path.compare(at, 2, "..") == 0) escapes = true;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (escapes)
    throw STTError::invalidInput("Sidecar paths must stay inside the checkpoint directory");
  const std::filesystem::path file = folder / path;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw STTError::modelNotInitialized("Missing Mega-ASR sidecar: " + path);
  return file;
}

std::optional<MegaASRRoutingMode> megaASRRoutingMode(std::string_view raw) {
  if (raw == "auto") return MegaASRRoutingMode::automatic;
  if (raw == "base") return MegaASRRoutingMode::base;
  if (raw == "robust") return MegaASRRoutingMode::robust;
  return std::nullopt;
}

std::string_view rawValue(MegaASRRoutingMode mode) {
  switch (mode) {
    case MegaASRRoutingMode::automatic:
      return "auto";
    case MegaASRRoutingMode::base:
      return "base";
    case MegaASRRoutingMode::robust:
      return "robust";
  }
  return "auto";
}

}  // namespace corvane
