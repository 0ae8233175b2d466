#include "CorvaneTTS/IndexTTS/IndexTTSConditioningEncoder.h"

#include <algorithm>
#include <cmath>

#include "Tensor/Fast.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

nn::Linear::Bias linearBias(bool bias) {
  return bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

std::shared_ptr<nn::LayerNorm> layerNorm(int width) {
  return nn::make<nn::LayerNorm>(width, 1e-5f);
}

// [B, L, H·d] -> [B, H, L, d].
Array heads(const Array& x, int count, int width) {
  return tensor::transpose(tensor::reshape(x, {x.shape(0), x.shape(1), count, width}),
                           {0, 2, 1, 3});
}

// [B, H, L, d] -> [B, L, H·d].
Array merged(const Array& x) {
  return tensor::reshape(tensor::transpose(x, {0, 2, 1, 3}),
                         {x.shape(0), x.shape(2), x.shape(1) * x.shape(3)});
}

std::string shapeText(const tensor::Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

std::vector<std::pair<int, int>> IndexTTSConv2dSubsampling::recipe(const std::string& inputLayer) {
  if (inputLayer == "conv2d3") return {{5, 3}};
  if (inputLayer == "conv2d4") return {{3, 2}, {3, 2}};
  if (inputLayer == "conv2d6") return {{3, 2}, {5, 3}};
  if (inputLayer == "conv2d8") return {{3, 2}, {3, 2}, {3, 2}};
  return {{3, 2}};
}

int IndexTTSConv2dSubsampling::minimumFrames(const std::vector<std::pair<int, int>>& specs) {
  // Walk back from one output frame: a valid convolution needs (T' - 1)·s + k inputs.
  int frames = 1;
  for (auto s = specs.rbegin(); s != specs.rend(); ++s)
    frames = (frames - 1) * s->second + s->first;
  return frames;
}

IndexTTSConv2dSubsampling::IndexTTSConv2dSubsampling(int inputSize, int outputSize_,
                                                     const std::string& inputLayer)
    : convSpecs(recipe(inputLayer)), outputSize(outputSize_) {
  int frequencies = inputSize;
  int in = 1;
  for (const auto& [k, s] : convSpecs) {
    conv.push_back(
        nn::make<nn::Conv2d>(in, outputSize, nn::Conv2d::Pair{k, k}, nn::Conv2d::Pair{s, s}));
    in = outputSize;
    frequencies = std::max(1, (frequencies - k + s) / s);
  }
  out.push_back(nn::make<nn::Linear>(outputSize * frequencies, outputSize));
  register_module("conv", conv);
  register_module("out", out);
}

Array IndexTTSConv2dSubsampling::operator()(const Array& x) {
  Array h = tensor::expand_dims(x, 3);
  for (std::size_t i = 0; i < conv.size(); ++i) h = nn::relu(conv[i](h));
  h = tensor::transpose(h, {0, 1, 3, 2});
  h = tensor::reshape(h, {h.shape(0), h.shape(1), h.shape(2) * h.shape(3)});
  return out[0](h);
}

IndexTTSRelPositionalEncoding::IndexTTSRelPositionalEncoding(int dModel_, bool scaleInput_,
                                                             int maxLen)
    : dModel(dModel_), scaleInput(scaleInput_), maxLen_(maxLen), pe_(table(maxLen, dModel_)) {}

Array IndexTTSRelPositionalEncoding::table(int rows, int d) {
  std::vector<float> values(static_cast<std::size_t>(rows) * d);
  const float step = -9.2103405f / static_cast<float>(d);
  for (int j = 0; j < d / 2; ++j) {
    const float w = std::exp(static_cast<float>(2 * j) * step);
    for (int p = 0; p < rows; ++p) {
      const float angle = static_cast<float>(p) * w;
      values[static_cast<std::size_t>(p) * d + 2 * j] = std::sin(angle);
      values[static_cast<std::size_t>(p) * d + 2 * j + 1] = std::cos(angle);
    }
  }
  return Array(values, {1, rows, d});
}

int IndexTTSRelPositionalEncoding::maxLen() const {
  std::lock_guard lock(mutex_);
  return maxLen_;
}

std::pair<Array, Array> IndexTTSRelPositionalEncoding::operator()(const Array& x, int offset) {
  const int L = x.shape(1);
  Array rows;
  {
    std::lock_guard lock(mutex_);
    if (maxLen_ < offset + L) {
      maxLen_ = offset + L + 1;
      pe_ = table(maxLen_, dModel);
    }
    rows = tensor::contiguous(tensor::slice(pe_, {0, offset, 0}, {1, offset + L, dModel}));
  }
  Array scaled = scaleInput ? x * Array(std::sqrt(static_cast<float>(dModel))) : x;
  return {scaled, rows.astype(x.dtype())};
}

IndexTTSRelPositionMultiHeadAttention::IndexTTSRelPositionMultiHeadAttention(int heads_, int width,
                                                                             bool bias)
    : nHead(heads_),
      headDim(width / heads_),
      scale(std::pow(static_cast<float>(width / heads_), -0.5f)),
      posBiasU(tensor::zeros({heads_, width / heads_})),
      posBiasV(tensor::zeros({heads_, width / heads_})),
      linearQ(nn::make<nn::Linear>(width, nHead * headDim, linearBias(bias))),
      linearK(nn::make<nn::Linear>(width, nHead * headDim, linearBias(bias))),
      linearV(nn::make<nn::Linear>(width, nHead * headDim, linearBias(bias))),
      linearOut(nn::make<nn::Linear>(nHead * headDim, width, linearBias(bias))),
      linearPos(nn::make<nn::Linear>(width, width, nn::Linear::Bias::No)) {
  register_parameter("pos_bias_u", posBiasU);
  register_parameter("pos_bias_v", posBiasV);
  register_module("linear_q", linearQ);
  register_module("linear_k", linearK);
  register_module("linear_v", linearV);
  register_module("linear_out", linearOut);
  register_module("linear_pos", linearPos);
}

Array IndexTTSRelPositionMultiHeadAttention::operator()(const Array& x,
                                                        const std::optional<Array>& posEmb,
                                                        const std::optional<Array>& mask) {
  if (!posEmb)
    throw IndexTTSError::invalidInput("posEmb is required for IndexTTS relative attention.");
  const int B = x.shape(0), L = x.shape(1);
  const Array q = tensor::reshape(linearQ(x), {B, L, nHead, headDim});
  const Array qU = tensor::transpose(q + posBiasU, {0, 2, 1, 3});
  const Array qV = tensor::transpose(q + posBiasV, {0, 2, 1, 3});
  const Array k = heads(linearK(x), nHead, headDim);
  const Array v = heads(linearV(x), nHead, headDim);
  const Array r =
      tensor::transpose(tensor::reshape(linearPos(*posEmb), {B, L, nHead, headDim}), {0, 2, 3, 1});
  Array position = tensor::matmul(qV, r) * Array(scale);
  if (mask) {
    const Array hidden = tensor::expand_dims(*mask, 1) == Array(0.0f).astype(mask->dtype());
    position = tensor::where(hidden, Array(-INFINITY).astype(position.dtype()), position);
  }
  return linearOut(merged(tensor::fast::scaled_dot_product_attention(qU, k, v, scale, position)));
}

IndexTTSMultiHeadAttention::IndexTTSMultiHeadAttention(int heads_, int width, bool bias,
                                                       int headWidth, bool deriveHeadWidth)
    : nHead(heads_),
      headDim(deriveHeadWidth ? width / heads_ : headWidth),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      linearQ(nn::make<nn::Linear>(width, nHead * headDim, linearBias(bias))),
      linearK(nn::make<nn::Linear>(width, nHead * headDim, linearBias(bias))),
      linearV(nn::make<nn::Linear>(width, nHead * headDim, linearBias(bias))),
      linearOut(nn::make<nn::Linear>(nHead * headDim, width, linearBias(bias))) {
  register_module("linear_q", linearQ);
  register_module("linear_k", linearK);
  register_module("linear_v", linearV);
  register_module("linear_out", linearOut);
}

Array IndexTTSMultiHeadAttention::operator()(const Array& query, const Array& key,
                                             const Array& value, const std::optional<Array>& mask) {
  const Array q = heads(linearQ(query), nHead, headDim);
  const Array k = heads(linearK(key), nHead, headDim);
  const Array v = heads(linearV(value), nHead, headDim);
  const tensor::fast::AttentionMask m =
      mask ? tensor::fast::AttentionMask(*mask) : tensor::fast::AttentionMask();
  return linearOut(merged(tensor::fast::scaled_dot_product_attention(q, k, v, scale, m)));
}

IndexTTSConformerFeedForward::IndexTTSConformerFeedForward(int width, int hidden, bool bias)
    : w1(nn::make<nn::Linear>(width, hidden, linearBias(bias))),
      w2(nn::make<nn::Linear>(hidden, width, linearBias(bias))) {
  register_module("w_1", w1);
  register_module("w_2", w2);
}

Array IndexTTSConformerFeedForward::operator()(const Array& x) {
  return w2(nn::silu(w1(x)));
}

IndexTTSConvolutionModule::IndexTTSConvolutionModule(int channels_, int kernel, bool bias)
    : channels(channels_) {
  const auto b = bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No;
  pointwiseConv1 = nn::make<nn::Conv1d>(channels, 2 * channels, 1, 1, 0, 1, 1, b);
  depthwiseConv =
      nn::make<nn::Conv1d>(channels, channels, kernel, 1, (kernel - 1) / 2, 1, channels, b);
  norm = layerNorm(channels);
  pointwiseConv2 = nn::make<nn::Conv1d>(channels, channels, 1, 1, 0, 1, 1, b);
  register_module("pointwise_conv1", pointwiseConv1);
  register_module("depthwise_conv", depthwiseConv);
  register_module("norm", norm);
  register_module("pointwise_conv2", pointwiseConv2);
}

Array IndexTTSConvolutionModule::operator()(const Array& x) {
  const auto halves = tensor::split(pointwiseConv1(x), 2, -1);
  Array h = halves[0] * tensor::sigmoid(halves[1]);
  h = nn::silu(norm(depthwiseConv(h)));
  return pointwiseConv2(h);
}

IndexTTSConformerBlock::IndexTTSConformerBlock(const IndexTTSConformerConfig& c)
    : macaronStyle(c.macaronStyle), ffScale(c.macaronStyle ? 0.5f : 1.0f) {
  const int C = c.outputSize;
  if (macaronStyle) {
    normFFMacaron = layerNorm(C);
    feedForwardMacaron = nn::make<IndexTTSConformerFeedForward>(C, c.linearUnits, c.useBias);
    register_module("norm_ff_macaron", normFFMacaron);
    register_module("feed_forward_macaron", feedForwardMacaron);
  }
  normMHA = layerNorm(C);
  if (c.posEncLayerType == "rel_pos") {
    selfAttn = nn::make<IndexTTSRelPositionMultiHeadAttention>(c.attentionHeads, C, c.useBias);
  } else {
    selfAttn = nn::make<IndexTTSMultiHeadAttention>(c.attentionHeads, C, c.useBias, 0, true);
  }
  normConv = layerNorm(C);
  convModule = nn::make<IndexTTSConvolutionModule>(C, c.cnnModuleKernel, c.useBias);
  normFF = layerNorm(C);
  feedForward = nn::make<IndexTTSConformerFeedForward>(C, c.linearUnits, c.useBias);
  normFinal = layerNorm(C);
  register_module("norm_mha", normMHA);
  register_module("self_attn", selfAttn);
  register_module("norm_conv", normConv);
  register_module("conv_module", convModule);
  register_module("norm_ff", normFF);
  register_module("feed_forward", feedForward);
  register_module("norm_final", normFinal);
}

Array IndexTTSConformerBlock::operator()(const Array& xIn, const std::optional<Array>& posEmb,
                                         const std::optional<Array>& mask) {
  Array x = xIn;
  if (macaronStyle) x = x + Array(ffScale) * feedForwardMacaron(normFFMacaron(x));
  const Array n = normMHA(x);
  if (auto* rel = dynamic_cast<IndexTTSRelPositionMultiHeadAttention*>(selfAttn.get())) {
    x = x + (*rel)(n, posEmb, mask);
  } else if (auto* plain = dynamic_cast<IndexTTSMultiHeadAttention*>(selfAttn.get())) {
    x = x + (*plain)(n, n, n, mask);
  } else {
    throw IndexTTSError::invalidInput("Unsupported IndexTTS Conformer attention module.");
  }
  x = x + convModule(normConv(x));
  x = x + Array(ffScale) * feedForward(normFF(x));
  return normFinal(x);
}

IndexTTSConformerEncoder::IndexTTSConformerEncoder(const IndexTTSConformerConfig& c)
    : config(c),
      embed(nn::make<IndexTTSConv2dSubsampling>(c.inputSize, c.outputSize, c.inputLayer)),
      afterNorm(layerNorm(c.outputSize)) {
  if (c.posEncLayerType == "rel_pos")
    posEnc =
        std::make_unique<IndexTTSRelPositionalEncoding>(c.outputSize, c.xscaling, c.posEmbMaxLen);
  for (int i = 0; i < c.numBlocks; ++i) encoders.push_back(nn::make<IndexTTSConformerBlock>(c));
  register_module("embed", embed);
  register_module("encoders", encoders);
  register_module("after_norm", afterNorm);
}

Array IndexTTSConformerEncoder::operator()(const Array& x, const std::optional<Array>& mask) {
  if (x.ndim() != 3 || x.shape(2) != config.inputSize)
    throw IndexTTSError::invalidInput("referenceFeatures must have shape [batch, frames, " +
                                      std::to_string(config.inputSize) + "]; got " +
                                      shapeText(x.shape()) + ".");
  const int least = IndexTTSConv2dSubsampling::minimumFrames(embed->convSpecs);
  if (x.shape(1) < least)
    throw IndexTTSError::invalidInput("referenceFeatures has " + std::to_string(x.shape(1)) +
                                      " frames; the conditioning encoder needs at least " +
                                      std::to_string(least) + ".");
  Array h = embed(x);
  std::optional<Array> posEmb;
  if (posEnc) {
    auto [scaled, rows] = (*posEnc)(h);
    h = scaled;
    posEmb = rows;
  }
  for (std::size_t i = 0; i < encoders.size(); ++i) h = encoders[i](h, posEmb, mask);
  return afterNorm(h);
}

IndexTTSPerceiverFeedForward::IndexTTSPerceiverFeedForward(int width, int mult)
    : inner(width * mult * 2 / 3),
      w1(nn::make<nn::Linear>(width, 2 * inner)),
      w2(nn::make<nn::Linear>(inner, width)) {
  register_module("w_1", w1);
  register_module("w_2", w2);
}

Array IndexTTSPerceiverFeedForward::operator()(const Array& x) {
  const auto halves = tensor::split(w1(x), 2, -1);
  return w2(nn::gelu(halves[1]) * halves[0]);
}

IndexTTSPerceiverLayer::IndexTTSPerceiverLayer(int heads_, int width, int mult)
    : attention(nn::make<IndexTTSMultiHeadAttention>(heads_, width, false, 64, false)),
      feedForward(nn::make<IndexTTSPerceiverFeedForward>(width, mult)) {
  register_module("attention", attention);
  register_module("feed_forward", feedForward);
}

IndexTTSPerceiverResampler::IndexTTSPerceiverResampler(int latentCount, int width, int contextWidth,
                                                       int heads_, int mult)
    : nLatents(latentCount), nDim(width), latents(tensor::zeros({latentCount, width})) {
  register_parameter("latents", latents);
  if (contextWidth != width) {
    projContext = nn::make<nn::Linear>(contextWidth, width);
    register_module("proj_context", projContext);
  }
  for (int i = 0; i < 2; ++i)
    layers.push_back(nn::make<IndexTTSPerceiverLayer>(heads_, width, mult));
  norm = nn::make<nn::RMSNorm>(width, 1e-5f);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array IndexTTSPerceiverResampler::operator()(const Array& contextIn,
                                             const std::optional<Array>& mask) {
  const Array context = projContext ? projContext(contextIn) : contextIn;
  const int B = context.shape(0);
  Array x = tensor::broadcast_to(tensor::expand_dims(latents, 0), {B, nLatents, nDim});
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Array kv = tensor::concatenate({context, x}, 1);
    x = x + layers[i].attention(x, kv, kv, mask);
    x = x + layers[i].feedForward(x);
  }
  return norm(x);
}

}  // namespace corvane
