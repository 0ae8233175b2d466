#include "CorvaneCodecs/SpeakerEncoders/MingCAMPPlus.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Tensor/FFT.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

[[noreturn]] void refuseMingCampPlus(const std::string& message) {
  throw std::invalid_argument("[MingCAMPPlus] " + message);
}

std::shared_ptr<nn::Conv2d> conv2d(int kernel, std::pair<int, int> stride, int padding) {
  return nn::make<nn::Conv2d>(32, 32, std::make_pair(kernel, kernel), stride, std::make_pair(padding, padding));
}

std::shared_ptr<nn::Conv1d> mingConv1d(int in, int out, int kernel, bool bias, int stride = 1, int padding = 0,
                                   int dilation = 1) {
  return nn::make<nn::Conv1d>(in, out, kernel, stride, padding, dilation, 1,
                              bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No);
}

constexpr int kBlockLayers[3] = {12, 24, 16};

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

MingCAMPResidual::MingCAMPResidual(int stride) : conv1(conv2d(3, {stride, 1}, 1)), conv2(conv2d(3, {1, 1}, 1)) {
  if (stride == 2) shortcut.push_back(conv2d(1, {2, 1}, 0));
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("shortcut", shortcut);
}

Array MingCAMPResidual::operator()(const Array& x) {
  const Array y = conv2(nn::relu(conv1(x)));
  return nn::relu(y + (shortcut.empty() ? x : shortcut[0](x)));
}

MingCAMPFront::MingCAMPFront() {
  conv1 = nn::make<nn::Conv2d>(1, 32, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
  conv2 = conv2d(3, {2, 1}, 1);
  for (auto* layer : {&layer1, &layer2}) {
    layer->emplace_back(2);
    layer->emplace_back(1);
  }
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("layer1", layer1);
  register_module("layer2", layer2);
}

Array MingCAMPFront::operator()(const Array& x0) {
  Array x = nn::relu(conv1(tensor::expand_dims(x0, -1)));
  for (auto& r : layer1) x = (*r)(x);
  for (auto& r : layer2) x = (*r)(x);
  x = nn::relu(conv2(x));
  x = tensor::transpose(x, {0, 3, 1, 2});
  x = tensor::reshape(x, {x.shape(0), x.shape(1) * x.shape(2), x.shape(3)});
  return tensor::swapaxes(x, 1, 2);
}

MingCAMPTimeDelay::MingCAMPTimeDelay() : linear(mingConv1d(320, 128, 5, true, 2, 2)) { register_module("linear", linear); }

MingCAMPContext::MingCAMPContext(int dilation)
    : linear_local(mingConv1d(128, 32, 3, false, 1, dilation, dilation)),
      linear1(mingConv1d(128, 64, 1, true)),
      linear2(mingConv1d(64, 32, 1, true)) {
  register_module("linear_local", linear_local);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array MingCAMPContext::segmentMeans(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), C = x.shape(2), S = 100;
  const int n = (T + S - 1) / S;
  const Array padded = tensor::pad(x, {{0, 0}, {0, n * S - T}, {0, 0}}, Array(0.0f));
  const Array sums = tensor::sum(tensor::reshape(padded, {B, n, S, C}), 2);
  std::vector<float> counts(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) counts[static_cast<size_t>(k)] = static_cast<float>(std::min(S, T - S * k));
  const Array means = sums / tensor::astype(Array(counts, {1, n, 1}), x.dtype());
  return tensor::slice(tensor::repeat(means, S, 1), {0, 0, 0}, {B, T, C});
}

Array MingCAMPContext::operator()(const Array& x) {
  const Array context = tensor::mean(x, 1, true) + segmentMeans(x);
  return linear_local(x) * tensor::sigmoid(linear2(nn::relu(linear1(context))));
}

MingCAMPLayer::MingCAMPLayer(int in, int dilation) : linear1(mingConv1d(in, 128, 1, true)), cam_layer(dilation) {
  nonlinear1.push_back(nn::make<nn::BatchNorm>(in));
  register_module("nonlinear1", nonlinear1);
  register_module("linear1", linear1);
  register_module("cam_layer", cam_layer);
}

Array MingCAMPLayer::operator()(const Array& x) {
  const Array h = nn::relu(linear1(nn::relu(nonlinear1[0](x))));
  return cam_layer(h);
}

MingCAMPBlock::MingCAMPBlock(int in, int count, int dilation) {
  for (int j = 0; j < count; ++j) layers.emplace_back(in + 32 * j, dilation);
  register_module("layers", layers);
}

Array MingCAMPBlock::operator()(const Array& x0) {
  Array x = x0;
  for (auto& layer : layers) x = tensor::concatenate({x, (*layer)(x)}, -1);
  return x;
}

MingCAMPTransit::MingCAMPTransit(int in, bool bias) : linear(mingConv1d(in, in / 2, 1, bias)) {
  nonlinear.push_back(nn::make<nn::BatchNorm>(in));
  register_module("nonlinear", nonlinear);
  register_module("linear", linear);
}

Array MingCAMPTransit::operator()(const Array& x) { return linear(nn::relu(nonlinear[0](x))); }

MingCAMPDense::MingCAMPDense() : linear(mingConv1d(1024, 192, 1, false)) {
  nonlinear.push_back(nn::make<nn::BatchNorm>(192, 1e-5f, 0.1f, nn::BatchNorm::Affine::No));
  register_module("linear", linear);
  register_module("nonlinear", nonlinear);
}

MingCAMPPlus::MingCAMPPlus() {
  head = nn::make<MingCAMPFront>();
  tdnn = nn::make<MingCAMPTimeDelay>();
  const int inputs[3] = {128, 256, 512}, dilations[3] = {1, 2, 2};
  for (int i = 0; i < 3; ++i) {
    blocks.emplace_back(inputs[i], kBlockLayers[i], dilations[i]);
    const int out = inputs[i] + 32 * kBlockLayers[i];
    transits.emplace_back(out, i == 2);
  }
  dense = nn::make<MingCAMPDense>();
  register_module("head", head);
  register_module("tdnn", tdnn);
  register_module("blocks", blocks);
  register_module("transits", transits);
  register_module("dense", dense);
}

Array MingCAMPPlus::operator()(const Array& x0) {
  if (x0.ndim() != 3 || x0.shape(2) != 80) refuseMingCampPlus("Features must be [B, T, 80].");
  if (x0.shape(1) < 3) {
    refuseMingCampPlus("The pooling needs two frames, so at least 3 feature frames, got " + std::to_string(x0.shape(1)) + ".");
  }
  Array x = (*head)(tensor::swapaxes(x0, 1, 2));
  x = nn::relu((*tdnn->linear)(x));
  for (size_t i = 0; i < std::min(blocks.size(), transits.size()); ++i) x = transits[i](blocks[i](x));
  x = nn::relu(x);
  const float frames = static_cast<float>(x.shape(1));
  const Array mean = tensor::mean(x, 1);
  const Array var = tensor::var(x, 1) * Array(frames / (frames - 1.0f));
  Array s = tensor::expand_dims(tensor::concatenate({mean, tensor::sqrt(tensor::maximum(var, Array(0.0f)))}, -1), 1);
  s = dense->nonlinear[0]((*dense->linear)(s));
  return tensor::squeeze(s, 1);
}

Array MingCAMPPlus::features(const Array& audio) {
  if (audio.ndim() != 1) refuseMingCampPlus("The audio must be one-dimensional.");
  const int n = audio.shape(0);
  if (n < 720) refuseMingCampPlus("The audio needs at least 720 samples, got " + std::to_string(n) + ".");
  const int frames = (n - 400) / 160 + 1;
  const Array index = tensor::expand_dims(tensor::arange(0, frames) * Array(160), 1) +
                      tensor::expand_dims(tensor::arange(0, 400), 0);
  Array f = tensor::take(tensor::astype(audio, tensor::Dtype::Float32), index, 0);
  f = f - tensor::mean(f, -1, true);
  const Array previous = tensor::concatenate({tensor::zeros({frames, 1}), tensor::slice(f, {0, 0}, {frames, 399})}, 1);
  f = f - Array(0.97f) * previous;
  std::vector<float> window(400);
  for (int i = 0; i < 400; ++i) {
    window[static_cast<size_t>(i)] =
        std::pow(0.5f - 0.5f * std::cos(6.283185f * static_cast<float>(i) / 399.0f), 0.85f);
  }
  f = f * Array(window, {400});
  const Array power = tensor::square(tensor::abs(tensor::fft::rfft(f, 512, -1)));
  std::vector<float> weights(257 * 80, 0.0f);
  for (int k = 0; k < 256; ++k) {
    const float mel = 1127.0f * std::log(1.0f + static_cast<float>(k) * 0.044642858f);
    for (int m = 0; m < 80; ++m) {
      const float left = 31.748642f + static_cast<float>(m) * 34.670238f;
      const float centre = 31.748642f + static_cast<float>(m + 1) * 34.670238f;
      const float right = 31.748642f + static_cast<float>(m + 2) * 34.670238f;
      weights[static_cast<size_t>(k * 80 + m)] =
          std::max(0.0f, std::min((mel - left) / (centre - left), (right - mel) / (right - centre)));
    }
  }
  const Array logEnergy = tensor::log(tensor::maximum(tensor::matmul(power, Array(weights, {257, 80})), Array(1e-8f)));
  return logEnergy - tensor::mean(logEnergy, 0, true);
}

std::map<std::string, Array> MingCAMPPlus::sanitize(const std::map<std::string, Array>& weights) {
  if (weights.empty() || !weights.count("onnx::Conv_4423")) return weights;
  std::vector<std::string> paths = {"head.conv1",          "head.layer1.0.conv1", "head.layer1.0.conv2",
                                    "head.layer1.0.shortcut.0", "head.layer1.1.conv1", "head.layer1.1.conv2",
                                    "head.layer2.0.conv1", "head.layer2.0.conv2", "head.layer2.0.shortcut.0",
                                    "head.layer2.1.conv1", "head.layer2.1.conv2", "head.conv2",
                                    "tdnn.linear"};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < kBlockLayers[i]; ++j) {
      paths.push_back("blocks." + std::to_string(i) + ".layers." + std::to_string(j) + ".linear1");
    }
  }
  paths.push_back("transits.2.linear");
  std::map<std::string, std::string> table;
  for (size_t n = 0; n < paths.size(); ++n) {
    table["onnx::Conv_" + std::to_string(4423 + 3 * n)] = paths[n] + ".weight";
    table["onnx::Conv_" + std::to_string(4424 + 3 * n)] = paths[n] + ".bias";
  }
  std::map<std::string, Array> out;
  for (const auto& [key, v0] : weights) {
    std::string k = key;
    if (auto it = table.find(k); it != table.end()) k = it->second;
    for (int b = 1; b <= 3; ++b) {
      for (int l = 1; l <= kBlockLayers[b - 1]; ++l) {
        const std::string prefix = "xvector.block" + std::to_string(b) + ".tdnnd" + std::to_string(l) + ".";
        if (k.rfind(prefix, 0) == 0) {
          k = "blocks." + std::to_string(b - 1) + ".layers." + std::to_string(l - 1) + "." + k.substr(prefix.size());
        }
      }
      replaceAll(k, "xvector.transit" + std::to_string(b) + ".", "transits." + std::to_string(b - 1) + ".");
    }
    replaceAll(k, "xvector.dense.", "dense.");
    replaceAll(k, ".batchnorm.", ".0.");
    Array v = v0;
    if (v.ndim() == 4) v = tensor::transpose(v, {0, 2, 3, 1});
    if (v.ndim() == 3) v = tensor::transpose(v, {0, 2, 1});
    out[k] = v;
  }
  return out;
}

std::shared_ptr<MingCAMPPlus> MingCAMPPlus::fromWeights(const std::map<std::string, Array>& weights) {
  auto model = std::make_shared<MingCAMPPlus>();
  model->update(sanitize(weights), nn::Verify::All);
  model->eval();
  return model;
}

}  // namespace corvane
