#include "CorvaneTTS/TADA/TADACodec.h"

#include <cmath>

#include "CorvaneTTS/Spark/SparkWav2Vec2.h"
#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

int tadaHalfUp(int s) { return (s + 1) / 2; }

const std::vector<int> kTADAEncoderStrides = {6, 5, 4, 4};
const std::vector<int> kTADADecoderStrides = {4, 4, 5, 6};

}  // namespace

TADASnake::TADASnake(int channels) : alpha(tensor::ones({1, 1, channels})) {
  register_parameter("alpha", alpha);
}

Array TADASnake::operator()(const Array& x) {
  const Array s = tensor::sin(alpha * x);
  return x + s * s / alpha;
}

TADAResidual::TADAResidual(int c, int d)
    : snake1(c), snake2(c), conv1(c, c, 7, 1, 3 * d, d), conv2(c, c, 1) {
  register_module("snake1", snake1);
  register_module("conv1", conv1);
  register_module("snake2", snake2);
  register_module("conv2", conv2);
}

Array TADAResidual::operator()(const Array& x) {
  return x + (*conv2)((*snake2)((*conv1)((*snake1)(x))));
}

TADAEncoderBlock::TADAEncoderBlock(int c, int s)
    : res1(c, 1), res2(c, 3), res3(c, 9), snake(c), conv(c, 2 * c, 2 * s, s, tadaHalfUp(s)) {
  register_module("res1", res1);
  register_module("res2", res2);
  register_module("res3", res3);
  register_module("snake", snake);
  register_module("conv", conv);
}

Array TADAEncoderBlock::operator()(const Array& x) {
  return (*conv)((*snake)((*res3)((*res2)((*res1)(x)))));
}

TADADecoderBlock::TADADecoderBlock(int c, int s)
    : snake(c),
      conv(c, c / 2, 2 * s, s, tadaHalfUp(s)),
      res1(c / 2, 1),
      res2(c / 2, 3),
      res3(c / 2, 9) {
  register_module("snake", snake);
  register_module("conv_transpose", conv);
  register_module("res1", res1);
  register_module("res2", res2);
  register_module("res3", res3);
}

Array TADADecoderBlock::operator()(const Array& x) {
  return (*res3)((*res2)((*res1)((*conv)((*snake)(x)))));
}

TADAWaveEncoder::TADAWaveEncoder(int width, int m, const std::vector<int>& strides)
    : initial(1, m, 7, 1, 3),
      final(m << strides.size(), width, 3, 1, 1),
      snake(m << strides.size()) {
  for (std::size_t i = 0; i < strides.size(); ++i) {
    blocks.push_back(nn::make<TADAEncoderBlock>(m << i, strides[i]));
  }
  register_module("initial_conv", initial);
  register_module("blocks", blocks);
  register_module("final_snake", snake);
  register_module("final_conv", final);
}

Array TADAWaveEncoder::operator()(const Array& x) {
  Array h = (*initial)(x);
  for (const auto& block : blocks) h = (*block)(h);
  return (*final)((*snake)(h));
}

TADAWaveDecoder::TADAWaveDecoder(int width, int m, const std::vector<int>& strides)
    : initial(width, m << strides.size(), 7, 1, 3), final(m, 1, 7, 1, 3), snake(m) {
  for (std::size_t i = 0; i < strides.size(); ++i) {
    blocks.push_back(nn::make<TADADecoderBlock>((m << strides.size()) >> i, strides[i]));
  }
  register_module("initial_conv", initial);
  register_module("blocks", blocks);
  register_module("final_snake", snake);
  register_module("final_conv", final);
}

Array TADAWaveDecoder::operator()(const Array& x) {
  Array h = (*initial)(x);
  for (const auto& block : blocks) h = (*block)(h);
  return tensor::tanh((*final)((*snake)(h)));
}

TADALocalAttention::TADALocalAttention(int width, int h)
    : qkv(width, 3 * width), out(width, width), norm(width), heads(h), headDim(width / h) {
  register_module("qkv", qkv);
  register_module("out_proj", out);
  register_module("layer_norm", norm);
}

Array TADALocalAttention::operator()(const Array& x, const Array& blocked) {
  const int B = x.shape(0), T = x.shape(1);
  const Array parts = tensor::transpose(tensor::reshape((*qkv)(x), {B, T, 3, heads, headDim}),
                                        {2, 0, 3, 1, 4});
  const std::vector<Array> qkvs = tensor::split(parts, 3, 0);
  const auto head = [&](int i) { return tensor::squeeze(qkvs[i], 0); };
  const Array q = tensor::fast::rope(head(0), headDim, true, 10000.0f, 1.0f, 0);
  const Array k = tensor::fast::rope(head(1), headDim, true, 10000.0f, 1.0f, 0);
  // The boolean mask goes to the attention as it is, read in place by its strides.
  const Array allowed = tensor::expand_dims(tensor::logical_not(blocked), 1);
  Array o = tensor::fast::scaled_dot_product_attention(
      q, k, head(2), 1.0f / std::sqrt(static_cast<float>(headDim)),
      tensor::fast::AttentionMask(allowed));
  o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, heads * headDim});
  return (*norm)(x + (*out)(o));
}

TADALocalLayer::TADALocalLayer(int width, int heads, int inner)
    : attention(width, heads), linear1(width, inner), linear2(inner, width), norm(width) {
  register_module("self_attn", attention);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
  register_module("norm", norm);
}

Array TADALocalLayer::operator()(const Array& x, const Array& blocked) {
  const Array a = (*attention)(x, blocked);
  return (*norm)(a + (*linear2)(geluExact((*linear1)(a))));
}

TADALocalTransformer::TADALocalTransformer(int width, int count, int heads, int inner)
    : norm(width) {
  for (int i = 0; i < count; ++i) layers.push_back(nn::make<TADALocalLayer>(width, heads, inner));
  register_module("layers", layers);
  register_module("final_norm", norm);
}

Array TADALocalTransformer::operator()(const Array& x, const Array& blocked) {
  Array h = x;
  for (const auto& layer : layers) h = (*layer)(h, blocked);
  return (*norm)(h);
}

Array encoderSegmentMask(const Array& markers) {
  const Array m = tensor::astype(markers, Dtype::Int32);
  const Array g = tensor::cumsum(m, 1);
  const Array gi = tensor::expand_dims(g, 2), gj = tensor::expand_dims(g, 1);
  const Array one(1, Dtype::Int32);
  const Array mi = tensor::expand_dims(m, 2) == one, mj = tensor::expand_dims(m, 1) == one;
  const Array same = (gj == gi) & ((!mj) | mi);
  const Array previous = mi & (gj == gi - one) & (!mj);
  return !(same | previous);
}

Array decoderSegmentMask(const Array& markers) {
  const Array m = tensor::astype(markers, Dtype::Int32);
  const Array g = tensor::cumsum(m, 1) - m;
  const Array gi = tensor::expand_dims(g, 2), gj = tensor::expand_dims(g, 1);
  return !((gj == gi) | (gj == gi - Array(1, Dtype::Int32)));
}

TADACodecEncoder::TADACodecEncoder(const TADAComponentSizes& s)
    : waveform(s.codecWidth, s.encoderChannels, kTADAEncoderStrides),
      transformer(s.codecWidth, s.codecLayers, s.codecHeads, s.codecInner),
      projection(s.codecWidth, s.latentWidth),
      position(2, s.codecWidth) {
  register_module("wav_encoder", waveform);
  register_module("local_attention_encoder", transformer);
  register_module("hidden_linear", projection);
  register_module("pos_emb", position);
}

Array TADACodecEncoder::fitMarkers(const Array& markers, int frames) {
  Array m = tensor::reshape(tensor::astype(markers, Dtype::Int32), {1, -1});
  const int have = m.shape(1);
  if (have < frames) return tensor::pad(m, {{0, 0}, {0, frames - have}});
  return tensor::slice(m, {0, 0}, {1, frames});
}

Array TADACodecEncoder::operator()(const Array& audio, const Array& markers) {
  Array x = tensor::reshape(audio, {1, static_cast<int>(audio.size()), 1});
  x = tensor::pad(x, {{0, 0}, {0, padding}, {0, 0}});
  Array h = (*waveform)(x);
  const Array fitted = fitMarkers(markers, h.shape(1));
  h = h + (*position)(fitted);
  h = (*transformer)(h, encoderSegmentMask(fitted));
  return (*projection)(h);
}

TADACodecDecoder::TADACodecDecoder(const TADAComponentSizes& s)
    : projection(s.latentWidth, s.codecWidth),
      transformer(s.codecWidth, s.codecLayers, s.codecHeads, s.codecInner),
      waveform(s.codecWidth, s.decoderChannels, kTADADecoderStrides) {
  register_module("decoder_proj", projection);
  register_module("local_attention_decoder", transformer);
  register_module("wav_decoder", waveform);
}

Array TADACodecDecoder::operator()(const Array& latents, const Array& markers) {
  const Array h = (*projection)(latents);
  return (*waveform)((*transformer)(h, decoderSegmentMask(markers)));
}

}  // namespace corvane
