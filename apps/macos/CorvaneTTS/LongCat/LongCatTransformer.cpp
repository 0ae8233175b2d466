#include "CorvaneTTS/LongCat/LongCatTransformer.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

// Parameters start as zeros made only when read: a checkpoint replaces them unread.
Array zerosWhenRead(tensor::Shape shape) {
  return Array::deferred(shape, Dtype::Float32, [shape] { return tensor::zeros(shape); });
}

using Bias = nn::Linear::Bias;

Bias biasIf(bool on) {
  return on ? Bias::Yes : Bias::No;
}

// [B, N, H·Dh] to [B, H, N, Dh].
Array splitHeads(const Array& x, int h, int dh) {
  return tensor::transpose(tensor::reshape(x, {x.shape(0), x.shape(1), h, dh}), {0, 2, 1, 3});
}

// Inserts the length-1 axis at position 1 of each of `count` equal parts of the last axis.
std::vector<Array> modulationParts(const Array& m, int count) {
  std::vector<Array> parts = tensor::split(m, count, -1);
  for (auto& p : parts) p = tensor::expand_dims(p, 1);
  return parts;
}

}  // namespace

int longCatFeedForwardWidth(float mult, int width) {
  return static_cast<int>(std::trunc(mult * static_cast<float>(width)));
}

Array longCatLayerNorm(const Array& x, float eps) {
  const Array f = tensor::astype(x, Dtype::Float32);
  const Array centred = f - tensor::mean(f, -1, true);
  const Array variance = tensor::mean(tensor::square(centred), -1, true);
  return tensor::astype(centred * tensor::rsqrt(variance + Array(eps)), x.dtype());
}

Array longCatApplyRotary(const Array& x) {
  return tensor::fast::rope(x, x.shape(-1), /*traditional=*/false, 100000.0f, 1.0f, 0);
}

LongCatRMSNorm::LongCatRMSNorm(int width, float epsilon)
    : weight(tensor::ones({width})), epsilon(epsilon) {
  register_parameter("weight", weight);
}

Array LongCatRMSNorm::operator()(const Array& x) const {
  const Array f = tensor::astype(x, Dtype::Float32);
  const Array y = f * tensor::rsqrt(tensor::mean(tensor::square(f), -1, true) + Array(epsilon));
  return tensor::astype(y, x.dtype()) * weight;
}

LongCatEmbedder::LongCatEmbedder(int input, int output) {
  proj.push_back(nn::make<nn::Linear>(input, output));
  proj.push_back(nn::make<nn::Linear>(output, output));
  register_module("proj", proj);
}

Array LongCatEmbedder::operator()(const Array& xIn, const std::optional<Array>& mask) {
  Array x = xIn;
  std::optional<Array> keep;
  if (mask) keep = tensor::expand_dims(*mask, -1);
  if (keep) x = tensor::where(*keep, x, Array(0.0f, x.dtype()));
  Array y = proj[1](nn::silu(proj[0](x)));
  if (keep) y = tensor::where(*keep, y, Array(0.0f, y.dtype()));
  return y;
}

LongCatTimeEmbedding::LongCatTimeEmbedding(int width, int frequencyDim)
    : frequencyDim(frequencyDim) {
  mlp.push_back(nn::make<nn::Linear>(frequencyDim, width));
  mlp.push_back(nn::make<nn::Linear>(width, width));
  register_module("time_mlp", mlp);
}

Array LongCatTimeEmbedding::operator()(const Array& t) {
  const int half = frequencyDim / 2;
  const float step = -9.2103405f / static_cast<float>(half - 1);
  std::vector<float> freqs(static_cast<std::size_t>(half));
  for (int k = 0; k < half; ++k)
    freqs[static_cast<std::size_t>(k)] = std::exp(static_cast<float>(k) * step);
  const Array scaled = tensor::astype(t, Dtype::Float32) * Array(1000.0f);
  const Array args = tensor::expand_dims(scaled, -1) * Array(freqs, {1, half});
  const Array e = tensor::concatenate({tensor::sin(args), tensor::cos(args)}, -1);
  return mlp[1](nn::silu(mlp[0](e)));
}

LongCatAdaMLP::LongCatAdaMLP(int width) {
  mlp.push_back(nn::make<nn::Linear>(width, 6 * width));
  register_module("mlp", mlp);
}

Array LongCatAdaMLP::operator()(const Array& x) {
  return mlp[0](nn::silu(x));
}

LongCatGRN::LongCatGRN(int width)
    : gamma(zerosWhenRead({1, 1, width})), beta(zerosWhenRead({1, 1, width})) {
  register_parameter("gamma", gamma);
  register_parameter("beta", beta);
}

Array LongCatGRN::operator()(const Array& x) const {
  const Array g = tensor::sqrt(tensor::sum(tensor::square(x), 1, true));
  const Array r = g / (tensor::mean(g, -1, true) + Array(1e-6f));
  return gamma * (x * r) + beta + x;
}

LongCatConvNeXt::LongCatConvNeXt(int width, float eps, bool bias)
    : depthwiseWeight(zerosWhenRead({width, 7, 1})),
      depthwiseBias(zerosWhenRead({width})),
      dim(width) {
  norm = nn::make<nn::LayerNorm>(width, eps);
  pwconv1 = nn::make<nn::Linear>(width, 2 * width, biasIf(bias));
  pwconv2 = nn::make<nn::Linear>(2 * width, width, biasIf(bias));
  grn = nn::make<LongCatGRN>(2 * width);
  register_parameter("dwconv_weight", depthwiseWeight);
  register_parameter("dwconv_bias", depthwiseBias);
  register_module("norm", norm);
  register_module("pwconv1", pwconv1);
  register_module("pwconv2", pwconv2);
  register_module("grn", grn);
}

Array LongCatConvNeXt::operator()(const Array& x) {
  Array y = tensor::conv1d(x, depthwiseWeight, 1, 3, 1, dim) + depthwiseBias;
  y = pwconv2(grn(nn::silu(pwconv1(norm(y)))));
  return x + y;
}

LongCatAttention::LongCatAttention(int width, int heads, bool bias, bool qkNorm, float eps)
    : heads(heads), headDim(width / heads) {
  query = nn::make<nn::Linear>(width, width, biasIf(bias));
  key = nn::make<nn::Linear>(width, width, biasIf(bias));
  value = nn::make<nn::Linear>(width, width, biasIf(bias));
  output = nn::make<nn::Linear>(width, width, biasIf(bias));
  if (qkNorm) {
    queryNorm = nn::make<LongCatRMSNorm>(width, eps);
    keyNorm = nn::make<LongCatRMSNorm>(width, eps);
  }
  register_module("to_q", query);
  register_module("to_k", key);
  register_module("to_v", value);
  register_module("to_out", output);
  register_module("q_norm", queryNorm);
  register_module("k_norm", keyNorm);
}

Array LongCatAttention::operator()(const Array& x, const std::optional<Array>& context,
                                   const std::optional<Array>& mask) {
  const Array& source = context ? *context : x;
  Array q = query(x);
  Array k = key(source);
  if (queryNorm && keyNorm) {
    q = (*queryNorm)(q);
    k = (*keyNorm)(k);
  }
  q = longCatApplyRotary(splitHeads(q, heads, headDim));
  k = longCatApplyRotary(splitHeads(k, heads, headDim));
  const Array v = splitHeads(value(source), heads, headDim);
  tensor::fast::AttentionMask m;
  if (mask)
    m = tensor::fast::AttentionMask(tensor::reshape(*mask, {mask->shape(0), 1, 1, mask->shape(1)}));
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  const Array out = tensor::fast::scaled_dot_product_attention(q, k, v, scale, m);
  const Array joined = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}),
                                       {x.shape(0), x.shape(1), heads * headDim});
  return output(joined);
}

LongCatFFN::LongCatFFN(int width, float mult, bool bias) {
  const int hidden = longCatFeedForwardWidth(mult, width);
  ff.push_back(nn::make<nn::Linear>(width, hidden, biasIf(bias)));
  ff.push_back(nn::make<nn::Linear>(hidden, width, biasIf(bias)));
  register_module("ff", ff);
}

Array LongCatFFN::operator()(const Array& x) {
  return ff[1](nn::gelu_approx(ff[0](x)));
}

LongCatFinalNorm::LongCatFinalNorm(int width, float epsilon) : epsilon(epsilon) {
  linear = nn::make<nn::Linear>(width, 2 * width);
  register_module("linear", linear);
}

Array LongCatFinalNorm::operator()(const Array& h, const Array& time) {
  const auto parts = modulationParts(linear(nn::silu(time)), 2);
  return longCatLayerNorm(h, epsilon) * (Array(1.0f) + parts[0]) + parts[1];
}

LongCatDiTBlock::LongCatDiTBlock(const LongCatConfiguration& c) : epsilon(c.ditEps) {
  const int d = static_cast<int>(c.ditDim);
  const int h = static_cast<int>(c.ditHeads);
  if (c.ditAdalnType == "global")
    scaleShift = zerosWhenRead({6 * d});
  else
    adaln = nn::make<LongCatAdaMLP>(d);
  selfAttention = nn::make<LongCatAttention>(d, h, c.ditBias, c.ditQkNorm, c.ditEps);
  if (c.ditCrossAttn) {
    crossAttention = nn::make<LongCatAttention>(d, h, c.ditBias, c.ditQkNorm, c.ditEps);
    if (c.ditCrossAttnNorm) {
      crossNorm = nn::make<nn::LayerNorm>(d, c.ditEps);
      crossConditionNorm = nn::make<nn::LayerNorm>(d, c.ditEps);
    }
  }
  ffn = nn::make<LongCatFFN>(d, c.ditFfMult, c.ditBias);
  register_parameter("adaln_scale_shift", scaleShift);
  register_module("adaln_mlp", adaln);
  register_module("self_attn", selfAttention);
  register_module("cross_attn", crossAttention);
  register_module("cross_attn_norm", crossNorm);
  register_module("cross_attn_norm_c", crossConditionNorm);
  register_module("ffn", ffn);
}

Array LongCatDiTBlock::operator()(const Array& xIn, const Array& time, const Array& context,
                                  const std::optional<Array>& mask,
                                  const std::optional<Array>& contextMask,
                                  const std::optional<Array>& globalModulation) {
  const Array m = globalModulation && scaleShift ? *globalModulation + *scaleShift : adaln(time);
  const auto p = modulationParts(m, 6);
  const Array one(1.0f);
  Array x = xIn;
  const Array a =
      selfAttention(longCatLayerNorm(x, epsilon) * (one + p[1]) + p[2], std::nullopt, mask);
  x = x + p[0] * a;
  if (crossAttention) {
    const Array q = crossNorm ? crossNorm(x) : x;
    const Array k = crossConditionNorm ? crossConditionNorm(context) : context;
    x = x + crossAttention(q, k, contextMask);
  }
  const Array f = ffn(longCatLayerNorm(x, epsilon) * (one + p[4]) + p[5]);
  return x + p[3] * f;
}

LongCatDiT::LongCatDiT(const LongCatConfiguration& c) : config(c) {
  const int d = static_cast<int>(c.ditDim);
  const int latent = static_cast<int>(c.latentDim);
  timeEmbedding = nn::make<LongCatTimeEmbedding>(d);
  inputEmbedding = nn::make<LongCatEmbedder>(latent, d);
  textEmbedding = nn::make<LongCatEmbedder>(static_cast<int>(c.ditTextDim), d);
  for (std::int64_t i = 0; i < c.ditDepth; ++i) blocks.push_back(nn::make<LongCatDiTBlock>(c));
  norm = nn::make<LongCatFinalNorm>(d, c.ditEps);
  projection = nn::make<nn::Linear>(d, latent);
  if (c.ditAdalnType == "global") globalAdaLN = nn::make<LongCatAdaMLP>(d);
  if (c.ditTextConv)
    for (int i = 0; i < 4; ++i)
      textConvolution.push_back(nn::make<LongCatConvNeXt>(d, c.ditEps, c.ditBias));
  if (c.ditUseLatentCondition) {
    latentEmbedding = nn::make<LongCatEmbedder>(latent, d);
    latentConditionEmbedding = nn::make<LongCatEmbedder>(2 * d, d);
  }
  register_module("time_embed", timeEmbedding);
  register_module("input_embed", inputEmbedding);
  register_module("text_embed", textEmbedding);
  register_module("blocks", blocks);
  register_module("norm_out", norm);
  register_module("proj_out", projection);
  register_module("adaln_global_mlp", globalAdaLN);
  register_module("text_conv_layer", textConvolution);
  register_module("latent_embed", latentEmbedding);
  register_module("latent_cond_embedder", latentConditionEmbedding);
}

std::pair<Array, std::optional<Array>> LongCatDiT::operator()(
    const Array& x, const Array& text, const Array& textLengths, const Array& timeIn,
    const std::optional<Array>& mask, const std::optional<Array>& textMask,
    const std::optional<Array>& latentCondition, std::optional<std::int64_t> repaLayer) {
  const int batch = x.shape(0);
  const Array time = timeIn.ndim() == 0 ? tensor::broadcast_to(timeIn, {batch}) : timeIn;
  const Array t = timeEmbedding(time);

  Array s = textEmbedding(text, textMask);
  for (auto& block : textConvolution) s = (*block)(s);
  if (!textConvolution.empty() && textMask)
    s = tensor::where(tensor::expand_dims(*textMask, -1), s, Array(0.0f, s.dtype()));

  Array h = inputEmbedding(x, mask);
  if (latentCondition && latentEmbedding && latentConditionEmbedding) {
    const Array l = latentEmbedding(*latentCondition, mask);
    h = latentConditionEmbedding(tensor::concatenate({h, l}, -1));
  }
  const Array h0 = h;

  Array c = t;
  if (config.ditAdalnUseTextCond && globalAdaLN) {
    const Array lengths = tensor::expand_dims(tensor::astype(textLengths, s.dtype()), -1);
    c = t + tensor::sum(s, 1) / lengths;
  }
  std::optional<Array> g;
  if (globalAdaLN) g = globalAdaLN(c);

  std::optional<Array> hidden;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    h = blocks[i](h, t, s, mask, textMask, g);
    if (repaLayer && *repaLayer == static_cast<std::int64_t>(i) + 1) {
      hidden = h;
      if (config.ditLongSkip) h = h + h0;
    }
  }
  if (config.ditLongSkip) h = h + h0;
  return {projection(norm(h, c)), hidden};
}

}  // namespace corvane
