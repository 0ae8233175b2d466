#include "CorvaneCodecs/S3Gen/S3Gen.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Fast.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument("[S3Gen] " + message);
}

Array padFront(const Array& x, int frames) {
  return tensor::pad(x, {{0, 0}, {0, 0}, {frames, 0}}, Array(0.0f));
}

/// x[:, :, start:stop].
Array frames(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), stop});
}

Array batchRows(const Array& x, int start, int stop) {
  tensor::Shape lo(static_cast<size_t>(x.ndim()), 0), hi = x.shape();
  lo[0] = start;
  hi[0] = stop;
  return tensor::slice(x, lo, hi);
}

}  // namespace

Array sinusoidalTimestepEmbedding(const Array& t0, int dim, float scale) {
  if (dim < 4) refuse("The time embedding needs a width of at least 4, got " + std::to_string(dim) + ".");
  const Array t = t0.ndim() == 0 ? tensor::reshape(t0, {1}) : t0;
  const int half = dim / 2;
  const Array f = tensor::exp(tensor::arange(0.0, half, 1.0, tensor::Dtype::Float32) *
                              Array(-9.2103405f / static_cast<float>(half - 1)));
  const Array e = Array(scale) * tensor::expand_dims(tensor::astype(t, tensor::Dtype::Float32), 1) *
                  tensor::expand_dims(f, 0);
  return tensor::concatenate({tensor::sin(e), tensor::cos(e)}, -1);
}

S3GenConv1dPT::S3GenConv1dPT(int in, int out, int kernel, int stride, int padding)
    : conv(in, out, kernel, stride, padding) {
  register_module("conv", conv);
}

Array S3GenConv1dPT::operator()(const Array& x) {
  return tensor::swapaxes(conv(tensor::swapaxes(x, 1, 2)), 1, 2);
}

S3GenConvTranspose1dPT::S3GenConvTranspose1dPT(int in, int out, int kernel, int stride, int padding)
    : conv(in, out, kernel, stride, padding) {
  register_module("conv", conv);
}

Array S3GenConvTranspose1dPT::operator()(const Array& x) {
  return tensor::swapaxes(conv(tensor::swapaxes(x, 1, 2)), 1, 2);
}

S3GenCausalConv1d::S3GenCausalConv1d(int in, int out) : conv(in, out, 3) {
  register_module("conv", conv);
}

Array S3GenCausalConv1d::operator()(const Array& x) { return conv(padFront(x, causalPadding)); }

S3GenCausalBlock1D::S3GenCausalBlock1D(int dim, int dimOut_) : dimOut(dimOut_) {
  block.push_back(nn::make<S3GenCausalConv1d>(dim, dimOut_));
  block.push_back(nn::make<nn::LayerNorm>(dimOut_, 1e-5f));
  register_module("block", block);
}

Array S3GenCausalBlock1D::operator()(const Array& x, const Array& mask) {
  Array y = block[0](x * mask);
  y = tensor::swapaxes(block[1](tensor::swapaxes(y, 1, 2)), 1, 2);
  return nn::mish(y) * mask;
}

S3GenResnetBlock1D::S3GenResnetBlock1D(int dim, int dimOut, int timeEmbDim)
    : block1(dim, dimOut), block2(dimOut, dimOut), res_conv(dim, dimOut, 1) {
  mlp.push_back(nn::make<nn::Linear>(timeEmbDim, dimOut));
  register_module("block1", block1);
  register_module("block2", block2);
  register_module("mlp", mlp);
  register_module("res_conv", res_conv);
}

Array S3GenResnetBlock1D::operator()(const Array& x, const Array& mask, const Array& t) {
  Array y = block1(x, mask);
  y = y + tensor::expand_dims(mlp[0](nn::mish(t)), -1);
  y = block2(y, mask);
  return y + res_conv(x * mask);
}

S3GenDownsample1D::S3GenDownsample1D(int dim) : conv(dim, dim, 3, 2, 1) {
  register_module("conv", conv);
}

S3GenDecoderUpsample1D::S3GenDecoderUpsample1D(int dim) : conv(dim, dim, 4, 2, 1) {
  register_module("conv", conv);
}

S3GenSelfAttention::S3GenSelfAttention(int queryDim, int heads, int headDim_)
    : numHeads(heads),
      headDim(headDim_),
      scale(1.0f / std::sqrt(static_cast<float>(headDim_))),
      to_q(queryDim, heads * headDim_, nn::Linear::Bias::No),
      to_k(queryDim, heads * headDim_, nn::Linear::Bias::No),
      to_v(queryDim, heads * headDim_, nn::Linear::Bias::No) {
  to_out.push_back(nn::make<nn::Linear>(heads * headDim_, queryDim));
  register_module("to_q", to_q);
  register_module("to_k", to_k);
  register_module("to_v", to_v);
  register_module("to_out", to_out);
}

Array S3GenSelfAttention::operator()(const Array& x, const std::optional<Array>& mask) {
  const int b = x.shape(0), t = x.shape(1);
  auto heads = [&](nn::Linear& proj) {
    return tensor::transpose(tensor::reshape(proj(x), {b, t, numHeads, headDim}), {0, 2, 1, 3});
  };
  tensor::fast::AttentionMask bias;
  if (mask) {
    bias = tensor::fast::AttentionMask(tensor::where(
        tensor::expand_dims(*mask, {1, 2}) > Array(0.0f), Array(0.0f), Array(-1e9f)));
  }
  Array out = tensor::fast::scaled_dot_product_attention(heads(*to_q), heads(*to_k), heads(*to_v),
                                                         scale, bias);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, t, numHeads * headDim});
  return to_out[0](out);
}

S3GenGELU::S3GenGELU(int dim, int inner) : proj(dim, inner) { register_module("proj", proj); }

Array S3GenGELU::operator()(const Array& x) { return nn::gelu(proj(x)); }

S3GenFeedForward::S3GenFeedForward(int dim, int mult) : gelu_gate(dim, dim * mult), out_proj(dim * mult, dim) {
  register_module("gelu_gate", gelu_gate);
  register_module("out_proj", out_proj);
}

Array S3GenFeedForward::operator()(const Array& x) { return out_proj(gelu_gate(x)); }

S3GenTransformerBlock::S3GenTransformerBlock(int dim, int heads, int headDim)
    : norm1(dim, 1e-5f), attn1(dim, heads, headDim), norm3(dim, 1e-5f), ff(dim, 4) {
  register_module("norm1", norm1);
  register_module("attn1", attn1);
  register_module("norm3", norm3);
  register_module("ff", ff);
}

Array S3GenTransformerBlock::operator()(const Array& x0, const Array& mask) {
  Array x = x0 + attn1(norm1(x0), mask);
  return x + ff(norm3(x));
}

S3GenTimestepEmbedding::S3GenTimestepEmbedding(int inChannels, int timeEmbedDim)
    : linear_1(inChannels, timeEmbedDim), linear_2(timeEmbedDim, timeEmbedDim) {
  register_module("linear_1", linear_1);
  register_module("linear_2", linear_2);
}

Array S3GenTimestepEmbedding::operator()(const Array& x) { return linear_2(nn::silu(linear_1(x))); }

namespace {

/// Runs the transformer blocks channels-last with the frame mask [B, T]; returns channels-first.
Array transformerStage(nn::List<S3GenTransformerBlock>& blocks, const Array& x, const Array& mask) {
  Array y = tensor::swapaxes(x, 1, 2);
  const Array frameMask = tensor::squeeze(mask, 1);
  for (auto& block : blocks) y = (*block)(y, frameMask);
  return tensor::swapaxes(y, 1, 2);
}

}  // namespace

S3GenDownBlock::S3GenDownBlock(int in, int out, int timeDim, int nBlocks, int heads, int headDim,
                               bool isLast_)
    : resnet(in, out, timeDim), isLast(isLast_) {
  for (int i = 0; i < nBlocks; ++i) transformer_blocks.emplace_back(out, heads, headDim);
  if (isLast) {
    downsample = nn::make<S3GenCausalConv1d>(out, out);
  } else {
    downsample = nn::make<S3GenDownsample1D>(out);
  }
  register_module("resnet", resnet);
  register_module("transformer_blocks", transformer_blocks);
  register_module("downsample", downsample);
}

std::pair<Array, Array> S3GenDownBlock::operator()(const Array& x, const Array& mask, const Array& t) {
  const Array skip = transformerStage(transformer_blocks, resnet(x, mask, t), mask);
  return {downsample(skip * mask), skip};
}

S3GenMidBlock::S3GenMidBlock(int width, int timeDim, int nBlocks, int heads, int headDim)
    : resnet(width, width, timeDim) {
  for (int i = 0; i < nBlocks; ++i) transformer_blocks.emplace_back(width, heads, headDim);
  register_module("resnet", resnet);
  register_module("transformer_blocks", transformer_blocks);
}

Array S3GenMidBlock::operator()(const Array& x, const Array& mask, const Array& t) {
  return transformerStage(transformer_blocks, resnet(x, mask, t), mask);
}

S3GenUpBlock::S3GenUpBlock(int in, int out, int timeDim, int nBlocks, int heads, int headDim,
                           bool isLast_)
    : resnet(in, out, timeDim), isLast(isLast_) {
  for (int i = 0; i < nBlocks; ++i) transformer_blocks.emplace_back(out, heads, headDim);
  if (isLast) {
    upsample = nn::make<S3GenCausalConv1d>(out, out);
  } else {
    upsample = nn::make<S3GenDecoderUpsample1D>(out);
  }
  register_module("resnet", resnet);
  register_module("transformer_blocks", transformer_blocks);
  register_module("upsample", upsample);
}

Array S3GenUpBlock::operator()(const Array& x, const Array& skip, const Array& mask, const Array& t) {
  const Array joined = tensor::concatenate({frames(x, 0, skip.shape(2)), skip}, 1);
  const Array y = transformerStage(transformer_blocks, resnet(joined, mask, t), mask);
  return upsample(y * mask);
}

S3GenConditionalDecoder::S3GenConditionalDecoder(int inChannels_, int outChannels_,
                                                 const std::vector<int>& channels, int nBlocks,
                                                 int numMidBlocks, int numHeads,
                                                 int attentionHeadDim, bool meanflow_)
    : inChannels(inChannels_), outChannels(outChannels_), meanflow(meanflow_) {
  if (inChannels_ < 4) {
    refuse("The estimator's input width must be at least 4, got " + std::to_string(inChannels_) + ".");
  }
  if (channels.empty()) refuse("The estimator needs at least one channel width.");
  auto small = [](int v) { return v >= 1 && v <= 65536; };
  for (int c : channels) {
    if (!small(c)) refuse("Channel widths must be 1 to 65536, got " + std::to_string(c) + ".");
  }
  if (!small(outChannels_) || !small(inChannels_) || nBlocks < 0 || numMidBlocks < 0 ||
      !small(numHeads) || !small(attentionHeadDim)) {
    refuse("The estimator's sizes must be positive and at most 65536.");
  }
  const int timeDim = 4 * channels[0];
  time_mlp = nn::make<S3GenTimestepEmbedding>(inChannels_, timeDim);
  time_embed_mixer = nn::make<nn::Linear>(2 * timeDim, timeDim, nn::Linear::Bias::No);
  const int n = static_cast<int>(channels.size());
  int out = inChannels_;
  for (int i = 0; i < n; ++i) {
    const int in = out;
    out = channels[static_cast<size_t>(i)];
    down_blocks.emplace_back(in, out, timeDim, nBlocks, numHeads, attentionHeadDim, i == n - 1);
  }
  for (int i = 0; i < numMidBlocks; ++i) {
    mid_blocks.emplace_back(channels.back(), timeDim, nBlocks, numHeads, attentionHeadDim);
  }
  std::vector<int> u(channels.rbegin(), channels.rend());
  u.push_back(channels[0]);
  for (int i = 0; i < n; ++i) {
    up_blocks.emplace_back(2 * u[static_cast<size_t>(i)], u[static_cast<size_t>(i) + 1], timeDim,
                           nBlocks, numHeads, attentionHeadDim, i == n - 1);
  }
  final_block = nn::make<S3GenCausalBlock1D>(channels[0], channels[0]);
  final_proj = nn::make<S3GenConv1dPT>(channels[0], outChannels_, 1);
  register_module("time_mlp", time_mlp);
  register_module("time_embed_mixer", time_embed_mixer);
  register_module("down_blocks", down_blocks);
  register_module("mid_blocks", mid_blocks);
  register_module("up_blocks", up_blocks);
  register_module("final_block", final_block);
  register_module("final_proj", final_proj);
}

Array S3GenConditionalDecoder::timeEmbedding(const Array& t, const std::optional<Array>& r) {
  const int dim = static_cast<int>(inChannels);
  Array emb = time_mlp(sinusoidalTimestepEmbedding(t, dim, 1000.0f));
  if (meanflow && r) {
    const Array rEmb = time_mlp(sinusoidalTimestepEmbedding(*r, dim, 1000.0f));
    emb = time_embed_mixer(tensor::concatenate({emb, rEmb}, -1));
  }
  return emb;
}

Array S3GenConditionalDecoder::operator()(const Array& x, const Array& mask, const Array& mu,
                                          const Array& t, const std::optional<Array>& spks,
                                          const std::optional<Array>& cond,
                                          const std::optional<Array>& r) {
  const Array tEmb = timeEmbedding(t, r);
  std::vector<Array> parts{x, mu};
  if (spks) {
    parts.push_back(tensor::broadcast_to(tensor::expand_dims(*spks, -1),
                                         {spks->shape(0), spks->shape(1), x.shape(2)}));
  }
  if (cond) parts.push_back(*cond);
  Array h = tensor::concatenate(parts, 1);
  if (h.shape(1) != inChannels) {
    refuse("The estimator takes " + std::to_string(inChannels) + " input channels, got " +
           std::to_string(h.shape(1)) + ".");
  }
  std::vector<Array> masks{mask}, skips;
  for (auto& block : down_blocks) {
    const Array m = masks.back();
    auto [out, skip] = (*block)(h, m, tEmb);
    h = out;
    skips.push_back(skip);
    masks.push_back(tensor::slice(m, {0, 0, 0}, m.shape(), {1, 1, 2}));
  }
  masks.pop_back();
  const Array mMid = masks.back();
  for (auto& block : mid_blocks) h = (*block)(h, mMid, tEmb);
  for (auto& block : up_blocks) {
    const Array m = masks.back();
    masks.pop_back();
    const Array skip = skips.back();
    skips.pop_back();
    h = (*block)(h, skip, m, tEmb);
  }
  h = final_block(h, mask);
  return final_proj(h * mask) * mask;
}

CausalConditionalCFM::CausalConditionalCFM(std::shared_ptr<S3GenConditionalDecoder> estimator_,
                                           bool meanflow_, int nFeats_)
    : meanflow(meanflow_), nFeats(nFeats_) {
  estimator = std::move(estimator_);
  register_module("estimator", estimator);
  if (!meanflow) {
    tensor::random::seed(0);
    randNoise = tensor::random::normal({1, 80, kNoiseFrames});
    tensor::eval(*randNoise);
  }
}

Array CausalConditionalCFM::operator()(const Array& mu, const Array& mask, int n,
                                       const std::optional<Array>& spks,
                                       const std::optional<Array>& cond,
                                       const std::optional<Array>& noisedMels) {
  if (n < (meanflow ? 0 : 1)) {
    refuse(std::string("The number of flow steps must be at least ") + (meanflow ? "0" : "1") +
           ", got " + std::to_string(n) + ".");
  }
  const int T = mu.shape(2);
  Array tSpan = tensor::linspace(0.0, 1.0, n + 1);
  if (meanflow) {
    Array z = tensor::random::normal(mu.shape());
    if (noisedMels && T - noisedMels->shape(2) > 0) {
      z = tensor::concatenate({frames(z, 0, T - noisedMels->shape(2)), *noisedMels}, 2);
    }
    for (int i = 0; i < n; ++i) {
      const Array t = tensor::slice(tSpan, {i}, {i + 1});
      const Array r = tensor::slice(tSpan, {i + 1}, {i + 2});
      const Array v = (*estimator)(z, mask, mu, t, spks, cond, r);
      z = z + (r - t) * v;
    }
    return z;
  }
  if (T > kNoiseFrames) {
    refuse("The noise table covers " + std::to_string(kNoiseFrames) + " mel frames, got " +
           std::to_string(T) + ".");
  }
  if (mu.shape(0) != 1) refuse("Guided sampling takes a batch of 1, got " + std::to_string(mu.shape(0)) + ".");
  if (tScheduler == "cosine") tSpan = Array(1.0f) - tensor::cos(tSpan * Array(1.5707963f));
  return solveEuler(frames(*randNoise, 0, T), tSpan, mu, mask, spks, cond);
}

Array CausalConditionalCFM::solveEuler(Array x, const Array& tSpan, const Array& mu,
                                       const Array& mask, const std::optional<Array>& spks,
                                       const std::optional<Array>& cond) {
  const int steps = tSpan.shape(0) - 1;
  if (tSpan.ndim() != 1 || steps < 1) refuse("The time grid needs at least two times.");
  const int B = x.shape(0), T = x.shape(2), F = static_cast<int>(nFeats);
  Array spksIn = tensor::zeros({2, F});
  Array condIn = tensor::zeros({2, F, T});
  Array t = tensor::slice(tSpan, {0}, {1});
  Array dt = tensor::slice(tSpan, {1}, {2}) - t;
  if (kestro::currentTaskIsCancelled()) return x;
  const Array maskIn = tensor::concatenate({mask, mask}, 0);
  const Array muIn = tensor::concatenate({mu, tensor::zeros_like(mu)}, 0);
  if (spks) spksIn = tensor::concatenate({*spks, tensor::zeros_like(*spks)}, 0);
  if (cond) condIn = tensor::concatenate({*cond, tensor::zeros_like(*cond)}, 0);
  for (int step = 1; step <= steps; ++step) {
    const Array v = (*estimator)(tensor::concatenate({x, x}, 0), maskIn, muIn,
                                 tensor::concatenate({t, t}, 0), spksIn, condIn);
    const Array guided = Array(1.0f + cfgRate) * batchRows(v, 0, B) - Array(cfgRate) * batchRows(v, B, 2 * B);
    x = x + dt * guided;
    t = t + dt;
    if (step < steps) dt = tensor::slice(tSpan, {step + 1}, {step + 2}) - t;
    if (kestro::currentTaskIsCancelled()) break;
  }
  return x;
}

CausalMaskedDiffWithXvec::CausalMaskedDiffWithXvec(int inputSize, int outputSize_, int spkEmbedDim,
                                                   int vocabSize_, int decoderInChannels,
                                                   const std::optional<Settings>&,
                                                   const std::optional<Settings>&, bool meanflow_)
    : outputSize(outputSize_), vocabSize(vocabSize_), meanflow(meanflow_) {
  auto small = [](int v) { return v >= 1 && v <= 1 << 20; };
  if (!small(inputSize) || !small(outputSize_) || !small(spkEmbedDim) || !small(vocabSize_) ||
      !small(decoderInChannels)) {
    refuse("The model's sizes must be 1 to 1048576.");
  }
  input_embedding = nn::make<nn::Embedding>(vocabSize_, inputSize);
  spk_embed_affine_layer = nn::make<nn::Linear>(spkEmbedDim, outputSize_);
  encoder = upsampleConformerEncoder(inputSize);
  encoder_proj = nn::make<nn::Linear>(inputSize, outputSize_);
  decoder = nn::make<CausalConditionalCFM>(
      nn::make<S3GenConditionalDecoder>(decoderInChannels, outputSize_, std::vector<int>{256}, 4, 12, 8, 64,
                                        meanflow_),
      meanflow_, outputSize_);
  mel2wav = nn::make<HiFTGenerator>();
  speaker_encoder = nn::make<CAMPPlus>(80, 192, 32, 4, 128, 32, "batchnorm-relu", false);
  register_module("input_embedding", input_embedding);
  register_module("spk_embed_affine_layer", spk_embed_affine_layer);
  register_module("encoder", encoder);
  register_module("encoder_proj", encoder_proj);
  register_module("decoder", decoder);
  register_module("mel2wav", mel2wav);
  register_module("speaker_encoder", speaker_encoder);
}

Array CausalMaskedDiffWithXvec::inference(const Array& token, const Array& tokenLen, const Array& promptToken,
                                          const Array& promptTokenLen, const Array& promptFeat,
                                          const Array& embedding, int nTimesteps, bool) {
  if (token.ndim() != 2 || promptToken.ndim() != 2 || token.shape(0) != 1 || promptToken.shape(0) != 1 ||
      embedding.ndim() != 2 || embedding.shape(0) != 1 || promptFeat.ndim() != 3 || promptFeat.shape(0) != 1) {
    refuse("inference takes a batch of 1.");
  }
  const int64_t total = static_cast<int64_t>(token.shape(1)) + promptToken.shape(1);
  if (total < 1 || total > UpsampleConformerEncoder::kMaxInputFrames) {
    refuse("inference takes 1 to " + std::to_string(UpsampleConformerEncoder::kMaxInputFrames) +
           " prompt and new tokens, got " + std::to_string(total) + ".");
  }
  if (nTimesteps < (meanflow ? 0 : 1)) {
    refuse(std::string("The number of flow steps must be at least ") + (meanflow ? "0" : "1") + ", got " +
           std::to_string(nTimesteps) + ".");
  }
  if (promptFeat.shape(1) > 0 && promptFeat.shape(2) != outputSize) {
    refuse("The prompt mel must have " + std::to_string(outputSize) + " bands.");
  }
  const Array norm = tensor::sqrt(tensor::sum(tensor::square(embedding), 1, true)) + Array(1e-8f);
  const Array spks = spk_embed_affine_layer(embedding / norm);
  const Array tokens = tensor::concatenate({promptToken, token}, 1);
  const Array lengths = tensor::astype(promptTokenLen, tensor::Dtype::Int32) + tensor::astype(tokenLen, tensor::Dtype::Int32);
  const int T = tokens.shape(1);
  const Array mask = tensor::expand_dims(
      tensor::astype(tensor::expand_dims(tensor::arange(0, T), 0) < tensor::expand_dims(lengths, 1),
                     tensor::Dtype::Float32),
      -1);
  const Array ids = tensor::clip(tensor::astype(tokens, tensor::Dtype::Int32), Array(0), Array(static_cast<int>(vocabSize - 1)));
  const Array x = input_embedding(ids) * mask;
  Array h = encoder_proj(encoder(x, lengths).first);
  const int T2 = h.shape(1), F = static_cast<int>(outputSize), Tm = promptFeat.shape(1);
  Array cond = tensor::zeros({1, T2, F});
  if (Tm > 0) {
    cond = tensor::slice(promptFeat, {0, 0, 0}, {1, std::min(T2, Tm), F});
    if (Tm < T2) cond = tensor::concatenate({cond, tensor::zeros({1, T2 - Tm, F})}, 1);
  }
  cond = tensor::swapaxes(cond, 1, 2);
  const Array mu = tensor::swapaxes(h, 1, 2);
  std::optional<Array> noised;
  if (meanflow) noised = tensor::random::normal({1, F, 2 * token.shape(1)});
  const Array mel = decoder(mu, tensor::ones({1, 1, T2}), nTimesteps, spks, cond, noised);
  if (Tm > 0 && Tm < T2) return frames(mel, Tm, T2);
  return mel;
}

std::pair<Array, Array> CausalMaskedDiffWithXvec::vocoder(const Array& mel) { return mel2wav(mel); }

Array s3genMelSpectrogram(const Array& y0, int nFft, int numMels, int samplingRate, int hopSize, int winSize,
                          int fmin, int fmax) {
  if (winSize != nFft) {
    refuse("The window size must equal nFft (" + std::to_string(nFft) + "), got " + std::to_string(winSize) + ".");
  }
  if (nFft < 2 || hopSize < 1 || numMels < 1 || hopSize > nFft) refuse("Invalid spectrogram sizes.");
  const Array y = y0.ndim() == 1 ? tensor::expand_dims(y0, 0) : y0;
  const int B = y.shape(0), N = y.shape(1);
  const int p = (nFft - hopSize) / 2;
  // A short signal is mirrored with the samples it has; the centred transform then needs more
  // samples than half its size, which fixes the shortest audio it can frame.
  const int mirrored = N + 2 * std::max(0, std::min(p, N - 1));
  if (N < 1 || mirrored < nFft / 2 + 1) {
    int minimum = 1;
    while (minimum + 2 * std::min(p, minimum - 1) < nFft / 2 + 1) ++minimum;
    refuse("The audio needs at least " + std::to_string(minimum) + " samples, got " + std::to_string(N) + ".");
  }
  Array padded = y;
  if (p > 0) {
    const Array left = hift::flip(tensor::slice(y, {0, 1}, {B, std::min(N, p + 1)}), 1);
    const Array right = hift::flip(tensor::slice(y, {0, p < N ? N - p - 1 : 0}, {B, N - 1}), 1);
    padded = tensor::concatenate({left, y, right}, 1);
  }
  const Array window = hanningWindow(winSize, false);
  std::vector<Array> rows;
  for (int b = 0; b < B; ++b) {
    const Array row = tensor::reshape(tensor::slice(padded, {b, 0}, {b + 1, padded.shape(1)}), {padded.shape(1)});
    rows.push_back(tensor::abs(stft(row, window, nFft, hopSize, PadMode::reflect)));
  }
  const Array magnitude = tensor::stack(rows, 0);
  const Array filters = melFilters(samplingRate, nFft, numMels, static_cast<float>(fmin), static_cast<float>(fmax),
                                   std::string("slaney"), MelScale::slaney);
  const Array mel = tensor::swapaxes(tensor::matmul(magnitude, filters), 1, 2);
  return tensor::log(tensor::maximum(mel, Array(1e-5f)));
}

}  // namespace corvane
