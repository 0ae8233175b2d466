#pragma once

// File handling shared by the models' loaders: configuration documents and the strict
// parameter update.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// Runs `decode` on the document of `file`. A missing or unreadable file throws
/// std::filesystem_error; text that is not JSON, and a DecodingError it raises comes back with the
/// file's name in front of its description, so that a refusal names the file and the field.
void decodeJSONFile(const std::filesystem::path& file, const std::function<void(const nlohmann::json&)>& decode);

/// Applies `weights` to `module` and puts it in inference mode, refusing keys that name no
/// parameter (surplus list entries included), parameters without a key and shape mismatches; the
/// tensor::nn::UpdateError names every such key. Parameters for which `mayLack` is true may be
/// missing; those missing are returned.
std::vector<std::string> applyWeightsStrictly(tensor::nn::Module& module,
                                              const std::map<std::string, tensor::Array>& weights,
                                              const std::function<bool(const std::string&)>& mayLack = {});

}  // namespace corvane
