#include "CorvaneTTS/TADA/TADAAligner.h"

#include <cmath>

#include "CorvaneTTS/Spark/SparkWav2Vec2.h"
#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

struct TADAW2VConvShape {
  int kernel, stride;
};
constexpr TADAW2VConvShape kTADAW2VConvLayers[] = {{10, 5}, {3, 2}, {3, 2}, {3, 2},
                                                  {3, 2},  {2, 2}, {2, 2}};

}  // namespace

TADAW2VGroupNorm::TADAW2VGroupNorm(int channels)
    : weight(tensor::ones({channels})), bias(tensor::zeros({channels})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array TADAW2VGroupNorm::operator()(const Array& x) {
  const Array mean = tensor::mean(x, 1, true);
  const Array centred = x - mean;
  const Array variance = tensor::mean(tensor::square(centred), 1, true);
  return centred * tensor::rsqrt(variance + Array(1e-5f)) * weight + bias;
}

TADAW2VConvLayer::TADAW2VConvLayer(int in, int out, int kernel, int stride, bool groupNorm)
    : conv(in, out, kernel, stride, 0, 1, 1, nn::Conv1d::Bias::No) {
  register_module("conv", conv);
  if (groupNorm) {
    norm = nn::make<TADAW2VGroupNorm>(out);
    register_module("layer_norm", norm);
  }
}

Array TADAW2VConvLayer::operator()(const Array& x) {
  Array y = (*conv)(x);
  if (norm) y = (*norm)(y);
  return geluExact(y);
}

TADAW2VFeatureEncoder::TADAW2VFeatureEncoder(int channels) {
  int in = 1;
  for (const TADAW2VConvShape& s : kTADAW2VConvLayers) {
    convLayers.push_back(nn::make<TADAW2VConvLayer>(in, channels, s.kernel, s.stride, in == 1));
    in = channels;
  }
  register_module("conv_layers", convLayers);
}

Array TADAW2VFeatureEncoder::operator()(const Array& x) {
  Array h = x;
  for (const auto& layer : convLayers) h = (*layer)(h);
  return h;
}

TADAW2VFeatureProjection::TADAW2VFeatureProjection(int in, int width)
    : layerNorm(in), projection(in, width) {
  register_module("layer_norm", layerNorm);
  register_module("projection", projection);
}

Array TADAW2VFeatureProjection::operator()(const Array& x) {
  return (*projection)((*layerNorm)(x));
}

TADAW2VPosConv::TADAW2VPosConv(int width, int kernel, int groups)
    : conv(width, width, kernel, 1, kernel / 2, 1, groups) {
  register_module("conv", conv);
}

Array TADAW2VPosConv::operator()(const Array& x) {
  const Array y = (*conv)(x);
  const int steps = y.shape(1) - padRemove;
  return geluExact(tensor::slice(y, {0, 0, 0}, {y.shape(0), steps, y.shape(2)}));
}

TADAW2VAttention::TADAW2VAttention(int width, int heads)
    : qProj(width, width),
      kProj(width, width),
      vProj(width, width),
      outProj(width, width),
      numHeads(heads),
      headDim(width / heads),
      scaling(std::pow(static_cast<float>(width / heads), -0.5f)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array TADAW2VAttention::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  const auto heads = [&](const Array& y) {
    return tensor::transpose(tensor::reshape(y, {B, T, numHeads, headDim}), {0, 2, 1, 3});
  };
  // One pass over the whole recording; the fused attention keeps its memory linear.
  Array o = tensor::fast::scaled_dot_product_attention(heads((*qProj)(x)), heads((*kProj)(x)),
                                                       heads((*vProj)(x)), scaling);
  o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, numHeads * headDim});
  return (*outProj)(o);
}

TADAW2VFeedForward::TADAW2VFeedForward(int width, int inner)
    : intermediateDense(width, inner), outputDense(inner, width) {
  register_module("intermediate_dense", intermediateDense);
  register_module("output_dense", outputDense);
}

Array TADAW2VFeedForward::operator()(const Array& x) {
  return (*outputDense)(geluExact((*intermediateDense)(x)));
}

TADAW2VEncoderLayer::TADAW2VEncoderLayer(int width, int heads, int inner)
    : attention(width, heads), layerNorm(width), finalLayerNorm(width), feedForward(width, inner) {
  register_module("attention", attention);
  register_module("layer_norm", layerNorm);
  register_module("feed_forward", feedForward);
  register_module("final_layer_norm", finalLayerNorm);
}

Array TADAW2VEncoderLayer::operator()(const Array& x) {
  const Array h = (*layerNorm)(x + (*attention)(x));
  return (*finalLayerNorm)(h + (*feedForward)(h));
}

TADAW2VEncoder::TADAW2VEncoder(const TADAComponentSizes& s)
    : posConvEmbed(s.alignerWidth, s.alignerPosKernel, s.alignerPosGroups),
      layerNorm(s.alignerWidth) {
  for (int i = 0; i < s.alignerLayers; ++i) {
    layers.push_back(nn::make<TADAW2VEncoderLayer>(s.alignerWidth, s.alignerHeads, s.alignerInner));
  }
  register_module("pos_conv_embed", posConvEmbed);
  register_module("layer_norm", layerNorm);
  register_module("layers", layers);
}

Array TADAW2VEncoder::operator()(const Array& x) {
  Array h = (*layerNorm)(x + (*posConvEmbed)(x));
  for (const auto& layer : layers) h = (*layer)(h);
  return h;
}

TADAW2VNetwork::TADAW2VNetwork(const TADAComponentSizes& s)
    : extractor(s.alignerConvChannels),
      projection(s.alignerConvChannels, s.alignerWidth),
      encoder(s),
      head(s.alignerWidth, s.alignerVocabulary) {
  register_module("feature_extractor", extractor);
  register_module("feature_projection", projection);
  register_module("encoder", encoder);
  register_module("lm_head", head);
}

Array TADAW2VNetwork::operator()(const Array& waveform) {
  const Array x = tensor::reshape(waveform, {1, static_cast<int>(waveform.size()), 1});
  return (*encoder)((*projection)((*extractor)(x)));
}

TADAAligner::TADAAligner(const TADAComponentSizes& s) : wav2vec2(s) {
  register_module("wav2vec2", wav2vec2);
}

}  // namespace corvane
