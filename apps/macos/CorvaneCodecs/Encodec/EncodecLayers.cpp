#include "CorvaneCodecs/Encodec/EncodecLayers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/CodeRange.h"
#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "Tensor/Conv.h"
#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

// Widths, kernels and ratios stay far below the point where a shape product overflows.
constexpr int kMaxWidth = 1 << 16;
constexpr int kMaxKernel = 1 << 12;
constexpr int kMaxDepth = 64;

template <class T>
void read(const nlohmann::json& json, const char* key, T& field) {
  if (auto value = decoding::optional<T>(json, key, "")) field = *value;
}

}  // namespace

EncodecConfig EncodecConfig::fromJSON(const nlohmann::json& json) {
  decoding::expectObject(json, "");
  EncodecConfig c;
  read(json, "model_type", c.modelType);
  read(json, "audio_channels", c.audioChannels);
  read(json, "num_filters", c.numFilters);
  read(json, "kernel_size", c.kernelSize);
  read(json, "num_residual_layers", c.numResidualLayers);
  read(json, "dilation_growth_rate", c.dilationGrowthRate);
  read(json, "codebook_size", c.codebookSize);
  read(json, "codebook_dim", c.codebookDim);
  read(json, "hidden_size", c.hiddenSize);
  read(json, "num_lstm_layers", c.numLstmLayers);
  read(json, "residual_kernel_size", c.residualKernelSize);
  read(json, "use_causal_conv", c.useCausalConv);
  read(json, "normalize", c.normalize);
  read(json, "pad_mode", c.padMode);
  read(json, "norm_type", c.normType);
  read(json, "last_kernel_size", c.lastKernelSize);
  read(json, "trim_right_ratio", c.trimRightRatio);
  read(json, "compress", c.compress);
  read(json, "upsampling_ratios", c.upsamplingRatios);
  read(json, "target_bandwidths", c.targetBandwidths);
  read(json, "sampling_rate", c.samplingRate);
  c.chunkLengthS = decoding::optional<float>(json, "chunk_length_s", "");
  c.overlap = decoding::optional<float>(json, "overlap", "");
  read(json, "use_conv_shortcut", c.useConvShortcut);
  c.validate();
  return c;
}

std::string EncodecConfig::toJSON() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["audio_channels"] = audioChannels;
  j["num_filters"] = numFilters;
  j["kernel_size"] = kernelSize;
  j["num_residual_layers"] = numResidualLayers;
  j["dilation_growth_rate"] = dilationGrowthRate;
  j["codebook_size"] = codebookSize;
  j["codebook_dim"] = codebookDim;
  j["hidden_size"] = hiddenSize;
  j["num_lstm_layers"] = numLstmLayers;
  j["residual_kernel_size"] = residualKernelSize;
  j["use_causal_conv"] = useCausalConv;
  j["normalize"] = normalize;
  j["pad_mode"] = padMode;
  j["norm_type"] = normType;
  j["last_kernel_size"] = lastKernelSize;
  j["trim_right_ratio"] = trimRightRatio;
  j["compress"] = compress;
  j["upsampling_ratios"] = upsamplingRatios;
  j["target_bandwidths"] = targetBandwidths;
  j["sampling_rate"] = samplingRate;
  if (chunkLengthS) j["chunk_length_s"] = *chunkLengthS;
  if (overlap) j["overlap"] = *overlap;
  j["use_conv_shortcut"] = useConvShortcut;
  return j.dump();
}

void EncodecConfig::validate() const {
  checkConfigRange(audioChannels, 1, 64, "audio_channels");
  checkConfigRange(numFilters, 1, kMaxWidth, "num_filters");
  checkConfigRange(kernelSize, 1, kMaxKernel, "kernel_size");
  checkConfigRange(numResidualLayers, 0, kMaxDepth, "num_residual_layers");
  checkConfigRange(dilationGrowthRate, 1, kMaxKernel, "dilation_growth_rate");
  checkConfigRange(codebookSize, 1, 1 << 20, "codebook_size");
  checkConfigRange(codebookDim, 1, kMaxWidth, "codebook_dim");
  checkConfigRange(hiddenSize, 1, kMaxWidth, "hidden_size");
  checkConfigRange(numLstmLayers, 0, kMaxDepth, "num_lstm_layers");
  checkConfigRange(residualKernelSize, 1, kMaxKernel, "residual_kernel_size");
  checkConfigRange(lastKernelSize, 1, kMaxKernel, "last_kernel_size");
  checkConfigRange(compress, 1, kMaxWidth, "compress");
  checkConfigRange(samplingRate, 1, 1 << 24, "sampling_rate");
  if (hiddenSize != codebookDim) {
    refuseConfigValue("hidden_size", "The hidden size " + std::to_string(hiddenSize) +
                              " must equal the codebook dimension " + std::to_string(codebookDim));
  }
  if (!std::isfinite(trimRightRatio) || trimRightRatio < 0.0f || trimRightRatio > 1.0f) {
    refuseConfigValue("trim_right_ratio", "Expected a value in [0, 1]");
  }
  if (upsamplingRatios.size() > 16) refuseConfigValue("upsampling_ratios", "Too many ratios");
  int64_t hop = 1;
  for (int r : upsamplingRatios) {
    checkConfigRange(r, 1, kMaxKernel / 2, "upsampling_ratios");
    hop *= r;
    if (hop > (1 << 20)) refuseConfigValue("upsampling_ratios", "The hop length is too large");
  }
  if (static_cast<int64_t>(numFilters) << upsamplingRatios.size() > kMaxWidth) {
    refuseConfigValue("num_filters", "The widest stage is too wide");
  }
  int64_t dilation = 1;
  for (int j = 1; j < numResidualLayers; ++j) {
    dilation *= dilationGrowthRate;
    if (dilation * residualKernelSize > (1 << 20)) {
      refuseConfigValue("dilation_growth_rate", "The largest dilation is too large");
    }
  }
  for (float b : targetBandwidths) {
    if (!std::isfinite(b) || b <= 0.0f || b > 1e6f) refuseConfigValue("target_bandwidths", "Expected positive values");
  }
  if (chunkLengthS && (!std::isfinite(*chunkLengthS) || *chunkLengthS <= 0.0f ||
                       *chunkLengthS * static_cast<float>(samplingRate) >= (1 << 30))) {
    refuseConfigValue("chunk_length_s", "Expected a positive, finite chunk duration");
  }
  if (overlap && (!std::isfinite(*overlap) || *overlap < 0.0f || *overlap >= 1.0f)) {
    refuseConfigValue("overlap", "Expected an overlap in [0, 1)");
  }
  if (chunkLengthS && static_cast<int>(*chunkLengthS * static_cast<float>(samplingRate)) < 1) {
    refuseConfigValue("chunk_length_s", "The chunk holds no sample");
  }
  // The quantizer needs at least one level for its largest bandwidth.
  const int frameRate =
      static_cast<int>(std::ceil(static_cast<float>(samplingRate) / static_cast<float>(hop)));
  const float largest = targetBandwidths.empty()
                            ? 24.0f
                            : *std::max_element(targetBandwidths.begin(), targetBandwidths.end());
  const float levels = largest * 1000.0f / static_cast<float>(frameRate * 10);
  if (levels < 1.0f || levels > 4096.0f) {
    refuseConfigValue("target_bandwidths", "The largest bandwidth gives " +
                                    std::to_string(static_cast<int>(levels)) + " quantizer levels");
  }
}

int EncodecConfig::hopLength() const {
  int hop = 1;
  for (int r : upsamplingRatios) hop *= r;
  return hop;
}

Array pad1d(const Array& x, int left, int right, const std::string& mode) {
  if (left <= 0 && right <= 0) return x;
  left = std::max(left, 0);
  right = std::max(right, 0);
  if (mode != "reflect") return tensor::pad(x, {{0, 0}, {left, right}, {0, 0}});
  const int T = x.shape(1);
  std::vector<int32_t> index;
  index.reserve(static_cast<size_t>(left) + T + right);
  for (int k = left; k >= 1; --k) index.push_back(std::min(T - 1, k));
  for (int t = 0; t < T; ++t) index.push_back(t);
  for (int j = 0; j < right; ++j) index.push_back(std::max(0, T - 2 - j));
  return tensor::take(x, Array(index), 1);
}

Array ELU::operator()(const Array& x) { return tensor::nn::elu(x, alpha); }

namespace {

std::shared_ptr<nn::GroupNorm> timeGroupNorm(const EncodecConfig& config, int channels) {
  if (config.normType != "time_group_norm") return nullptr;
  return nn::make<nn::GroupNorm>(1, channels, 1e-5f, nn::GroupNorm::Affine::Yes, true);
}

}  // namespace

EncodecConv1d::EncodecConv1d(const EncodecConfig& config, int inChannels, int outChannels,
                             int kernelSize, int stride_, int dilation)
    : causal(config.useCausalConv),
      padMode(config.padMode),
      normType(config.normType),
      stride(stride_),
      kernelSizeEffective((kernelSize - 1) * dilation + 1),
      paddingTotal(kernelSizeEffective - stride_),
      conv(nn::make<nn::Conv1d>(inChannels, outChannels, kernelSize, stride_, 0, dilation)),
      norm(timeGroupNorm(config, outChannels)) {
  register_module("conv", conv);
  register_module("norm", norm);
}

int EncodecConv1d::extraPaddingForConv1d(const Array& x) const {
  const int length = x.shape(1);
  const float frames = std::ceil(
      static_cast<float>(length - kernelSizeEffective + paddingTotal) / static_cast<float>(stride) +
      1.0f);
  const int ideal = (static_cast<int>(frames) - 1) * stride + kernelSizeEffective - paddingTotal;
  return std::max(0, ideal - length);
}

Array EncodecConv1d::operator()(const Array& x) {
  const int extra = extraPaddingForConv1d(x);
  Array y = x;
  if (causal) {
    y = pad1d(x, paddingTotal, extra, padMode);
  } else {
    const int right = paddingTotal / 2;
    y = pad1d(x, paddingTotal - right, right + extra, padMode);
  }
  y = (*conv)(y);
  return norm ? (*norm)(y) : y;
}

EncodecBaseConvTranspose1d::EncodecBaseConvTranspose1d(int inputChannels, int outputChannels,
                                                       int kernelSize_, int stride, int padding,
                                                       bool bias)
    : weight(tensor::random::deferred_normal(
          {outputChannels, kernelSize_, inputChannels}, tensor::Dtype::Float32, 0.0f,
          std::sqrt(2.0f / static_cast<float>(inputChannels * kernelSize_)))),
      inChannels(inputChannels),
      outChannels(outputChannels),
      kernelSize(kernelSize_),
      strideVal(stride),
      paddingVal(padding) {
  if (bias) biasParam = tensor::zeros({outputChannels});
  register_parameter("weight", weight);
  register_parameter("bias", biasParam);
}

Array EncodecBaseConvTranspose1d::operator()(const Array& x) {
  Array y = tensor::conv_transpose1d(x, weight, strideVal, paddingVal);
  return biasParam ? y + *biasParam : y;
}

EncodecConvTranspose1dLayer::EncodecConvTranspose1dLayer(const EncodecConfig& config,
                                                         int inChannels, int outChannels,
                                                         int kernelSize, int stride)
    : causal(config.useCausalConv),
      trimRightRatio(config.trimRightRatio),
      normType(config.normType),
      paddingTotal(kernelSize - stride),
      conv(nn::make<EncodecBaseConvTranspose1d>(inChannels, outChannels, kernelSize, stride, 0,
                                                true)),
      norm(timeGroupNorm(config, outChannels)) {
  register_module("conv", conv);
  register_module("norm", norm);
}

Array EncodecConvTranspose1dLayer::operator()(const Array& x) {
  Array y = (*conv)(x);
  if (norm) y = (*norm)(y);
  const int right = causal ? static_cast<int>(std::ceil(trimRightRatio *
                                                        static_cast<float>(paddingTotal)))
                           : paddingTotal / 2;
  const int left = paddingTotal - right;
  const int end = y.shape(1) - right;
  if (left >= end) return y;
  return tensor::slice(y, {0, left, 0}, {y.shape(0), end, y.shape(2)});
}

EncodecLSTM::EncodecLSTM(int inputSize, int hiddenSize_, bool bias)
    : nn::LSTM(inputSize, hiddenSize_, bias ? nn::LSTM::Bias::Yes : nn::LSTM::Bias::No),
      hiddenSize(hiddenSize_) {}

Array EncodecLSTM::operator()(const Array& x, const std::optional<Array>& hidden,
                              const std::optional<Array>& cell) {
  return nn::LSTM::operator()(x, hidden, cell).first;
}

EncodecLSTMBlock::EncodecLSTMBlock(const EncodecConfig& config, int dimension) {
  for (int i = 0; i < config.numLstmLayers; ++i) lstm.emplace_back(dimension, dimension, true);
  register_module("lstm", lstm);
}

Array EncodecLSTMBlock::operator()(const Array& x) {
  Array y = x;
  for (const auto& layer : lstm) y = (*layer)(y);
  return y + x;
}

EncodecResnetBlock::EncodecResnetBlock(const EncodecConfig& config, int dim,
                                       const std::vector<int>& dilations) {
  const std::vector<int> kernelSizes{config.residualKernelSize, 1};
  if (dilations.size() != kernelSizes.size()) {
    throw std::invalid_argument("Number of kernel sizes should match number of dilations");
  }
  if (config.compress <= 0) {
    throw std::invalid_argument("[Encodec] compress must be positive, got " +
                                std::to_string(config.compress));
  }
  const int hidden = dim / config.compress;
  block.push_back(nn::make<ELU>(1.0f));
  block.push_back(nn::make<EncodecConv1d>(config, dim, hidden, kernelSizes[0], 1, dilations[0]));
  block.push_back(nn::make<ELU>(1.0f));
  block.push_back(nn::make<EncodecConv1d>(config, hidden, dim, kernelSizes[1], 1, dilations[1]));
  if (config.useConvShortcut) {
    shortcut = nn::make<EncodecConv1d>(config, dim, dim, 1, 1, 1);
  } else {
    shortcut = nn::make<EncodecIdentity>();
  }
  register_module("block", block);
  register_module("shortcut", shortcut);
}

Array EncodecResnetBlock::operator()(const Array& x) {
  Array y = x;
  for (const auto& layer : block) y = (*layer)(y);
  return (*shortcut)(x) + y;
}

namespace {

std::vector<int> residualDilations(const EncodecConfig& config, int j) {
  int d = 1;
  for (int i = 0; i < j; ++i) d *= config.dilationGrowthRate;
  return {d, 1};
}

Array runLayers(const nn::List<nn::UnaryLayer>& layers, const Array& x) {
  Array y = x;
  for (const auto& layer : layers) y = (*layer)(y);
  return y;
}

}  // namespace

EncodecEncoder::EncodecEncoder(const EncodecConfig& config) {
  const int F = config.numFilters;
  layers.push_back(nn::make<EncodecConv1d>(config, config.audioChannels, F, config.kernelSize));
  int mult = 1;
  for (auto it = config.upsamplingRatios.rbegin(); it != config.upsamplingRatios.rend(); ++it) {
    const int r = *it;
    const int dim = mult * F;
    for (int j = 0; j < config.numResidualLayers; ++j) {
      layers.push_back(nn::make<EncodecResnetBlock>(config, dim, residualDilations(config, j)));
    }
    layers.push_back(nn::make<ELU>(1.0f));
    layers.push_back(nn::make<EncodecConv1d>(config, dim, 2 * dim, 2 * r, r));
    mult *= 2;
  }
  layers.push_back(nn::make<EncodecLSTMBlock>(config, mult * F));
  layers.push_back(nn::make<ELU>(1.0f));
  layers.push_back(
      nn::make<EncodecConv1d>(config, mult * F, config.hiddenSize, config.lastKernelSize));
  register_module("layers", layers);
}

Array EncodecEncoder::operator()(const Array& x) { return runLayers(layers, x); }

EncodecDecoder::EncodecDecoder(const EncodecConfig& config) {
  const int F = config.numFilters;
  int mult = 1 << config.upsamplingRatios.size();
  layers.push_back(
      nn::make<EncodecConv1d>(config, config.hiddenSize, mult * F, config.kernelSize));
  layers.push_back(nn::make<EncodecLSTMBlock>(config, mult * F));
  for (int r : config.upsamplingRatios) {
    const int dim = mult * F;
    layers.push_back(nn::make<ELU>(1.0f));
    layers.push_back(nn::make<EncodecConvTranspose1dLayer>(config, dim, dim / 2, 2 * r, r));
    for (int j = 0; j < config.numResidualLayers; ++j) {
      layers.push_back(
          nn::make<EncodecResnetBlock>(config, dim / 2, residualDilations(config, j)));
    }
    mult /= 2;
  }
  layers.push_back(nn::make<ELU>(1.0f));
  layers.push_back(
      nn::make<EncodecConv1d>(config, F, config.audioChannels, config.lastKernelSize));
  register_module("layers", layers);
}

Array EncodecDecoder::operator()(const Array& x) { return runLayers(layers, x); }

EncodecEuclideanCodebook::EncodecEuclideanCodebook(const EncodecConfig& config)
    : embed(tensor::zeros({config.codebookSize, config.codebookDim})) {
  register_parameter("embed", embed);
}

Array EncodecEuclideanCodebook::quantize(const Array& x) const {
  const Array a = tensor::sum(tensor::square(x), 1, true);
  const Array b = 2.0f * tensor::matmul(x, tensor::transpose(embed));
  const Array c = tensor::expand_dims(tensor::sum(tensor::square(embed), 1), 0);
  return tensor::argmax(-(a - b + c), -1);
}

Array EncodecEuclideanCodebook::encode(const Array& x) const {
  tensor::Shape lead(x.shape().begin(), x.shape().end() - 1);
  const Array indices = quantize(tensor::reshape(x, {-1, x.shape(-1)}));
  return tensor::reshape(indices, lead);
}

Array EncodecEuclideanCodebook::decode(const Array& codes) const {
  return tensor::take(embed, codes, 0);
}

EncodecVectorQuantization::EncodecVectorQuantization(const EncodecConfig& config)
    : codebook(nn::make<EncodecEuclideanCodebook>(config)) {
  register_module("codebook", codebook);
}

EncodecResidualVectorQuantizer::EncodecResidualVectorQuantizer(const EncodecConfig& config)
    : codebookSize(config.codebookSize) {
  const int hop = config.hopLength();
  frameRate = static_cast<int>(
      std::ceil(static_cast<float>(config.samplingRate) / static_cast<float>(hop)));
  const float largest =
      config.targetBandwidths.empty()
          ? 24.0f
          : *std::max_element(config.targetBandwidths.begin(), config.targetBandwidths.end());
  numQuantizers = static_cast<int>(largest * 1000.0f / static_cast<float>(frameRate * 10));
  for (int i = 0; i < numQuantizers; ++i) layers.emplace_back(config);
  register_module("layers", layers);
}

int EncodecResidualVectorQuantizer::getNumQuantizersForBandwidth(
    std::optional<float> bandwidth) const {
  const float perLevel = std::log2(static_cast<float>(codebookSize)) * static_cast<float>(frameRate);
  if (!bandwidth || *bandwidth <= 0.0f) return numQuantizers;
  const float n = std::floor(*bandwidth * 1000.0f / perLevel);
  return std::max(1, static_cast<int>(std::min(n, 1e9f)));
}

Array EncodecResidualVectorQuantizer::encode(const Array& x, std::optional<float> bandwidth) const {
  const int n = getNumQuantizersForBandwidth(bandwidth);
  if (n > numQuantizers) {
    throw EncodecError(EncodecError::Code::invalidInput,
                       "The bandwidth asks for " + std::to_string(n) +
                           " quantizer levels, but the model has " +
                           std::to_string(numQuantizers));
  }
  Array residual = x;
  std::vector<Array> codes;
  for (int i = 0; i < n; ++i) {
    Array level = layers[i].encode(residual);
    residual = residual - layers[i].decode(level);
    codes.push_back(level);
  }
  return tensor::stack(codes, 1);
}

Array EncodecResidualVectorQuantizer::decode(const Array& codes) const {
  if (codes.ndim() != 3 || codes.shape(1) == 0) {
    throw EncodecError(EncodecError::Code::invalidInput,
                       "Codes must be [batch, levels, frames] with at least one level");
  }
  const int n = codes.shape(1);
  if (n > numQuantizers) {
    throw EncodecError(EncodecError::Code::invalidInput,
                       "Codes hold " + std::to_string(n) + " levels, but the model has " +
                           std::to_string(numQuantizers));
  }
  std::optional<Array> sum;
  for (int i = 0; i < n; ++i) {
    const Array level = tensor::take(codes, i, 1);
    if (auto bad = findCodeOutOfRange(level, codebookSize)) {
      throw EncodecError(EncodecError::Code::invalidInput,
                         codeOutOfRangeMessage(i, *bad, codebookSize));
    }
    Array rows = layers[i].decode(level);
    sum = sum ? *sum + rows : rows;
  }
  return *sum;
}

}  // namespace corvane
