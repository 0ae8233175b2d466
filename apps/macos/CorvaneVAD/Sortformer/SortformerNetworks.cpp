#include "CorvaneVAD/Sortformer/SortformerNetworks.h"

#include <cmath>
#include <string>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::nn::Conv1d;
using tensor::nn::Conv2d;
using tensor::nn::LayerNorm;
using tensor::nn::Linear;

namespace {

int ceilEighth(std::int64_t bins) {
  return static_cast<int>(std::ceil(static_cast<double>(bins) * 0.125));
}

}  // namespace

ConvSubsampling::ConvSubsampling(const FCEncoderConfig& c) {
  const int channels = static_cast<int>(c.subsamplingConvChannels);
  const int k = static_cast<int>(c.subsamplingConvKernelSize);
  const int s = static_cast<int>(c.subsamplingConvStride);
  const int p = (k - 1) / 2;
  layers0 = std::make_shared<Conv2d>(1, channels, Conv2d::Pair{k, k}, Conv2d::Pair{s, s}, Conv2d::Pair{p, p});
  layers2 = std::make_shared<Conv2d>(channels, channels, Conv2d::Pair{k, k}, Conv2d::Pair{s, s}, Conv2d::Pair{p, p},
                                     Conv2d::Pair{1, 1}, channels);
  layers3 = std::make_shared<Conv2d>(channels, channels, Conv2d::Pair{1, 1});
  layers5 = std::make_shared<Conv2d>(channels, channels, Conv2d::Pair{k, k}, Conv2d::Pair{s, s}, Conv2d::Pair{p, p},
                                     Conv2d::Pair{1, 1}, channels);
  layers6 = std::make_shared<Conv2d>(channels, channels, Conv2d::Pair{1, 1});
  linear = std::make_shared<Linear>(channels * ceilEighth(c.numMelBins), static_cast<int>(c.hiddenSize));
  register_module("layers_0", layers0);
  register_module("layers_2", layers2);
  register_module("layers_3", layers3);
  register_module("layers_5", layers5);
  register_module("layers_6", layers6);
  register_module("linear", linear);
}

std::pair<Array, Array> ConvSubsampling::operator()(const Array& features, const Array& lengths) {
  Array x = tensor::expand_dims(tensor::transpose(features, {0, 2, 1}), 3);
  x = tensor::nn::relu(layers0(x));
  x = tensor::nn::relu(layers3(layers2(x)));
  x = tensor::nn::relu(layers6(layers5(x)));
  const int b = x.shape(0), t = x.shape(1), f = x.shape(2), c = x.shape(3);
  x = tensor::reshape(tensor::transpose(x, {0, 1, 3, 2}), {b, t, c * f});
  Array out = tensor::astype(lengths, tensor::Dtype::Float32);
  for (int pass = 0; pass < 3; ++pass) {
    out = tensor::astype(tensor::floor((out - Array(1.0f)) / Array(2.0f)), tensor::Dtype::Int32) + Array(1);
    if (pass < 2) out = tensor::astype(out, tensor::Dtype::Float32);
  }
  return {linear(x), out};
}

Array RelPositionalEncoding::operator()(const Array& x) const {
  const int frames = x.shape(1);
  const Array positions = tensor::arange(static_cast<double>(frames - 1), static_cast<double>(-frames), -1.0);
  const float r = static_cast<float>(-9.210340371976184 / static_cast<double>(dModel));
  const Array frequencies = tensor::exp(tensor::arange(0.0, static_cast<double>(dModel), 2.0) * Array(r));
  const Array angles = tensor::matmul(tensor::expand_dims(positions, 1), tensor::expand_dims(frequencies, 0));
  Array table = tensor::reshape(tensor::stack({tensor::sin(angles), tensor::cos(angles)}, -1),
                                {2 * frames - 1, dModel});
  return tensor::astype(tensor::expand_dims(table, 0), x.dtype());
}

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(const FCEncoderConfig& c)
    : h(static_cast<int>(c.numAttentionHeads)),
      dK(static_cast<int>(c.hiddenSize / c.numAttentionHeads)),
      sDK(std::sqrt(static_cast<float>(c.hiddenSize / c.numAttentionHeads))) {
  const int d = static_cast<int>(c.hiddenSize);
  const auto bias = c.attentionBias ? Linear::Bias::Yes : Linear::Bias::No;
  qProj = std::make_shared<Linear>(d, d, bias);
  kProj = std::make_shared<Linear>(d, d, bias);
  vProj = std::make_shared<Linear>(d, d, bias);
  oProj = std::make_shared<Linear>(d, d, bias);
  relativeKProj = std::make_shared<Linear>(d, d, Linear::Bias::No);
  biasU = tensor::zeros({h, dK});
  biasV = tensor::zeros({h, dK});
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("relative_k_proj", relativeKProj);
  register_parameter("bias_u", biasU);
  register_parameter("bias_v", biasV);
}

Array RelPositionMultiHeadAttention::operator()(const Array& query, const Array& key, const Array& value,
                                                const std::optional<Array>& mask, const Array& posEmb) {
  const int b = query.shape(0);
  const Array q = tensor::reshape(qProj(query), {b, -1, h, dK});
  const Array k = tensor::transpose(tensor::reshape(kProj(key), {b, -1, h, dK}), {0, 2, 1, 3});
  const Array v = tensor::transpose(tensor::reshape(vProj(value), {b, -1, h, dK}), {0, 2, 1, 3});
  const Array p = tensor::transpose(tensor::reshape(relativeKProj(posEmb), {1, -1, h, dK}), {0, 2, 1, 3});
  const Array qU = tensor::transpose(q + biasU, {0, 2, 1, 3});
  const Array qV = tensor::transpose(q + biasV, {0, 2, 1, 3});
  const Array content = tensor::matmul(qU, tensor::swapaxes(k, 2, 3));
  Array position = relShift(tensor::matmul(qV, tensor::swapaxes(p, 2, 3)));
  const int keys = k.shape(2);
  position = tensor::slice(position, {0, 0, 0, 0}, {position.shape(0), h, position.shape(2), keys});
  Array scores = (content + position) / Array(sDK);
  if (mask) scores = tensor::where(*mask, tensor::astype(Array(-10000.0f), scores.dtype()), scores);
  Array probabilities = tensor::softmax(scores, -1);
  if (mask) probabilities = tensor::where(*mask, tensor::zeros_like(probabilities), probabilities);
  const Array out = tensor::transpose(tensor::matmul(probabilities, v), {0, 2, 1, 3});
  return oProj(tensor::reshape(out, {b, -1, h * dK}));
}

ConformerFeedForward::ConformerFeedForward(int dModel, int dFF)
    : linear1(dModel, dFF), linear2(dFF, dModel) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array ConformerFeedForward::operator()(const Array& x) {
  return linear2(tensor::nn::silu(linear1(x)));
}

BatchNorm1d::BatchNorm1d(int numFeatures, float eps_)
    : eps(eps_),
      weight(tensor::ones({numFeatures})),
      bias(tensor::zeros({numFeatures})),
      runningMean(tensor::zeros({numFeatures})),
      runningVar(tensor::ones({numFeatures})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
  register_parameter("running_mean", runningMean);
  register_parameter("running_var", runningVar);
}

Array BatchNorm1d::operator()(const Array& x) {
  return (x - runningMean) / tensor::sqrt(runningVar + Array(eps)) * weight + bias;
}

ConformerConvolution::ConformerConvolution(const FCEncoderConfig& c) {
  const int d = static_cast<int>(c.hiddenSize);
  const int k = static_cast<int>(c.convKernelSize);
  pointwiseConv1 = std::make_shared<Conv1d>(d, 2 * d, 1);
  depthwiseConv = std::make_shared<Conv1d>(d, d, k, 1, (k - 1) / 2, 1, d);
  norm = std::make_shared<BatchNorm1d>(d, 1e-5f);
  pointwiseConv2 = std::make_shared<Conv1d>(d, d, 1);
  register_module("pointwise_conv1", pointwiseConv1);
  register_module("depthwise_conv", depthwiseConv);
  register_module("norm", norm);
  register_module("pointwise_conv2", pointwiseConv2);
}

Array ConformerConvolution::operator()(const Array& x) {
  Array y = tensor::nn::glu(pointwiseConv1(x), -1);
  y = tensor::nn::silu(norm(depthwiseConv(y)));
  return pointwiseConv2(y);
}

ConformerLayer::ConformerLayer(const FCEncoderConfig& c) {
  const int d = static_cast<int>(c.hiddenSize);
  const int inner = static_cast<int>(c.intermediateSize);
  normFeedForward1 = std::make_shared<LayerNorm>(d, 1e-5f);
  feedForward1 = std::make_shared<ConformerFeedForward>(d, inner);
  normSelfAtt = std::make_shared<LayerNorm>(d, 1e-5f);
  selfAttn = std::make_shared<RelPositionMultiHeadAttention>(c);
  normConv = std::make_shared<LayerNorm>(d, 1e-5f);
  conv = std::make_shared<ConformerConvolution>(c);
  normFeedForward2 = std::make_shared<LayerNorm>(d, 1e-5f);
  feedForward2 = std::make_shared<ConformerFeedForward>(d, inner);
  normOut = std::make_shared<LayerNorm>(d, 1e-5f);
  register_module("norm_feed_forward1", normFeedForward1);
  register_module("feed_forward1", feedForward1);
  register_module("norm_self_att", normSelfAtt);
  register_module("self_attn", selfAttn);
  register_module("norm_conv", normConv);
  register_module("conv", conv);
  register_module("norm_feed_forward2", normFeedForward2);
  register_module("feed_forward2", feedForward2);
  register_module("norm_out", normOut);
}

Array ConformerLayer::operator()(const Array& input, const Array& posEmb, const std::optional<Array>& mask) {
  const Array factor(fcFactor);
  Array x = input + factor * feedForward1(normFeedForward1(input));
  const Array t = normSelfAtt(x);
  x = x + selfAttn(t, t, t, mask, posEmb);
  x = x + conv(normConv(x));
  x = x + factor * feedForward2(normFeedForward2(x));
  return normOut(x);
}

FastConformerEncoder::FastConformerEncoder(const FCEncoderConfig& c)
    : scaleInput(c.scaleInput),
      hiddenSize(static_cast<int>(c.hiddenSize)),
      subsampling(std::make_shared<ConvSubsampling>(c)),
      posEnc(static_cast<int>(c.hiddenSize)) {
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("subsampling", subsampling);
  register_module("layers", layers);
}

std::pair<Array, Array> FastConformerEncoder::operator()(const Array& input, const Array& lengths) {
  Array x = input;
  if (scaleInput) x = x * tensor::astype(Array(static_cast<float>(std::sqrt(static_cast<double>(hiddenSize)))), x.dtype());
  const Array posEmb = posEnc(x);
  for (auto& layer : layers) x = (*layer)(x, posEmb);
  return {tensor::transpose(x, {0, 2, 1}), lengths};
}

TransformerAttention::TransformerAttention(const TFEncoderConfig& c)
    : embedDim(static_cast<int>(c.dModel)),
      numHeads(static_cast<int>(c.encoderAttentionHeads)),
      headDim(static_cast<int>(c.dModel / c.encoderAttentionHeads)),
      scale(std::pow(static_cast<float>(c.dModel / c.encoderAttentionHeads), -0.5f)) {
  qProj = std::make_shared<Linear>(embedDim, embedDim);
  kProj = std::make_shared<Linear>(embedDim, embedDim, c.kProjBias ? Linear::Bias::Yes : Linear::Bias::No);
  vProj = std::make_shared<Linear>(embedDim, embedDim);
  outProj = std::make_shared<Linear>(embedDim, embedDim);
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array TransformerAttention::operator()(const Array& hidden, const Array& key, const Array& value,
                                       const std::optional<Array>& mask) {
  const int b = hidden.shape(0), t = hidden.shape(1);
  const auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {b, -1, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array q = heads(qProj(hidden));
  const Array k = heads(kProj(key));
  const Array v = heads(vProj(value));
  Array scores = tensor::matmul(q * tensor::astype(Array(scale), q.dtype()), tensor::swapaxes(k, 2, 3));
  if (mask) scores = scores + tensor::astype(*mask, scores.dtype());
  const Array probabilities = tensor::softmax(scores, -1);
  const Array out = tensor::transpose(tensor::matmul(probabilities, v), {0, 2, 1, 3});
  return outProj(tensor::reshape(out, {b, t, embedDim}));
}

TransformerEncoderLayer::TransformerEncoderLayer(const TFEncoderConfig& c) {
  const int d = static_cast<int>(c.dModel);
  selfAttn = std::make_shared<TransformerAttention>(c);
  selfAttnLayerNorm = std::make_shared<LayerNorm>(d, c.layerNormEps);
  fc1 = std::make_shared<Linear>(d, static_cast<int>(c.encoderFfnDim));
  fc2 = std::make_shared<Linear>(static_cast<int>(c.encoderFfnDim), d);
  finalLayerNorm = std::make_shared<LayerNorm>(d, c.layerNormEps);
  register_module("self_attn", selfAttn);
  register_module("self_attn_layer_norm", selfAttnLayerNorm);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
  register_module("final_layer_norm", finalLayerNorm);
}

Array TransformerEncoderLayer::operator()(const Array& input, const std::optional<Array>& mask) {
  Array x = selfAttnLayerNorm(input + selfAttn(input, input, input, mask));
  return finalLayerNorm(x + fc2(tensor::nn::relu(fc1(x))));
}

TransformerEncoder::TransformerEncoder(const TFEncoderConfig& c)
    : embedPositions(static_cast<int>(c.maxSourcePositions), static_cast<int>(c.dModel)) {
  for (std::int64_t i = 0; i < c.encoderLayers; ++i) layers.emplace_back(c);
  register_module("embed_positions", embedPositions);
  register_module("layers", layers);
}

Array TransformerEncoder::operator()(const Array& input, const std::optional<Array>& mask) {
  const int frames = input.shape(1);
  const int limit = embedPositions->weight.shape(0);
  if (frames > limit) {
    throw std::invalid_argument("[SortformerModel] a sequence of " + std::to_string(frames) +
                                " frames exceeds the Transformer's " + std::to_string(limit) + " positions");
  }
  Array x = input + tensor::slice(embedPositions->weight, {0, 0}, {frames, embedPositions->weight.shape(1)});
  std::optional<Array> additive;
  if (mask) {
    const Array m = tensor::astype(*mask, tensor::Dtype::Float32);
    additive = tensor::expand_dims((Array(1.0f) - m) * Array(-10000.0f), {1, 2});
  }
  for (auto& layer : layers) x = (*layer)(x, additive);
  return x;
}

SortformerModules::SortformerModules(const ModulesConfig& c) : nSpk(static_cast<int>(c.numSpeakers)) {
  const int fc = static_cast<int>(c.fcDModel), tf = static_cast<int>(c.tfDModel);
  encoderProj = std::make_shared<Linear>(fc, tf);
  firstHiddenToHidden = std::make_shared<Linear>(tf, tf);
  singleHiddenToSpks = std::make_shared<Linear>(tf, nSpk);
  hiddenToSpks = std::make_shared<Linear>(2 * tf, nSpk);
  register_module("encoder_proj", encoderProj);
  register_module("first_hidden_to_hidden", firstHiddenToHidden);
  register_module("single_hidden_to_spks", singleHiddenToSpks);
  register_module("hidden_to_spks", hiddenToSpks);
}

Array SortformerModules::operator()(const Array& x) {
  return tensor::sigmoid(singleHiddenToSpks(tensor::nn::relu(firstHiddenToHidden(tensor::nn::relu(x)))));
}

}  // namespace corvane
