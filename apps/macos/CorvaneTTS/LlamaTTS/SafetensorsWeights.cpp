#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"

#include "CorvaneSTT/SafetensorsFolder.h"

namespace corvane {

std::map<std::string, tensor::Array> loadSafetensorsWeights(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") return loadAllSafetensors(folder);
  return {};
}

}  // namespace corvane
