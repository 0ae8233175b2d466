#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "Tensor/Array.h"

namespace corvane {

/// The tensors of every regular ".safetensors" file directly in `folder` (the extension exact,
/// case and all), merged; files are read in
/// name order, so a later file's key replaces an earlier one's. No file gives an empty map (the
/// strict parameter update then names what is missing); listing and reading errors pass through.
std::map<std::string, tensor::Array> loadSafetensorsWeights(const std::filesystem::path& folder);

}  // namespace corvane
