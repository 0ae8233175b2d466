#pragma once

// Proof, before any network runs, that the three Confucius4 checkpoints hold every tensor the
// networks read, well-formed quantized triples and the supported sizes; and the conversion of
// the vocoder's plain convolution weights to the BigVGAN module's weight-normalised ones.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CorvaneTTS/Confucius4/Confucius4Weights.h"
#include "Tensor/Array.h"

namespace corvane {

class BigVGAN;

using Confucius4Tensors = std::map<std::string, tensor::Array>;

std::set<std::string> confucius4SemanticNames(const Confucius4Dimensions& dims = {});
std::set<std::string> confucius4TextToSemanticNames(const Confucius4Dimensions& dims = {});
std::set<std::string> confucius4AcousticNames(const Confucius4Dimensions& dims = {});

/// One tensor, or one layer's tensors under the prefix `name`, of a checkpoint layout. Shapes:
/// dense the tensor's own, linear [out, in], norm [width], conv [out, in, kernel]. A layer's
/// weight comes before its bias; a quantized linear stores weight, scales and biases.
struct Confucius4LayoutEntry {
  enum class Kind { dense, linear, norm, conv };
  Kind kind;
  std::string name;
  tensor::Shape shape;
  bool bias = false;
  bool quantized = false;
};

/// The three stores at the shipped sizes, in a fixed order, with every linear whose input width
/// the group divides quantized at `bits` and `groupSize`. Widths the checkpoint does not fix are
/// assumed: W2V-BERT feed-forward 4096 and depthwise kernel 31, GPT feed-forward 5120, estimator
/// feed-forward 2048 and WaveNet 512 channels.
struct Confucius4Layout {
  int bits = 8;
  int groupSize = 64;
  std::vector<Confucius4LayoutEntry> semantic, textToSemantic, acoustic;
};
Confucius4Layout confucius4ReleaseLayout(int bits = 8, int groupSize = 64);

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
