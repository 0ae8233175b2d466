#pragma once

// Reading every weight file of a model folder into one dictionary.

#include <filesystem>
#include <map>
#include <string>

#include "Tensor/Array.h"

namespace corvane {

/// The tensors of every ".safetensors" file (extension in lower case) directly in `folder`,
/// read in ascending file-name order, a later file's key replacing an earlier one's. Throws
/// STTError::modelNotInitialized "No safetensors files found in <folder>" when there is none;
/// listing and reading errors pass through.
std::map<std::string, tensor::Array> loadAllSafetensors(const std::filesystem::path& folder);

}  // namespace corvane
