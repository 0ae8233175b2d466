#include "CorvaneSTT/Qwen3ASR/Qwen3ASRAudioEncoder.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

int ceilHalf(int n) {
  return (n + 1) / 2;
}

int rowsOf(int frames) {
  return ceilHalf(ceilHalf(ceilHalf(frames)));
}

int checkedHeadDim(const Qwen3AudioEncoderConfig& c) {
  if (c.dModel % 2 != 0 || c.encoderAttentionHeads < 1 || c.dModel % c.encoderAttentionHeads != 0)
    throw std::invalid_argument("The audio encoder needs an even d_model that its heads divide");
  return static_cast<int>(c.dModel / c.encoderAttentionHeads);
}

nn::Conv2d::Pair pair(int v) {
  return {v, v};
}

}  // namespace

Qwen3ASRSinusoidalPE::Qwen3ASRSinusoidalPE(int length, int channels, float maxTimescale) {
  if (channels % 2 != 0 || channels < 4)
    throw std::invalid_argument("The sinusoidal table needs an even channel count of at least 4");
  const int half = channels / 2;
  const float increment = std::log(maxTimescale) / static_cast<float>(half - 1);
  const Array inverse = tensor::exp(
      tensor::arange(0.0, static_cast<double>(half), 1.0, Dtype::Float32) * Array(-increment));
  const Array scaled =
      tensor::expand_dims(tensor::arange(0.0, static_cast<double>(length), 1.0, Dtype::Float32),
                          1) *
      tensor::expand_dims(inverse, 0);
  positionalEmbedding = tensor::concatenate({tensor::sin(scaled), tensor::cos(scaled)}, 1);
  tensor::eval(positionalEmbedding);
}

Qwen3ASRAttention::Qwen3ASRAttention(const Qwen3AudioEncoderConfig& c)
    : embedDim(static_cast<int>(c.dModel)),
      numHeads(static_cast<int>(c.encoderAttentionHeads)),
      headDim(checkedHeadDim(c)),
      scaling(std::pow(static_cast<float>(headDim), -0.5f)),
      qProj(embedDim, embedDim, nn::Linear::Bias::Yes),
      kProj(embedDim, embedDim, nn::Linear::Bias::Yes),
      vProj(embedDim, embedDim, nn::Linear::Bias::Yes),
      outProj(embedDim, embedDim, nn::Linear::Bias::Yes) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array Qwen3ASRAttention::operator()(const Array& x, const std::optional<Array>& mask) {
  const int B = x.shape(0), L = x.shape(1);
  const auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, L, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array o = tensor::fast::scaled_dot_product_attention(
      heads(qProj(x)), heads(kProj(x)), heads(vProj(x)), scaling,
      mask ? tensor::fast::AttentionMask(*mask) : tensor::fast::AttentionMask());
  return outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, embedDim}));
}

Qwen3ASRAudioEncoderLayer::Qwen3ASRAudioEncoderLayer(const Qwen3AudioEncoderConfig& c)
    : embedDim(static_cast<int>(c.dModel)),
      selfAttn(c),
      selfAttnLayerNorm(embedDim, 1e-5f),
      fc1(embedDim, static_cast<int>(c.encoderFfnDim), nn::Linear::Bias::Yes),
      fc2(static_cast<int>(c.encoderFfnDim), embedDim, nn::Linear::Bias::Yes),
      finalLayerNorm(embedDim, 1e-5f) {
  register_module("self_attn", selfAttn);
  register_module("self_attn_layer_norm", selfAttnLayerNorm);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
  register_module("final_layer_norm", finalLayerNorm);
}

Array Qwen3ASRAudioEncoderLayer::operator()(const Array& x, const std::optional<Array>& mask) {
  const Array h = x + (*selfAttn)((*selfAttnLayerNorm)(x), mask);
  return h + fc2(nn::gelu(fc1((*finalLayerNorm)(h))));
}

Qwen3ASRAudioEncoder::Qwen3ASRAudioEncoder(const Qwen3AudioEncoderConfig& c)
    : config(c),
      nWindow(static_cast<int>(c.nWindow)),
      nWindowInfer(static_cast<int>(c.nWindowInfer)),
      conv2d1(1, static_cast<int>(c.downsampleHiddenSize), pair(3), pair(2), pair(1)),
      conv2d2(static_cast<int>(c.downsampleHiddenSize), static_cast<int>(c.downsampleHiddenSize),
              pair(3), pair(2), pair(1)),
      conv2d3(static_cast<int>(c.downsampleHiddenSize), static_cast<int>(c.downsampleHiddenSize),
              pair(3), pair(2), pair(1)),
      convOut(static_cast<int>(c.downsampleHiddenSize * c.downsampledMelBins()),
              static_cast<int>(c.dModel), nn::Linear::Bias::No),
      lnPost(static_cast<int>(c.dModel), 1e-5f),
      proj1(static_cast<int>(c.dModel), static_cast<int>(c.dModel), nn::Linear::Bias::Yes),
      proj2(static_cast<int>(c.dModel), static_cast<int>(c.outputDim), nn::Linear::Bias::Yes),
      positionalEmbedding(static_cast<int>(c.maxSourcePositions),
                          (checkedHeadDim(c), static_cast<int>(c.dModel))) {
  for (int64_t i = 0; i < c.encoderLayers; ++i) layers.emplace_back(c);
  register_module("conv2d1", conv2d1);
  register_module("conv2d2", conv2d2);
  register_module("conv2d3", conv2d3);
  register_module("conv_out", convOut);
  register_module("layers", layers);
  register_module("ln_post", lnPost);
  register_module("proj1", proj1);
  register_module("proj2", proj2);
}

int64_t Qwen3ASRAudioEncoder::featureOutputLength(int64_t frames) const {
  if (frames <= 0) return 0;
  const int64_t chunk = 2 * static_cast<int64_t>(nWindow);
  return rowsOf(static_cast<int>(frames % chunk)) +
         (frames / chunk) * rowsOf(static_cast<int>(chunk));
}

Array Qwen3ASRAudioEncoder::featureOutputLengths(const Array& frames) const {
  // Per element on the host: the counts are a handful of integers.
  const auto counts = tensor::astype(tensor::flatten(frames), Dtype::Int64).to_vector<int64_t>();
  std::vector<int32_t> out;
  out.reserve(counts.size());
  for (int64_t n : counts) out.push_back(static_cast<int32_t>(featureOutputLength(n)));
  return Array(out, frames.shape());
}

void Qwen3ASRAudioEncoder::cut(const Array& sample, std::vector<Array>& chunks,
                               std::vector<int>& rows) const {
  const int M = sample.shape(0), s = sample.shape(1), chunk = 2 * nWindow;
  for (int start = 0; start < s; start += chunk) {
    const int length = std::min(chunk, s - start);
    Array piece = tensor::slice(sample, {0, start}, {M, start + length});
    if (length < chunk) piece = tensor::pad(piece, {{0, 0}, {0, chunk - length}});
    chunks.push_back(piece);
    rows.push_back(rowsOf(length));
  }
}

Array Qwen3ASRAudioEncoder::convolve(const std::vector<Array>& chunks) {
  Array x = tensor::expand_dims(tensor::stack(chunks, 0), 3);
  x = nn::gelu(conv2d1(x));
  x = nn::gelu(conv2d2(x));
  x = nn::gelu(conv2d3(x));
  const int n = x.shape(0), f = x.shape(1), t = x.shape(2), d = x.shape(3);
  x = tensor::reshape(tensor::transpose(x, {0, 2, 3, 1}), {n, t, d * f});
  x = convOut(x);
  const Array& table = positionalEmbedding.positionalEmbedding;
  x = x + tensor::astype(tensor::slice(table, {0, 0}, {t, table.shape(1)}), x.dtype());
  tensor::eval(x);
  return x;
}

Array Qwen3ASRAudioEncoder::frontEnd(const std::vector<Array>& chunks,
                                     const std::vector<int>& rows) {
  std::vector<Array> kept;
  for (std::size_t b = 0; b < chunks.size(); b += kMaxChunksPerBatch) {
    const std::size_t e = std::min(chunks.size(), b + kMaxChunksPerBatch);
    const Array x = convolve(std::vector<Array>(chunks.begin() + b, chunks.begin() + e));
    const int width = x.shape(2);
    for (std::size_t i = b; i < e; ++i) {
      const int k = static_cast<int>(i - b);
      kept.push_back(
          tensor::reshape(tensor::slice(x, {k, 0, 0}, {k + 1, rows[i], width}), {rows[i], width}));
    }
  }
  return tensor::concatenate(kept, 0);
}

Array Qwen3ASRAudioEncoder::tail(const Array& h) {
  return proj2(nn::gelu(proj1((*lnPost)(h))));
}

Array Qwen3ASRAudioEncoder::operator()(const Array& features,
                                       const std::optional<Array>& featureAttentionMask) {
  const int B = features.shape(0), M = features.shape(1), T = features.shape(2);
  std::vector<int64_t> lengths(B, T);
  if (featureAttentionMask)
    lengths = tensor::astype(tensor::sum(tensor::astype(*featureAttentionMask, Dtype::Int64), 1),
                             Dtype::Int64)
                  .to_vector<int64_t>();
  std::vector<Array> chunks;
  std::vector<int> rows;
  std::vector<int> counts;
  for (int b = 0; b < B; ++b) {
    const int s = static_cast<int>(std::clamp<int64_t>(lengths[b], 0, T));
    const std::size_t before = chunks.size();
    if (s > 0) {
      const Array sample =
          tensor::reshape(tensor::slice(features, {b, 0, 0}, {b + 1, M, s}), {M, s});
      cut(sample, chunks, rows);
    }
    counts.push_back(static_cast<int>(chunks.size() - before));
  }
  if (chunks.empty())
    return tensor::zeros({0, static_cast<int>(config.outputDim)}, features.dtype());
  const Array h = frontEnd(chunks, rows);

  // Windows of `ratio` consecutive chunks, never across samples.
  const int ratio = std::max(nWindowInfer / (2 * nWindow), 1);
  std::vector<int> windows;
  std::size_t c = 0;
  for (int count : counts) {
    for (int g = 0; g < count; g += ratio) {
      int length = 0;
      for (int k = g; k < std::min(count, g + ratio); ++k) length += rows[c + k];
      if (length > 0) windows.push_back(length);
    }
    c += count;
  }

  const int N = h.shape(0), width = h.shape(1);
  std::vector<Array> pieces;
  int start = 0;
  for (int length : windows) {
    const int end = std::min(N, start + length);
    if (end <= start) break;
    pieces.push_back(tensor::slice(h, {start, 0}, {end, width}));
    start = end;
  }
  if (start < N) pieces.push_back(tensor::slice(h, {start, 0}, {N, width}));

  // Equal-length windows run as one batch; attention never crosses a window.
  std::map<int, std::vector<int>> byLength;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    byLength[pieces[i].shape(0)].push_back(static_cast<int>(i));
  std::vector<Array> outputs(pieces.size());
  for (const auto& [length, members] : byLength) {
    for (std::size_t b = 0; b < members.size(); b += kMaxWindowsPerBatch) {
      const std::size_t e = std::min(members.size(), b + kMaxWindowsPerBatch);
      std::vector<Array> batch;
      for (std::size_t i = b; i < e; ++i) batch.push_back(pieces[members[i]]);
      Array x = tensor::stack(batch, 0);
      for (std::size_t l = 0; l < layers.size(); ++l) x = layers[l](x);
      tensor::eval(x);
      for (std::size_t i = b; i < e; ++i) {
        const int k = static_cast<int>(i - b);
        outputs[members[i]] =
            tensor::reshape(tensor::slice(x, {k, 0, 0}, {k + 1, length, width}), {length, width});
      }
    }
  }
  return tail(tensor::concatenate(outputs, 0));
}

Array Qwen3ASRAudioEncoder::encodeSingleWindow(const Array& features) {
  const Array sample = tensor::transpose(features, {1, 0});
  std::vector<Array> chunks;
  std::vector<int> rows;
  cut(sample, chunks, rows);
  if (chunks.empty())
    return tensor::zeros({0, static_cast<int>(config.outputDim)}, features.dtype());
  Array x = tensor::expand_dims(frontEnd(chunks, rows), 0);
  for (std::size_t l = 0; l < layers.size(); ++l) x = layers[l](x);
  tensor::eval(x);
  return tail(tensor::squeeze(x, 0));
}

}  // namespace corvane
