#include "CorvaneSTT/Registry/HubAccess.h"

#include <cstdlib>

#include "Platform/Foundation/Bundle.h"

namespace corvane {

std::optional<std::string> hubAccessToken() {
  if (const char* env = std::getenv("HF_TOKEN")) return std::string(env);
  return kestro::Bundle::main().infoString("HF_TOKEN");
}

}  // namespace corvane
