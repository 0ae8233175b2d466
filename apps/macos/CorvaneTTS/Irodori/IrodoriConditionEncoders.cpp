#include "CorvaneTTS/Irodori/IrodoriConditionEncoders.h"

#include <cmath>
#include <limits>

#include "CorvaneTTS/Irodori/IrodoriTTSConfig.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using Bias = nn::Linear::Bias;

namespace {

// The configuration check names the key first; these guard direct construction.
int checkedHeads(int width, int numHeads) {
  if (numHeads < 1 || width < 1 || width % numHeads != 0 || (width / numHeads) % 2 != 0)
    throw IrodoriTTSError::generation("An encoder needs at least one head of an even width");
  return numHeads;
}

int checkedLayers(int numLayers) {
  if (numLayers < 0) throw IrodoriTTSError::generation("Encoder layers must not be negative");
  return numLayers;
}

Array encode(Array x, const std::optional<Array>& mask,
             nn::List<EchoEncoderTransformerBlock>& blocks, int headDim) {
  const auto [cos, sin] = echoRotaryTable(headDim, x.shape(1), 10000.0f);
  if (!mask) {
    for (const auto& block : blocks) x = (*block)(x, std::nullopt, cos, sin);
    return x;
  }
  const Array keep = tensor::expand_dims(*mask, -1).astype(x.dtype());
  const Array keys = mask->astype(tensor::Dtype::Bool);
  x = x * keep;
  for (const auto& block : blocks) x = (*block)(x, keys, cos, sin) * keep;
  return x * keep;
}

}  // namespace

int irodoriHiddenWidth(float ratio, int width) {
  const float product = ratio * static_cast<float>(width);
  if (!std::isfinite(product) || product < 1 ||
      product >= static_cast<float>(std::numeric_limits<int>::max()))
    throw IrodoriTTSError::generation("An MLP ratio gives no usable hidden width");
  return static_cast<int>(product);
}

IrodoriTextEncoder::IrodoriTextEncoder(int vocabSize, int width, int numLayers, int numHeads,
                                       float mlpRatio, float eps)
    : headDim(width / checkedHeads(width, numHeads)), textEmbedding(vocabSize, width) {
  const int hidden = irodoriHiddenWidth(mlpRatio, width);
  for (int i = 0; i < checkedLayers(numLayers); ++i)
    blocks.emplace_back(width, numHeads, false, hidden, eps);
  register_module("textEmbedding", textEmbedding);
  register_module("blocks", blocks);
}

Array IrodoriTextEncoder::operator()(const Array& ids, const std::optional<Array>& mask) {
  return encode(textEmbedding(ids), mask, blocks, headDim);
}

IrodoriReferenceLatentEncoder::IrodoriReferenceLatentEncoder(int inputWidth, int width,
                                                             int numLayers, int numHeads,
                                                             float mlpRatio, float eps)
    : headDim(width / checkedHeads(width, numHeads)), inProj(inputWidth, width, Bias::Yes) {
  const int hidden = irodoriHiddenWidth(mlpRatio, width);
  for (int i = 0; i < checkedLayers(numLayers); ++i)
    blocks.emplace_back(width, numHeads, false, hidden, eps);
  register_module("inProj", inProj);
  register_module("blocks", blocks);
}

Array IrodoriReferenceLatentEncoder::operator()(const Array& latents,
                                                const std::optional<Array>& mask) {
  return encode(inProj(latents) / Array(6), mask, blocks, headDim);
}

IrodoriPretrainedConditionProjector::IrodoriPretrainedConditionProjector(
    int inputWidth, int outputWidth, const std::string& projectorType, float hiddenRatio, float eps)
    : projector(inputWidth, outputWidth, Bias::Yes) {
  const std::string type = irodoriNormalizedSwitch(projectorType);
  if (type != "linear" && type != "residual_mlp")
    throw IrodoriTTSError::generation(
        "pretrained projector type must be 'linear' or 'residual_mlp', got " + projectorType);
  isResidualMLP = type == "residual_mlp";
  if (isResidualMLP) {
    const float wanted = std::round(hiddenRatio * static_cast<float>(outputWidth));
    if (!std::isfinite(wanted) || std::fabs(wanted) >= std::numeric_limits<int>::max())
      throw IrodoriTTSError::generation("The projector's hidden ratio gives no usable width");
    const int hidden = std::max(1, static_cast<int>(wanted));
    residualNorm = nn::make<EchoRMSNorm>(tensor::Shape{inputWidth}, eps);
    residualUp = nn::make<nn::Linear>(inputWidth, hidden, Bias::Yes);
    residualDown = nn::make<nn::Linear>(hidden, outputWidth, Bias::Yes);
  }
  register_module("projector", projector);
  register_module("residualNorm", residualNorm);
  register_module("residualUp", residualUp);
  register_module("residualDown", residualDown);
}

Array IrodoriPretrainedConditionProjector::operator()(const Array& s,
                                                      const std::optional<Array>& mask) {
  Array y = projector(s);
  if (isResidualMLP) y = y + residualDown(nn::silu(residualUp(residualNorm(s))));
  if (mask) y = y * tensor::expand_dims(*mask, -1).astype(y.dtype());
  return y;
}

}  // namespace corvane
