#include "CorvaneSTT/Registry/HubAccess.h"

#include <cstdlib>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Paths.h"

namespace corvane {

std::optional<std::string> hubAccessToken() {
  if (const char* env = std::getenv("HF_TOKEN")) return std::string(env);
  return kestro::Bundle::main().infoString("HF_TOKEN");
}

std::optional<std::filesystem::path> localModelPath(const std::string& text) {
  std::string expanded = text;
  if (!expanded.empty() && expanded[0] == '~')
    expanded = kestro::Paths::home().string() + expanded.substr(1);
  std::error_code ec;
  if (expanded.empty() || !std::filesystem::exists(expanded, ec)) return std::nullopt;
  return std::filesystem::path(expanded);
}

}  // namespace corvane
