#pragma once

// Checkpoint clean-up shared by Qwen3-ASR and the forced aligner.

#include <filesystem>
#include <map>
#include <string>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// Drops the "thinker." prefix; in such an original checkpoint (some key carries the prefix)
/// 4-D convolution weights go from [out, in, height, width] to [out, height, width, in]; a
/// converted one is taken as it stands. With `skipLmHead`, "lm_head.weight" is dropped.
std::map<std::string, tensor::Array> sanitizeQwen3ASRWeights(
    const std::map<std::string, tensor::Array>& weights, bool skipLmHead);

/// Every weight file of `folder` cleaned up, the layers quantized for which the weights hold a
/// ".scales" key and the per-layer table gives a setting (never the audio tower, whose scales
/// then fail the update), and the strict update of `model`.
void loadQwen3ASRWeights(tensor::nn::Module& model, const std::filesystem::path& folder,
                         const Qwen3ASRConfig& config, bool skipLmHead);

}  // namespace corvane
