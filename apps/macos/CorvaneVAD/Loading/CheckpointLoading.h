#pragma once

// File handling shared by the detectors' loaders: configuration documents, folders of
// safetensors files and the strict parameter update.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane::vad {

using Weights = std::map<std::string, tensor::Array>;

/// Runs `decode` on the document of `file`. A missing or unreadable file throws
/// std::filesystem_error; text that is not JSON, and a DecodingError it raises comes back with the
/// file's name in front of its description, so that a refusal names the file and the field.
void decodeJSONFile(const std::filesystem::path& file,
                    const std::function<void(const nlohmann::json&)>& decode);

/// Every tensor of the folder's top-level files whose extension is exactly ".safetensors", read
/// in sorted name order, so that for a key held by several files the last one read wins
/// whatever order the file system lists them in.
Weights loadSafetensorsFolder(const std::filesystem::path& folder);

/// Applies `weights` to `module`, refusing keys that name no parameter (surplus list entries
/// included), parameters without a key and shape mismatches; the error names every such key.
/// Evaluates the parameters afterwards. `optionalKeys` may be missing from the checkpoint.
void applyWeightsStrictly(tensor::nn::Module& module, const Weights& weights,
                          const std::vector<std::string>& optionalKeys = {});

}  // namespace corvane::vad
