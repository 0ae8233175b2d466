#include "CorvaneSTT/SafetensorsFolder.h"

#include <algorithm>
#include <vector>

#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;

std::map<std::string, tensor::Array> loadAllSafetensors(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  // Directory order is arbitrary here: sort by name so that the later file wins predictably.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  if (files.empty())
    throw STTError::modelNotInitialized("No safetensors files found in " + folder.string());
  std::map<std::string, tensor::Array> weights;
  for (const auto& file : files)
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(name, array);
  return weights;
}

}  // namespace corvane
