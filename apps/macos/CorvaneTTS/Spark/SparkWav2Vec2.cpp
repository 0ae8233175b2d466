#include "CorvaneTTS/Spark/SparkWav2Vec2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

bool startsWith(const std::string& s, std::string_view p) {
  return s.rfind(p, 0) == 0;
}
bool endsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string shapeText(const tensor::Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

Array geluExact(const Array& x) {
  const Array root2(1.4142135f, Dtype::Float32);
  return Array(0.5f) * x * (Array(1.0f) + tensor::erf(x / root2));
}

Array sparkMonoSamples(const Array& audio) {
  int longest = 0;
  for (int a = 0; a < audio.ndim(); ++a)
    if (audio.shape(a) != 1) ++longest;
  if (audio.ndim() == 0 || longest > 1)
    throw AudioGenerationError::invalidInput(
        "Spark reference audio must be one channel, not shape " + shapeText(audio.shape()));
  return tensor::reshape(audio, {static_cast<int>(audio.size())});
}

SparkW2VConvLayer::SparkW2VConvLayer(int in, int out, int kernel, int stride)
    : conv(in, out, kernel, stride), layerNorm(out) {
  register_module("conv", conv);
  register_module("layer_norm", layerNorm);
}

Array SparkW2VConvLayer::operator()(const Array& x) {
  return geluExact((*layerNorm)((*conv)(x)));
}

SparkW2VFeatureEncoder::SparkW2VFeatureEncoder(const SparkWav2Vec2Sizes& s) {
  int in = 1;
  for (const auto& layer : s.convLayers) {
    convLayers.push_back(
        nn::make<SparkW2VConvLayer>(in, s.convChannels, layer.kernel, layer.stride));
    in = s.convChannels;
  }
  register_module("conv_layers", convLayers);
}

Array SparkW2VFeatureEncoder::operator()(const Array& x) {
  Array h = x;
  for (const auto& layer : convLayers) h = (*layer)(h);
  return h;
}

SparkW2VFeatureProjection::SparkW2VFeatureProjection(int in, int hidden)
    : layerNorm(in), projection(in, hidden) {
  register_module("layer_norm", layerNorm);
  register_module("projection", projection);
}

Array SparkW2VFeatureProjection::operator()(const Array& x) {
  return (*projection)((*layerNorm)(x));
}

SparkW2VWNConv::SparkW2VWNConv(int hidden, int kernel, int groups_, int padding_)
    : weight_g(tensor::zeros({1, kernel, 1})),
      weight_v(tensor::zeros({hidden, kernel, hidden / groups_})),
      bias(tensor::zeros({hidden})),
      padding(padding_),
      groups(groups_) {
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array SparkW2VWNConv::operator()(const Array& x) {
  const Array norm = tensor::sqrt(tensor::sum(weight_v * weight_v, {0, 2}, true));
  const Array w = weight_g * weight_v / norm;
  return tensor::conv1d(x, w, 1, padding, 1, groups) + bias;
}

SparkW2VPosConv::SparkW2VPosConv(int hidden, int kernel, int groups)
    : conv(hidden, kernel, groups, kernel / 2), padRemove(kernel % 2 == 0 ? 1 : 0) {
  register_module("conv", conv);
}

Array SparkW2VPosConv::operator()(const Array& x) {
  Array y = (*conv)(x);
  if (padRemove > 0)
    y = tensor::slice(y, {0, 0, 0}, {y.shape(0), y.shape(1) - padRemove, y.shape(2)});
  return geluExact(y);
}

SparkW2VAttention::SparkW2VAttention(int hidden, int heads)
    : qProj(hidden, hidden),
      kProj(hidden, hidden),
      vProj(hidden, hidden),
      outProj(hidden, hidden),
      numHeads(heads),
      headDim(hidden / heads),
      scaling(std::pow(static_cast<float>(hidden / heads), -0.5f)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array SparkW2VAttention::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  const auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, T, numHeads, headDim}), {0, 2, 1, 3});
  };
  // Queries scaled first, then the fused attention at scale 1: its memory stays linear in T.
  const Array q = heads((*qProj)(x)*Array(scaling));
  const Array out =
      tensor::fast::scaled_dot_product_attention(q, heads((*kProj)(x)), heads((*vProj)(x)), 1.0f);
  return (*outProj)(
      tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, T, numHeads * headDim}));
}

SparkW2VFeedForward::SparkW2VFeedForward(int hidden, int intermediate)
    : intermediateDense(hidden, intermediate), outputDense(intermediate, hidden) {
  register_module("intermediate_dense", intermediateDense);
  register_module("output_dense", outputDense);
}

Array SparkW2VFeedForward::operator()(const Array& x) {
  return (*outputDense)(geluExact((*intermediateDense)(x)));
}

SparkW2VEncoderLayer::SparkW2VEncoderLayer(int hidden, int heads, int intermediate)
    : attention(hidden, heads),
      layerNorm(hidden),
      feedForward(hidden, intermediate),
      finalLayerNorm(hidden) {
  register_module("attention", attention);
  register_module("layer_norm", layerNorm);
  register_module("feed_forward", feedForward);
  register_module("final_layer_norm", finalLayerNorm);
}

Array SparkW2VEncoderLayer::operator()(const Array& x) {
  const Array h = x + (*attention)((*layerNorm)(x));
  return h + (*feedForward)((*finalLayerNorm)(h));
}

SparkW2VEncoder::SparkW2VEncoder(const SparkWav2Vec2Sizes& s)
    : posConvEmbed(s.hidden, s.posKernel, s.posGroups), layerNorm(s.hidden) {
  for (int i = 0; i < s.layers; ++i)
    layers.push_back(nn::make<SparkW2VEncoderLayer>(s.hidden, s.heads, s.intermediate));
  register_module("pos_conv_embed", posConvEmbed);
  register_module("layer_norm", layerNorm);
  register_module("layers", layers);
}

Array SparkW2VEncoder::operator()(const Array& x, const std::vector<int>& mixed) {
  const int count = static_cast<int>(layers.size());
  const int needed = mixed.empty() ? 0 : *std::max_element(mixed.begin(), mixed.end());
  std::vector<Array> states;
  Array h = x + (*posConvEmbed)(x);
  for (int i = 0; i < count && i < needed; ++i) {
    states.push_back(h);
    h = layers[i](h);
  }
  states.push_back(needed > count - 1 ? (*layerNorm)(h) : h);
  Array sum = states[mixed.front()];
  for (std::size_t j = 1; j < mixed.size(); ++j) sum = sum + states[mixed[j]];
  return sum / Array(static_cast<float>(mixed.size()));
}

SparkWav2Vec2::SparkWav2Vec2(const SparkWav2Vec2Sizes& s)
    : sizes(s), featureExtractor(s), featureProjection(s.convChannels, s.hidden), encoder(s) {
  if (s.heads < 1 || s.hidden % s.heads != 0 || s.posGroups < 1 || s.hidden % s.posGroups != 0)
    throw std::invalid_argument("wav2vec2's width " + std::to_string(s.hidden) +
                                " must divide into its heads and positional groups");
  if (s.mixedLayers.empty()) throw std::invalid_argument("wav2vec2 mixes at least one state");
  for (const int i : s.mixedLayers)
    if (i < 0 || i > s.layers)
      throw std::invalid_argument("wav2vec2 state " + std::to_string(i) + " is outside its " +
                                  std::to_string(s.layers + 1) + " states");
  register_module("feature_extractor", featureExtractor);
  register_module("feature_projection", featureProjection);
  register_module("encoder", encoder);
}

Array SparkWav2Vec2::features(const Array& samples) {
  Array x = sparkMonoSamples(samples).astype(Dtype::Float32);
  if (x.size() < static_cast<std::int64_t>(sizes.minimumSamples()))
    throw AudioGenerationError::invalidInput(
        "Spark reference audio with a transcript needs at least " +
        std::to_string(sizes.minimumSamples()) + " samples, not " + std::to_string(x.size()));
  const Array m = tensor::mean(x);
  const Array centred = x - m;
  const Array v = tensor::mean(centred * centred);
  x = centred / tensor::sqrt(v + Array(1e-7f));
  x = tensor::reshape(x, {1, static_cast<int>(x.size()), 1});
  const Array h = (*featureProjection)((*featureExtractor)(x));
  return (*encoder)(h, sizes.mixedLayers);
}

std::map<std::string, Array> SparkWav2Vec2::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  for (const auto& [original, value] : weights) {
    std::string key = startsWith(original, "wav2vec2.") ? original.substr(9) : original;
    if (startsWith(key, "lm_head.") || startsWith(key, "quantizer.") ||
        startsWith(key, "project_") || key == "masked_spec_embed" ||
        key.find(".adapter_layer.") != std::string::npos)
      continue;
    Array v = value;
    // A value without three axes is left as it is rather than failing the whole load here.
    const bool swappable = v.ndim() == 3;
    static constexpr std::string_view kG = ".parametrizations.weight.original0";
    static constexpr std::string_view kV = ".parametrizations.weight.original1";
    if (endsWith(key, ".conv.weight")) {
      if (swappable) v = tensor::swapaxes(v, 1, 2);
    } else if (endsWith(key, kG)) {
      key = key.substr(0, key.size() - kG.size()) + ".weight_g";
      if (swappable) v = tensor::swapaxes(v, 1, 2);
    } else if (endsWith(key, kV)) {
      key = key.substr(0, key.size() - kV.size()) + ".weight_v";
      if (swappable) v = tensor::swapaxes(v, 1, 2);
    }
    out.insert_or_assign(key, v);
  }
  return out;
}

}  // namespace corvane
