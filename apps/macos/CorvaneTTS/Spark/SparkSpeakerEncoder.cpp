#include "CorvaneTTS/Spark/SparkSpeakerEncoder.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

// Convolutions and batch norms run channels last on the trunk's channels-first activations.
template <class Layer>
Array channelsLast(Layer& layer, const Array& x) {
  return tensor::swapaxes(layer(tensor::swapaxes(x, 1, 2)), 1, 2);
}

}  // namespace

SparkEcapaConvReluBn::SparkEcapaConvReluBn(int in, int out, int kernel, int padding, int dilation)
    : conv(in, out, kernel, 1, padding, dilation), bn(out) {
  register_module("conv", conv);
  register_module("bn", bn);
}

Array SparkEcapaConvReluBn::operator()(const Array& x) {
  return tensor::swapaxes((*bn)(nn::relu((*conv)(tensor::swapaxes(x, 1, 2)))), 1, 2);
}

SparkEcapaRes2::SparkEcapaRes2(int channels, int kernel, int padding, int dilation, int scale_)
    : scale(scale_), nums(scale_ == 1 ? 1 : scale_ - 1) {
  if (scale < 1 || channels % scale != 0)
    throw std::invalid_argument("The Res2Net scale " + std::to_string(scale) + " must divide the " +
                                std::to_string(channels) + " trunk channels");
  const int width = scale == 1 ? channels : channels / scale;
  for (int i = 0; i < nums; ++i) {
    convs.push_back(nn::make<nn::Conv1d>(width, width, kernel, 1, padding, dilation));
    bns.push_back(nn::make<nn::BatchNorm>(width));
  }
  register_module("convs", convs);
  register_module("bns", bns);
}

Array SparkEcapaRes2::operator()(const Array& x) {
  const std::vector<Array> parts = tensor::split(x, scale, 1);
  std::vector<Array> kept;
  std::optional<Array> sp;
  for (int i = 0; i < nums; ++i) {
    sp = i == 0 ? parts[0] : *sp + parts[i];
    const Array h = nn::relu(channelsLast(convs[i], *sp));
    sp = channelsLast(bns[i], h);
    kept.push_back(*sp);
  }
  if (scale != 1) kept.push_back(parts[nums]);
  return tensor::concatenate(kept, 1);
}

SparkEcapaSEConnect::SparkEcapaSEConnect(int channels, int bottleneck)
    : linear1(channels, bottleneck), linear2(bottleneck, channels) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array SparkEcapaSEConnect::operator()(const Array& x) {
  Array s = tensor::mean(x, 2);
  s = tensor::sigmoid((*linear2)(nn::relu((*linear1)(s))));
  return x * tensor::expand_dims(s, 2);
}

SparkEcapaSERes2Block::SparkEcapaSERes2Block(int channels, int kernel, int padding, int dilation,
                                             int scale, int bottleneck) {
  seRes2Block.push_back(nn::make<SparkEcapaConvReluBn>(channels, channels, 1, 0, 1));
  seRes2Block.push_back(nn::make<SparkEcapaRes2>(channels, kernel, padding, dilation, scale));
  seRes2Block.push_back(nn::make<SparkEcapaConvReluBn>(channels, channels, 1, 0, 1));
  seRes2Block.push_back(nn::make<SparkEcapaSEConnect>(channels, bottleneck));
  register_module("se_res2block", seRes2Block);
}

Array SparkEcapaSERes2Block::operator()(const Array& x) {
  Array y = (*std::static_pointer_cast<SparkEcapaConvReluBn>(seRes2Block.shared(0)))(x);
  y = (*std::static_pointer_cast<SparkEcapaRes2>(seRes2Block.shared(1)))(y);
  y = (*std::static_pointer_cast<SparkEcapaConvReluBn>(seRes2Block.shared(2)))(y);
  y = (*std::static_pointer_cast<SparkEcapaSEConnect>(seRes2Block.shared(3)))(y);
  return y + x;
}

SparkEcapaTDNN::SparkEcapaTDNN(int featDim, int channels, int scale, int bottleneck)
    : layer1(featDim, channels, 5, 2, 1),
      layer2(channels, 3, 2, 2, scale, bottleneck),
      layer3(channels, 3, 3, 3, scale, bottleneck),
      layer4(channels, 3, 4, 4, scale, bottleneck),
      conv(3 * channels, 3 * channels, 1) {
  register_module("layer1", layer1);
  register_module("layer2", layer2);
  register_module("layer3", layer3);
  register_module("layer4", layer4);
  register_module("conv", conv);
}

Array SparkEcapaTDNN::latent(const Array& x) {
  const Array o1 = (*layer1)(tensor::swapaxes(x, 1, 2));
  const Array o2 = (*layer2)(o1);
  const Array o3 = (*layer3)(o2);
  const Array o4 = (*layer4)(o3);
  return nn::relu(channelsLast(*conv, tensor::concatenate({o2, o3, o4}, 1)));
}

SparkPerceiverRMSNorm::SparkPerceiverRMSNorm(int dim)
    : gamma(tensor::ones({dim})), scale(std::sqrt(static_cast<float>(dim))) {
  register_parameter("gamma", gamma);
}

Array SparkPerceiverRMSNorm::operator()(const Array& x) {
  const Array n = tensor::maximum(tensor::linalg::norm(x, {-1}, true), Array(1e-12f));
  return x / n * Array(scale) * gamma;
}

SparkPerceiverAttention::SparkPerceiverAttention(int dim, int dimHead_, int heads_)
    : heads(heads_),
      dimHead(dimHead_),
      toQ(dim, dimHead_ * heads_, nn::Linear::Bias::No),
      toKV(dim, 2 * dimHead_ * heads_, nn::Linear::Bias::No),
      toOut(dimHead_ * heads_, dim, nn::Linear::Bias::No) {
  register_module("to_q", toQ);
  register_module("to_kv", toKV);
  register_module("to_out", toOut);
}

Array SparkPerceiverAttention::operator()(const Array& x, const Array& context) {
  const int B = x.shape(0), m = x.shape(1);
  const Array input = tensor::concatenate({x, context}, -2);
  const int n = input.shape(1), inner = heads * dimHead;
  const auto heads4 = [&](const Array& a, int len) {
    return tensor::transpose(tensor::reshape(a, {B, len, heads, dimHead}), {0, 2, 1, 3});
  };
  const Array q = heads4((*toQ)(x), m);
  const std::vector<Array> kv = tensor::split((*toKV)(input), 2, -1);
  const Array out = tensor::fast::scaled_dot_product_attention(
      q, heads4(kv[0], n), heads4(kv[1], n), std::pow(static_cast<float>(dimHead), -0.5f));
  return (*toOut)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, m, inner}));
}

SparkPerceiverFeedForward::SparkPerceiverFeedForward(int dim, int mult)
    : linearIn(dim, 2 * static_cast<int>(dim * mult * 2.0 / 3.0)),
      linearOut(static_cast<int>(dim * mult * 2.0 / 3.0), dim) {
  register_module("lin_in", linearIn);
  register_module("lin_out", linearOut);
}

Array SparkPerceiverFeedForward::operator()(const Array& x) {
  const std::vector<Array> h = tensor::split((*linearIn)(x), 2, -1);
  return (*linearOut)(nn::gelu(h[1]) * h[0]);
}

SparkPerceiverLayer::SparkPerceiverLayer(int dim, int dimHead, int heads, int ffMult)
    : attn(dim, dimHead, heads), ff(dim, ffMult) {
  register_module("attn", attn);
  register_module("ff", ff);
}

SparkPerceiverResampler::SparkPerceiverResampler(int dim, int dimContext, int numLatents, int depth,
                                                 int dimHead, int heads, int ffMult)
    : projContext(dimContext, dim), norm(dim), latents(tensor::zeros({numLatents, dim})) {
  for (int i = 0; i < depth; ++i)
    layers.push_back(nn::make<SparkPerceiverLayer>(dim, dimHead, heads, ffMult));
  register_module("proj_context", projContext);
  register_module("layers", layers);
  register_module("norm", norm);
  register_parameter("latents", latents);
}

Array SparkPerceiverResampler::operator()(const Array& x) {
  const Array context = (*projContext)(x);
  Array lat = tensor::broadcast_to(tensor::expand_dims(latents, 0),
                                   {x.shape(0), latents.shape(0), latents.shape(1)});
  for (const auto& layer : layers) {
    lat = (*layer->attn)(lat, context) + lat;
    lat = (*layer->ff)(lat) + lat;
  }
  return (*norm)(lat);
}

SparkResidualFSQ::SparkResidualFSQ(int dim, const std::vector<int>& levels)
    : projectIn(dim, static_cast<int>(levels.size())),
      projectOut(static_cast<int>(levels.size()), dim) {
  if (levels.empty()) throw std::invalid_argument("The FSQ levels must not be empty");
  std::int64_t product = 1;
  for (std::size_t j = 0; j < levels.size(); ++j) {
    if (levels[j] < 2 || levels[j] % 2 != 0)
      throw std::invalid_argument("FSQ level " + std::to_string(j) + " is " +
                                  std::to_string(levels[j]) + "; every level must be even");
    basis.push_back(static_cast<std::int32_t>(product));
    product *= levels[j];
    if (product > std::numeric_limits<std::int32_t>::max())
      throw std::invalid_argument("The FSQ levels give ids beyond the 32-bit range");
  }
  halfWidth = levels[0] / 2;
  levelSize = levels[0];
  register_module("project_in", projectIn);
  register_module("project_out", projectOut);
}

Array SparkResidualFSQ::tokenize(const Array& z) {
  const Array u = (*projectIn)(tensor::swapaxes(z, 1, 2));
  const float halfL = static_cast<float>(levelSize - 1) * 1.001f * 0.5f;
  const float shift = std::atanh(0.5f / halfL);
  const Array b = tensor::tanh(u + Array(shift)) * Array(halfL) - Array(0.5f);
  const Array q = tensor::round(b) + Array(static_cast<float>(halfWidth));
  const Array weights =
      Array(basis, {static_cast<int>(basis.size())}, Dtype::Int32).astype(Dtype::Float32);
  const Array ids = tensor::sum(q * weights, -1).astype(Dtype::Int32);
  return tensor::expand_dims(ids, 1);
}

Array SparkResidualFSQ::indicesToCodes(const Array& ids) const {
  const Array weights = Array(basis, {static_cast<int>(basis.size())}, Dtype::Int32);
  const Array digits = tensor::remainder(
      tensor::floor_divide(tensor::expand_dims(ids.astype(Dtype::Int32), -1), weights),
      Array(static_cast<std::int32_t>(levelSize)));
  const Array half(static_cast<float>(halfWidth));
  return (digits.astype(Dtype::Float32) - half) / half;
}

Array SparkResidualFSQ::getOutputFromIndices(const Array& ids) {
  return (*projectOut)(indicesToCodes(tensor::take(ids, 0, -1)));
}

SparkSpeakerEncoder::SparkSpeakerEncoder(int inputDim, int latentDim_, int outDim, int tokenNum_,
                                         const std::vector<int>& fsqLevels,
                                         const SparkSpeakerEncoderSizes& s)
    : tokenNum(tokenNum_),
      latentDim(latentDim_),
      ecapa(inputDim, s.channels, s.scale, s.seBottleneck),
      perceiver(latentDim_, s.contextDim, tokenNum_, s.perceiverDepth, s.perceiverDimHead,
                s.perceiverHeads, s.perceiverFFMult),
      quantizer(latentDim_, fsqLevels),
      project(latentDim_ * tokenNum_, outDim) {
  if (s.contextDim != 3 * s.channels)
    throw std::invalid_argument("The perceiver's context width " + std::to_string(s.contextDim) +
                                " must be three times the trunk's " + std::to_string(s.channels) +
                                " channels");
  register_module("speaker_encoder", ecapa);
  register_module("perceiver_sampler", perceiver);
  register_module("quantizer", quantizer);
  register_module("project", project);
}

Array SparkSpeakerEncoder::tokenize(const Array& mels) {
  const Array h = ecapa->latent(mels);
  const Array lat = (*perceiver)(tensor::swapaxes(h, 1, 2));
  return quantizer->tokenize(tensor::swapaxes(lat, 1, 2));
}

Array SparkSpeakerEncoder::detokenize(const Array& ids) {
  const Array flat = tensor::take(tensor::swapaxes(ids, 1, 2), 0, -1);
  const Array codes = (*quantizer->projectOut)(quantizer->indicesToCodes(flat));
  const int B = codes.shape(0);
  const Array channelMajor =
      tensor::reshape(tensor::swapaxes(codes, 1, 2), {B, latentDim * tokenNum});
  return (*project)(channelMajor);
}

}  // namespace corvane
