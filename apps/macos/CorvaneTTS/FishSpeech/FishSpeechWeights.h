#pragma once

// The Fish Speech checkpoint's tensors: every safetensors file of the folder merged in file-name
// order, and the published prefixes renamed onto the network's module tree.

#include <filesystem>
#include <map>
#include <string>

#include "Tensor/Array.h"

namespace corvane {

/// The direct "*.safetensors" entries of the folder, sorted by name; a later file's key wins.
std::map<std::string, tensor::Array> loadFishSpeechWeights(const std::filesystem::path& folder);

/// "model." kept, "text_model.model." to "model.", "audio_decoder.codebook_embeddings." to
/// "model.codebook_embeddings.", any other "audio_decoder." to "model.fast_"; other keys (the
/// codec's) dropped. Two source keys landing on one name are refused with
/// AudioGenerationError::invalidInput naming both.
std::map<std::string, tensor::Array> sanitizeFishSpeechWeights(
    const std::map<std::string, tensor::Array>& weights);

}  // namespace corvane
