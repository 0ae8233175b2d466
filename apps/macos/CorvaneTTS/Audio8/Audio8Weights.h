#pragma once

// Checkpoint key rewrites of the Audio8 voice: the codec's resampling stages keep their
// sub-modules in a list named "layers", and the Falcon-H1 mixer's depthwise kernels may be
// stored in the [channels, 1, kernel] layout of the training code.

#include <map>
#include <string>
#include <utility>

#include "Tensor/Array.h"

namespace corvane::audio8 {

/// The key with "layers" inserted after the stage index of codec.quantizer.{down,up}sample.N
/// keys of five or more parts, and the array transposed to [C, k, 1] for a [C, 1, k] (k > 1)
/// "model.slow." kernel ending "conv1d.weight"; everything else unchanged.
std::pair<std::string, tensor::Array> sanitizeWeightKey(const std::string& key,
                                                        const tensor::Array& array);
/// Every entry through sanitizeWeightKey. Two keys that land on one key are refused with
/// AudioGenerationError::invalidInput "Duplicate Audio8 weight: " and the key.
std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights);

}  // namespace corvane::audio8
