#include "CorvaneCodecs/Vocos/VocosBackbone.h"

#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane::vocos {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

std::shared_ptr<nn::Module> makeNorm(int dim, std::optional<int> numEmbeddings) {
  if (numEmbeddings) return nn::make<AdaLayerNorm>(*numEmbeddings, dim, 1e-6f);
  return nn::make<nn::LayerNorm>(dim, 1e-6f);
}

// The norm slot holds the kind the flag promises; anything else was put there by hand.
Array applyNorm(nn::Module* norm, bool adaptive, const Array& h, const std::optional<Array>& c,
                const std::string& owner) {
  if (adaptive) {
    auto* ada = dynamic_cast<AdaLayerNorm*>(norm);
    if (!ada) throw VocosBackboneError("Expected AdaLayerNorm for " + owner + ".norm");
    return (*ada)(h, *c);
  }
  auto* plain = dynamic_cast<nn::LayerNorm*>(norm);
  if (!plain) throw VocosBackboneError("Expected LayerNorm for " + owner + ".norm");
  return (*plain)(h);
}

void requireKernel(int k, const char* what) {
  if (k < 1 || k % 2 == 0 || k > 4096) {
    throw std::invalid_argument(std::string("[VocosBackbone] ") + what +
                                " must be odd and positive, got " + std::to_string(k));
  }
}

}  // namespace

AdaLayerNorm::AdaLayerNorm(int numEmbeddings, int embeddingDim, float eps_)
    : eps(eps_),
      dim(embeddingDim),
      scale(nn::make<nn::Linear>(numEmbeddings, embeddingDim)),
      shift(nn::make<nn::Linear>(numEmbeddings, embeddingDim)) {
  register_module("scale", scale);
  register_module("shift", shift);
}

Array AdaLayerNorm::operator()(const Array& x, const Array& c) {
  const Array s = tensor::expand_dims((*scale)(c), 1);
  const Array h = tensor::expand_dims((*shift)(c), 1);
  const Array mean = tensor::mean(x, -1, true);
  const Array var = tensor::var(x, -1, true);
  return (x - mean) / tensor::sqrt(var + eps) * s + h;
}

ConvNeXtBlock::ConvNeXtBlock(int dim, int intermediateDim, float layerScaleInitValue,
                             std::optional<int> adanormNumEmbeddings, int dwKernelSize)
    : dwconv(nn::make<nn::Conv1d>(dim, dim, dwKernelSize, 1, dwKernelSize / 2, 1, dim)),
      norm(makeNorm(dim, adanormNumEmbeddings)),
      pwconv1(nn::make<nn::Linear>(dim, intermediateDim)),
      pwconv2(nn::make<nn::Linear>(intermediateDim, dim)),
      useAdaNorm(adanormNumEmbeddings.has_value()) {
  if (layerScaleInitValue > 0.0f) gamma = tensor::full({dim}, Array(layerScaleInitValue));
  register_module("dwconv", dwconv);
  register_module("norm", norm);
  register_module("pwconv1", pwconv1);
  register_module("pwconv2", pwconv2);
  register_parameter("gamma", gamma);
}

Array ConvNeXtBlock::operator()(const Array& x, const std::optional<Array>& c) {
  if (useAdaNorm && !c) throw VocosBackboneError("AdaLayerNorm requires condEmbeddingId");
  Array h = (*dwconv)(x);
  h = applyNorm(norm.get(), useAdaNorm, h, c, "ConvNeXtBlock");
  h = (*pwconv2)(nn::gelu((*pwconv1)(h)));
  if (gamma) h = *gamma * h;
  return x + h;
}

VocosBackbone::VocosBackbone(int inputChannels_, int dim, int intermediateDim, int numLayers,
                             std::optional<float> layerScaleInitValue,
                             std::optional<int> adanormNumEmbeddings, bool, int inputKernelSize,
                             int dwKernelSize)
    : inputChannels(inputChannels_), useAdaNorm(adanormNumEmbeddings.has_value()) {
  for (int v : {inputChannels_, dim, intermediateDim}) {
    if (v < 1 || v > (1 << 16)) throw std::invalid_argument("[VocosBackbone] Widths must be in [1, 65536]");
  }
  if (numLayers < 0 || numLayers > 256) throw std::invalid_argument("[VocosBackbone] numLayers must be in [0, 256]");
  if (adanormNumEmbeddings && (*adanormNumEmbeddings < 1 || *adanormNumEmbeddings > (1 << 16))) {
    throw std::invalid_argument("[VocosBackbone] adanormNumEmbeddings must be in [1, 65536]");
  }
  requireKernel(inputKernelSize, "inputKernelSize");
  requireKernel(dwKernelSize, "dwKernelSize");
  const float layerScale =
      layerScaleInitValue.value_or(1.0f / static_cast<float>(std::max(numLayers, 1)));
  embed = nn::make<nn::Conv1d>(inputChannels_, dim, inputKernelSize, 1, inputKernelSize / 2);
  norm = makeNorm(dim, adanormNumEmbeddings);
  for (int i = 0; i < numLayers; ++i) {
    convnext.emplace_back(dim, intermediateDim, layerScale, adanormNumEmbeddings, dwKernelSize);
  }
  final_layer_norm = nn::make<nn::LayerNorm>(dim, 1e-6f);
  register_module("embed", embed);
  register_module("norm", norm);
  register_module("convnext", convnext);
  register_module("final_layer_norm", final_layer_norm);
}

Array VocosBackbone::operator()(const Array& xIn, const std::optional<Array>& c) {
  if (useAdaNorm && !c) throw VocosBackboneError("AdaLayerNorm requires bandwidthId");
  const bool channelsLast = xIn.ndim() >= 1 && xIn.shape(-1) == inputChannels;
  const Array x = channelsLast ? xIn : tensor::swapaxes(xIn, 1, 2);
  Array h = (*embed)(x);
  h = applyNorm(norm.get(), useAdaNorm, h, c, "VocosBackbone");
  for (const auto& block : convnext) h = (*block)(h, useAdaNorm ? c : std::nullopt);
  return (*final_layer_norm)(h);
}

}  // namespace corvane::vocos
