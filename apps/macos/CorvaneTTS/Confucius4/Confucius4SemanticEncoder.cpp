#include <algorithm>
#include <cmath>

#include "CorvaneTTS/Confucius4/Confucius4Networks.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {
// Query rows per block: at most 256, fewer for long references so that one block's scores stay
// near 2^24 values (a 5-minute reference at 16 heads takes about 70 rows).
int queryBlockRows(int heads, int length) {
  const int64_t budget = int64_t{1} << 24;
  const int64_t rows = budget / (static_cast<int64_t>(heads) * std::max(1, length));
  return static_cast<int>(std::clamp<int64_t>(rows, 16, 256));
}
}  // namespace

Confucius4W2VBert::Confucius4W2VBert(std::map<std::string, Array> weights, int groupSize, int bits,
                                     const Confucius4Dimensions& dims)
    : Confucius4Weights(std::move(weights), groupSize, bits),
      heads(dims.semanticHeads),
      layers(dims.semanticLayers),
      distanceLeft(dims.distanceLeft),
      distanceRight(dims.distanceRight) {}

Array Confucius4W2VBert::encode(const Array& features) const {
  Array h = layerNorm(features, "feature_projection.layer_norm");
  h = linear(h, "feature_projection.projection", true);
  for (int i = 0; i < layers; ++i) {
    kestro::checkCancellation();
    h = conformerLayer(h, i);
    tensor::eval(h);
  }
  return h;
}

Array Confucius4W2VBert::conformerLayer(const Array& x, int index) const {
  const std::string p = "encoder.layers." + std::to_string(index) + ".";
  const auto ffn = [&](const Array& in, const std::string& name) {
    Array h = layerNorm(in, p + name + "_layer_norm");
    h = tensor::nn::silu(linear(h, p + name + ".intermediate_dense", true));
    return linear(h, p + name + ".output_dense", true);
  };
  Array h = x + ffn(x, "ffn1") * 0.5f;
  h = h + selfAttention(layerNorm(h, p + "self_attn_layer_norm"), p + "self_attn");
  h = h + convolutionModule(h, p + "conv_module");
  h = h + ffn(h, "ffn2") * 0.5f;
  return layerNorm(h, p + "final_layer_norm");
}

Array Confucius4W2VBert::selfAttention(const Array& x, const std::string& s) const {
  const int b = x.shape(0), l = x.shape(1), width = x.shape(2);
  const int d = width / heads;
  const auto project = [&](const std::string& name) {
    return tensor::transpose(linear(x, s + name, true).reshape({b, l, heads, d}), {0, 2, 1, 3});
  };
  const Array q = project(".linear_q"), k = project(".linear_k"), v = project(".linear_v");
  const Array& table = tensor(s + ".distance_embedding.weight");
  const float root = static_cast<float>(std::sqrt(static_cast<double>(d)));
  // q against every table row: [B, H, L, rows]; the clipped distance picks one per key.
  const Array qe = tensor::matmul(q, tensor::transpose(table));
  const Array kt = tensor::transpose(k, {0, 1, 3, 2});
  std::vector<Array> blocks;
  const int blockRows = queryBlockRows(heads, l);
  for (int start = 0; start < l; start += blockRows) {
    const int stop = std::min(l, start + blockRows);
    const int rows = stop - start;
    std::vector<int32_t> index(static_cast<size_t>(rows) * l);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < l; ++j) {
        const int distance = std::clamp(j - (start + i), -distanceLeft, distanceRight);
        index[static_cast<size_t>(i) * l + j] = distance + distanceLeft;
      }
    }
    const Array qBlock = tensor::slice(q, {0, 0, start, 0}, {b, heads, stop, d});
    const Array qeBlock = tensor::slice(qe, {0, 0, start, 0}, {b, heads, stop, qe.shape(3)});
    const Array gather = tensor::broadcast_to(Array(index, {1, 1, rows, l}), {b, heads, rows, l});
    const Array rel = tensor::take_along_axis(qeBlock, gather, 3);
    const Array scores = tensor::matmul(qBlock, kt) / root + rel / root;
    blocks.push_back(tensor::matmul(tensor::softmax(scores, -1), v));
  }
  Array out = blocks.size() == 1 ? blocks[0] : tensor::concatenate(blocks, 2);
  out = tensor::transpose(out, {0, 2, 1, 3}).reshape({b, l, width});
  return linear(out, s + ".linear_out", true);
}

Array Confucius4W2VBert::convolutionModule(const Array& x, const std::string& c) const {
  Array h = layerNorm(x, c + ".layer_norm");
  const Array w1 = tensor::take(tensor(c + ".pointwise_conv1.weight"), 0, 2);
  h = tensor::matmul(h, tensor::transpose(w1));
  const auto halves = tensor::split(h, 2, -1);
  h = halves[0] * tensor::sigmoid(halves[1]);
  const Array& depthwise = tensor(c + ".depthwise_conv.weight");
  const int kernel = depthwise.shape(2);
  const int width = h.shape(2);
  if (kernel > 1) {
    h = tensor::concatenate(
        {tensor::zeros({h.shape(0), kernel - 1, width}, h.dtype()), h}, 1);
  }
  h = tensor::conv1d(h, tensor::transpose(depthwise, {0, 2, 1}), 1, 0, 1, width);
  h = tensor::nn::silu(layerNorm(h, c + ".depthwise_layer_norm"));
  const Array w2 = tensor::take(tensor(c + ".pointwise_conv2.weight"), 0, 2);
  return tensor::matmul(h, tensor::transpose(w2));
}

}  // namespace corvane
