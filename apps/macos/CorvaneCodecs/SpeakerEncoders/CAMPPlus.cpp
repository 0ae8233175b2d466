#include "CorvaneCodecs/SpeakerEncoders/CAMPPlus.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Platform/Foundation/Regex.h"
#include "Tensor/FFT.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument("[CAMPPlus] " + message);
}

Array conv1dFirst(nn::Conv1d& conv, const Array& x) {
  return tensor::swapaxes(conv(tensor::swapaxes(x, 1, 2)), 1, 2);
}

std::shared_ptr<nn::BatchNorm> batchNorm(int c, bool affine = true) {
  return nn::make<nn::BatchNorm>(c, 1e-5f, 0.1f, affine ? nn::BatchNorm::Affine::Yes : nn::BatchNorm::Affine::No);
}

std::shared_ptr<nn::Conv1d> conv1d(int in, int out, int kernel, bool bias, int stride = 1, int padding = 0,
                                   int dilation = 1) {
  return nn::make<nn::Conv1d>(in, out, kernel, stride, padding, dilation, 1,
                              bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No);
}

std::shared_ptr<nn::Conv2d> conv2d(int in, int out, int kernel, std::pair<int, int> stride, int padding) {
  return nn::make<nn::Conv2d>(in, out, std::make_pair(kernel, kernel), stride, std::make_pair(padding, padding),
                              std::make_pair(1, 1), 1, nn::Conv2d::Bias::No);
}

}  // namespace

void buildNonlinear(nn::List<nn::Module>& list, const std::string& configStr, int channels) {
  std::stringstream in(configStr);
  std::string piece;
  while (std::getline(in, piece, '-')) {
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (piece == "batchnorm") {
      list.push_back(batchNorm(channels));
    } else if (piece == "batchnorm_") {
      list.push_back(batchNorm(channels, false));
    } else if (piece == "relu") {
      list.push_back(nn::make<ReLUModule>());
    }
  }
}

Array applyNonlinear(nn::List<nn::Module>& list, const Array& x0) {
  Array x = x0;
  for (const auto& entry : list) {
    if (auto* bn = dynamic_cast<nn::BatchNorm*>(entry.get())) {
      x = tensor::swapaxes((*bn)(tensor::swapaxes(x, 1, 2)), 1, 2);
    } else if (dynamic_cast<ReLUModule*>(entry.get())) {
      x = nn::relu(x);
    }
  }
  return x;
}

BasicResBlock::BasicResBlock(int in, int out, int stride) : hasShortcut(stride != 1 || in != out) {
  conv1 = conv2d(in, out, 3, {stride, 1}, 1);
  bn1 = batchNorm(out);
  conv2 = conv2d(out, out, 3, {1, 1}, 1);
  bn2 = batchNorm(out);
  if (hasShortcut) {
    shortcut.push_back(conv2d(in, out, 1, {stride, 1}, 0));
    shortcut.push_back(batchNorm(out));
  }
  register_module("conv1", conv1);
  register_module("bn1", bn1);
  register_module("conv2", conv2);
  register_module("bn2", bn2);
  register_module("shortcut", shortcut);
}

Array BasicResBlock::operator()(const Array& x) {
  Array out = nn::relu(bn1(conv1(x)));
  out = bn2(conv2(out));
  if (hasShortcut) {
    auto& conv = dynamic_cast<nn::Conv2d&>(shortcut[0]);
    auto& bn = dynamic_cast<nn::BatchNorm&>(shortcut[1]);
    out = out + bn(conv(x));
  } else {
    out = out + x;
  }
  return nn::relu(out);
}

FCM::FCM(int featDim_, int mChannels_) : mChannels(mChannels_), featDim(featDim_) {
  conv1 = conv2d(1, mChannels_, 3, {1, 1}, 1);
  bn1 = batchNorm(mChannels_);
  for (auto* layer : {&layer1, &layer2}) {
    layer->emplace_back(mChannels_, mChannels_, 2);
    layer->emplace_back(mChannels_, mChannels_, 1);
  }
  conv2 = conv2d(mChannels_, mChannels_, 3, {2, 1}, 1);
  bn2 = batchNorm(mChannels_);
  register_module("conv1", conv1);
  register_module("bn1", bn1);
  register_module("layer1", layer1);
  register_module("layer2", layer2);
  register_module("conv2", conv2);
  register_module("bn2", bn2);
}

Array FCM::operator()(const Array& x0) {
  Array x = nn::relu(bn1(conv1(tensor::expand_dims(x0, -1))));
  for (auto& block : layer1) x = (*block)(x);
  for (auto& block : layer2) x = (*block)(x);
  x = nn::relu(bn2(conv2(x)));
  x = tensor::transpose(x, {0, 3, 1, 2});
  return tensor::reshape(x, {x.shape(0), x.shape(1) * x.shape(2), x.shape(3)});
}

TDNNLayer::TDNNLayer(int in, int out, const std::string& configStr) : linear(conv1d(in, out, 5, false, 2, 2)) {
  buildNonlinear(nonlinear, configStr, out);
  register_module("linear", linear);
  register_module("nonlinear", nonlinear);
}

Array TDNNLayer::operator()(const Array& x) { return applyNonlinear(nonlinear, conv1dFirst(*linear, x)); }

CAMLayer::CAMLayer(int bottleneck, int out, int kernel, int dilation, bool referenceCompatible_)
    : linear_local(conv1d(bottleneck, out, kernel, false, 1, (kernel - 1) / 2 * dilation, dilation)),
      linear1(conv1d(bottleneck, bottleneck / 2, 1, true)),
      linear2(conv1d(bottleneck / 2, out, 1, true)),
      referenceCompatible(referenceCompatible_),
      outChannels(out) {
  if (!referenceCompatible) {
    bn1 = batchNorm(bottleneck / 2);
    bn2 = batchNorm(out);
  }
  register_module("linear_local", linear_local);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
  register_module("bn1", bn1);
  register_module("bn2", bn2);
}

Array CAMLayer::segmentPooling(const Array& x) const {
  const int B = x.shape(0), C = x.shape(1), T = x.shape(2), S = segLen;
  if (referenceCompatible) {
    const int n = (T + S - 1) / S;
    Array padded = tensor::pad(x, {{0, 0}, {0, 0}, {0, n * S - T}}, Array(0.0f));
    Array means = tensor::mean(tensor::reshape(padded, {B, C, n, S}), -1);
    return tensor::slice(tensor::repeat(means, S, 2), {0, 0, 0}, {B, C, T});
  }
  if (S >= T) return tensor::broadcast_to(tensor::mean(x, -1, true), x.shape());
  std::vector<Array> pieces;
  for (int start = 0; start < T; start += S) {
    const int stop = std::min(start + S, T);
    const Array part = tensor::slice(x, {0, 0, start}, {B, C, stop});
    pieces.push_back(tensor::broadcast_to(tensor::mean(part, -1, true), part.shape()));
  }
  return tensor::concatenate(pieces, 2);
}

Array CAMLayer::operator()(const Array& x) {
  const Array y = conv1dFirst(*linear_local, x);
  const Array context = tensor::mean(x, -1, true) + segmentPooling(x);
  Array h = conv1dFirst(*linear1, context);
  if (bn1) h = tensor::swapaxes(bn1(tensor::swapaxes(h, 1, 2)), 1, 2);
  h = nn::relu(h);
  Array w = conv1dFirst(*linear2, h);
  if (bn2) w = tensor::swapaxes(bn2(tensor::swapaxes(w, 1, 2)), 1, 2);
  return y * tensor::sigmoid(w);
}

CAMDenseTDNNLayer::CAMDenseTDNNLayer(int in, int growth, int bottleneck, int kernel, int dilation,
                                     const std::string& configStr, bool referenceCompatible)
    : linear1(conv1d(in, bottleneck, 1, false)),
      cam_layer(bottleneck, growth, kernel, dilation, referenceCompatible) {
  buildNonlinear(nonlinear1, configStr, in);
  buildNonlinear(nonlinear2, configStr, bottleneck);
  register_module("nonlinear1", nonlinear1);
  register_module("linear1", linear1);
  register_module("nonlinear2", nonlinear2);
  register_module("cam_layer", cam_layer);
}

Array CAMDenseTDNNLayer::operator()(const Array& x) {
  Array y = conv1dFirst(*linear1, applyNonlinear(nonlinear1, x));
  return cam_layer(applyNonlinear(nonlinear2, y));
}

CAMDenseTDNNBlock::CAMDenseTDNNBlock(int count, int in, int growth, int bottleneck, int kernel, int dilation,
                                     const std::string& configStr, bool referenceCompatible) {
  for (int j = 0; j < count; ++j) {
    layers.emplace_back(in + j * growth, growth, bottleneck, kernel, dilation, configStr, referenceCompatible);
  }
  register_module("layers", layers);
}

Array CAMDenseTDNNBlock::operator()(const Array& x) {
  std::vector<Array> features{x};
  for (auto& layer : layers) features.push_back((*layer)(tensor::concatenate(features, 1)));
  return tensor::concatenate(features, 1);
}

TransitLayer::TransitLayer(int in, const std::string& configStr, bool bias) : linear(conv1d(in, in / 2, 1, bias)) {
  buildNonlinear(nonlinear, configStr, in);
  register_module("nonlinear", nonlinear);
  register_module("linear", linear);
}

Array TransitLayer::operator()(const Array& x) { return conv1dFirst(*linear, applyNonlinear(nonlinear, x)); }

Array StatsPool::operator()(const Array& x) {
  const Array mean = tensor::mean(x, -1);
  const Array sd = tensor::sqrt(tensor::var(x, -1) + Array(1e-5f));
  return tensor::concatenate({mean, sd}, -1);
}

DenseLayer::DenseLayer(int in, int out, bool affine) : linear(conv1d(in, out, 1, false)) {
  nonlinear.push_back(batchNorm(out, affine));
  register_module("linear", linear);
  register_module("nonlinear", nonlinear);
}

Array DenseLayer::operator()(const Array& x) {
  const bool flat = x.ndim() == 2;
  Array y = flat ? tensor::expand_dims(x, -1) : x;
  y = applyNonlinear(nonlinear, conv1dFirst(*linear, y));
  return flat ? tensor::squeeze(y, -1) : y;
}

CAMPPlus::CAMPPlus(int featDim_, int embeddingSize_, int growthRate, int bnSize, int initChannels, int mChannels,
                   const std::string& configStr, bool referenceCompatible)
    : embeddingSize(embeddingSize_), featDim(featDim_) {
  if (featDim_ < 8 || featDim_ % 8 != 0 || featDim_ > 65536) {
    refuse("featDim must be a positive multiple of 8 up to 65536, got " + std::to_string(featDim_) + ".");
  }
  for (int v : {embeddingSize_, growthRate, bnSize, initChannels, mChannels}) {
    if (v < 1 || v > 65536) refuse("The network's sizes must be 1 to 65536, got " + std::to_string(v) + ".");
  }
  if (growthRate * bnSize > 65536) refuse("The bottleneck width must be at most 65536.");
  head = nn::make<FCM>(featDim_, mChannels);
  tdnn = nn::make<TDNNLayer>(mChannels * (featDim_ / 8), initChannels, configStr);
  const int table[3][3] = {{12, 3, 1}, {24, 3, 2}, {16, 3, 2}};
  int c = initChannels;
  for (const auto& row : table) {
    blocks.emplace_back(row[0], c, growthRate, growthRate * bnSize, row[1], row[2], configStr, referenceCompatible);
    c += row[0] * growthRate;
    transits.emplace_back(c, configStr, !referenceCompatible);
    c /= 2;
  }
  buildNonlinear(out_nonlinear, configStr, c);
  pool = nn::make<StatsPool>();
  dense = nn::make<DenseLayer>(2 * c, embeddingSize_, !referenceCompatible);
  register_module("head", head);
  register_module("tdnn", tdnn);
  register_module("blocks", blocks);
  register_module("transits", transits);
  register_module("out_nonlinear", out_nonlinear);
  register_module("pool", pool);
  register_module("dense", dense);
}

Array CAMPPlus::operator()(const Array& x0) {
  if (x0.ndim() != 3 || x0.shape(2) != featDim || x0.shape(1) < 1) {
    refuse("Features must be [B, T, " + std::to_string(featDim) + "] with at least one frame.");
  }
  Array x = (*tdnn)((*head)(tensor::swapaxes(x0, 1, 2)));
  for (size_t i = 0; i < std::min(blocks.size(), transits.size()); ++i) x = transits[i](blocks[i](x));
  x = applyNonlinear(out_nonlinear, x);
  return (*dense)((*pool)(x));
}

Array campplusFilterbank(const Array& waveform, int r, int numMels, float frameLength, float frameShift,
                         float preemphasis, float floor) {
  const int L = static_cast<int>(frameLength * static_cast<float>(r));
  const int H = static_cast<int>(frameShift * static_cast<float>(r));
  if (H < 1 || L < 2) refuse("The sample rate " + std::to_string(r) + " Hz gives no frame shift.");
  const int n = static_cast<int>(waveform.size());
  if (waveform.ndim() != 1 || n < L) {
    refuse("A waveform needs at least one frame of " + std::to_string(L) + " samples, got " + std::to_string(n) +
           ".");
  }
  int N = 1;
  while (N < L) N *= 2;
  const int frames = std::max(1, (n - L) / H + 1);
  const Array index = tensor::expand_dims(tensor::arange(0, frames) * Array(H), 1) +
                      tensor::expand_dims(tensor::arange(0, L), 0);
  Array f = tensor::take(tensor::astype(waveform, tensor::Dtype::Float32), index, 0);
  f = f - tensor::mean(f, -1, true);
  // Sample 0 of each frame has no predecessor and enters unchanged.
  const Array previous = tensor::concatenate({tensor::zeros({frames, 1}), tensor::slice(f, {0, 0}, {frames, L - 1})}, 1);
  f = f - Array(preemphasis) * previous;
  std::vector<float> w(static_cast<size_t>(L));
  for (int i = 0; i < L; ++i) {
    const float c = 0.5f - 0.5f * std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(L - 1));
    w[static_cast<size_t>(i)] = std::pow(c, 0.85f);
  }
  f = f * Array(w, {L});
  const Array power = tensor::square(tensor::abs(tensor::fft::rfft(f, N, -1)));
  const Array filters = melFilters(r, N, numMels, 20.0f, static_cast<float>(r) / 2.0f, std::nullopt, MelScale::htk);
  return tensor::log(tensor::maximum(tensor::matmul(power, filters), Array(floor)));
}

Array CAMPPlus::inference(const std::vector<Array>& waveforms, int sampleRate) {
  if (waveforms.empty()) refuse("inference needs at least one waveform.");
  if (sampleRate < 100) refuse("The sample rate must be at least 100 Hz, got " + std::to_string(sampleRate) + ".");
  std::vector<Array> banks;
  int longest = 0;
  for (const auto& w : waveforms) {
    Array fb = campplusFilterbank(w, sampleRate, 80, 0.025f, 0.01f, 0.97f, 1.1920929e-07f);
    fb = fb - tensor::mean(fb, 0, true);
    longest = std::max(longest, fb.shape(0));
    banks.push_back(fb);
  }
  for (auto& fb : banks) {
    if (fb.shape(0) < longest) fb = tensor::pad(fb, {{0, longest - fb.shape(0)}, {0, 0}}, Array(0.0f));
  }
  return (*this)(tensor::stack(banks, 0));
}

std::map<std::string, Array> CAMPPlus::sanitize(const std::map<std::string, Array>& weights, const CAMPPlus& model) {
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [k, v] : model.parameters()) shapes.emplace(k, v.shape());
  for (const auto& [k, v] : model.state()) shapes.emplace(k, v.shape());
  static const std::regex block(R"(^xvector\.block(\d+)\.tdnnd(\d+)\.)");
  static const std::regex transit(R"(^xvector\.transit(\d+)\.)");
  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  auto startsWith = [](const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; };
  std::map<std::string, Array> out;
  // std::map visits in sorted key order, so a later duplicate always wins the same way.
  for (const auto& [key0, v0] : weights) {
    if (endsWith(key0, ".num_batches_tracked")) continue;
    std::string k = key0;
    std::smatch m;
    if (std::regex_search(k, m, block)) {
      try {
        k = "blocks." + std::to_string(std::stoll(m[1].str()) - 1) + ".layers." +
            std::to_string(std::stoll(m[2].str()) - 1) + "." + m.suffix().str();
      } catch (const std::out_of_range&) {
      }
    }
    if (std::regex_search(k, m, transit)) {
      try {
        k = "transits." + std::to_string(std::stoll(m[1].str()) - 1) + "." + m.suffix().str();
      } catch (const std::out_of_range&) {
      }
    }
    for (const char* prefix : {"xvector.tdnn.", "xvector.out_nonlinear.", "xvector.dense."}) {
      if (startsWith(k, prefix)) k = k.substr(8);
    }
    for (size_t at; (at = k.find(".batchnorm.")) != std::string::npos;) k.replace(at, 11, ".0.");
    Array v = v0;
    auto it = shapes.find(k);
    if (endsWith(k, ".weight") && (v.ndim() == 3 || v.ndim() == 4) && it != shapes.end() && it->second != v.shape()) {
      v = v.ndim() == 4 ? tensor::transpose(v, {0, 2, 3, 1}) : tensor::swapaxes(v, 1, 2);
    }
    out[k] = v;
  }
  return out;
}

}  // namespace corvane
