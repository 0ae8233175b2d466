#pragma once

// Proof, before any network runs, that the three Confucius4 checkpoints hold every tensor the
// networks read, well-formed quantized triples and the supported sizes; and the conversion of
// the vocoder's plain convolution weights to the BigVGAN module's weight-normalised ones.

#include <map>
#include <set>
#include <string>

#include "CorvaneTTS/Confucius4/Confucius4Weights.h"
#include "Tensor/Array.h"

namespace corvane {

class BigVGAN;

using Confucius4Tensors = std::map<std::string, tensor::Array>;

std::set<std::string> confucius4SemanticNames(const Confucius4Dimensions& dims = {});
std::set<std::string> confucius4TextToSemanticNames(const Confucius4Dimensions& dims = {});
std::set<std::string> confucius4AcousticNames(const Confucius4Dimensions& dims = {});

/// Throws invalidInput with the first problem: missing names, a bad quantized triple, an
/// unsupported size, then any tensor the networks read whose rank or widths do not fit.
void validateCheckpoint(const Confucius4Tensors& semantic, const Confucius4Tensors& textToSemantic,
                        const Confucius4Tensors& acoustic, int bits, int groupSize,
                        const Confucius4Dimensions& dims = {});

/// `required` is emptied when the component passes.
void validateComponent(const Confucius4Tensors& weights, const std::string& name,
                       std::set<std::string>& required, int bits, int groupSize);

/// The vocoder checkpoint under the module's parameter names, ready for a verified update.
Confucius4Tensors convertVocoderWeights(const Confucius4Tensors& checkpoint,
                                        const BigVGAN& vocoder);

}  // namespace corvane
