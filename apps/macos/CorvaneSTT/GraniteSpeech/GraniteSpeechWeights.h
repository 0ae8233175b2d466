#pragma once

// The clean-up of a Granite Speech checkpoint before it is applied to the module tree; the
// non-autoregressive family's loader runs it too.

#include <map>
#include <string>

#include "Tensor/Array.h"

namespace corvane {

/// Drops every "num_batches_tracked" entry and bare "weight" or "bias" keys; turns convolution
/// weights stored as [out, in / groups, kernel] into [out, kernel, in / groups] (keys naming
/// "up_conv", "down_conv" or "depth_conv" and "weight", three axes, size 1 on axis 1 for
/// "depth_conv" and on axis 2 for the others, so a weight already in that layout stays); and
/// folds "language_model.model.model." into "language_model.model.". Of two keys that fold to
/// the same name, the later in key order wins.
std::map<std::string, tensor::Array> sanitizeGraniteSpeechWeights(
    const std::map<std::string, tensor::Array>& weights);

}  // namespace corvane
