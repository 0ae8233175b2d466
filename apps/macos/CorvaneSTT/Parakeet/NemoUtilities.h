#pragma once

// Small helpers that the NeMo front end and checkpoint loaders share.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneSTT/Registry/RecogniserFamilies.h"
#include "Tensor/Dtype.h"

namespace corvane {

/// Checkpoint-name helpers of the loaders.
bool endsWith(std::string_view s, std::string_view suffix);
/// Replaces every occurrence of `from`, left to right, never inside a replacement.
void replaceAll(std::string& s, std::string_view from, std::string_view to);
/// float16, bfloat16, float32, float64 and complex64: the types a loader may cast or scale.
bool isFloatingDtype(tensor::Dtype t);

/// The bytes of a file; a file that cannot be opened throws std::filesystem::filesystem_error.
std::string readFileText(const std::filesystem::path& path);


}  // namespace corvane
