#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"

#include <algorithm>
#include <vector>

#include "Tensor/Safetensors.h"

namespace corvane {

std::map<std::string, tensor::Array> loadSafetensorsWeights(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors" && entry.is_regular_file())
      files.push_back(entry.path());
  // Directory order is arbitrary here: by name, so that the later file wins predictably.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  std::map<std::string, tensor::Array> weights;
  for (const auto& file : files)
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(name, array);
  return weights;
}

}  // namespace corvane
