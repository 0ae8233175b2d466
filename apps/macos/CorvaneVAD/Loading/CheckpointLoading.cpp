#include "CorvaneVAD/Loading/CheckpointLoading.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane::vad {

namespace fs = std::filesystem;

void decodeJSONFile(const fs::path& file, const std::function<void(const nlohmann::json&)>& decode) {
  corvane::decodeJSONFile(file, decode);
}

Weights loadSafetensorsFolder(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  Weights merged;
  for (const auto& file : files) {
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays) {
      merged.insert_or_assign(key, std::move(array));
    }
  }
  return merged;
}

void applyWeightsStrictly(tensor::nn::Module& module, const Weights& weights,
                          const std::vector<std::string>& optionalKeys) {
  corvane::applyWeightsStrictly(module, weights, [&](const std::string& key) {
    return std::find(optionalKeys.begin(), optionalKeys.end(), key) != optionalKeys.end();
  });
}

}  // namespace corvane::vad
