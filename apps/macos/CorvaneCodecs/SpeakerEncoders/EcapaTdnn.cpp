#include "CorvaneCodecs/SpeakerEncoders/EcapaTdnn.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/SpeechCodecHelpers.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

[[noreturn]] void refuseEcapa(const std::string& message) {
  throw std::invalid_argument("[EcapaTdnn] " + message);
}

std::vector<int> merged(const std::vector<int>& given, const std::vector<int>& defaults) {
  std::vector<int> out = defaults;
  for (size_t i = 0; i < out.size() && i < given.size(); ++i) out[i] = given[i];
  return out;
}

std::shared_ptr<nn::BatchNorm> ecapaBatchNorm(int c) { return nn::make<nn::BatchNorm>(c, 1e-5f, 0.1f); }

}  // namespace

EcapaTdnnConfig::EcapaTdnnConfig(int inputSize_, int channels_, int embedDim_, const std::vector<int>& kernelSizes_,
                                 const std::vector<int>& dilations_, int attentionChannels_, int res2netScale_,
                                 int seChannels_, bool globalContext_, bool reflectPadding_)
    : inputSize(inputSize_),
      channels(channels_),
      embedDim(embedDim_),
      kernelSizes(merged(kernelSizes_, {5, 3, 3, 3, 1})),
      dilations(merged(dilations_, {1, 2, 3, 4, 1})),
      attentionChannels(attentionChannels_),
      res2netScale(res2netScale_),
      seChannels(seChannels_),
      globalContext(globalContext_),
      reflectPadding(reflectPadding_) {}

EcapaTdnnConfig EcapaTdnnConfig::fromJSON(const nlohmann::json& j) {
  // The shared decoders refuseEcapa fractional and out-of-range numbers, which a plain get<int>
  // would convert with undefined results.
  const EcapaTdnnConfig d;
  decoding::expectObject(j, "");
  auto get = [&](const char* key, auto fallback) {
    return decoding::optional<decltype(fallback)>(j, key, "").value_or(fallback);
  };
  return EcapaTdnnConfig(get("inputSize", d.inputSize), get("channels", d.channels), get("embedDim", d.embedDim),
                         get("kernelSizes", d.kernelSizes), get("dilations", d.dilations),
                         get("attentionChannels", d.attentionChannels), get("res2netScale", d.res2netScale),
                         get("seChannels", d.seChannels), get("globalContext", d.globalContext),
                         get("reflectPadding", d.reflectPadding));
}

nlohmann::json EcapaTdnnConfig::toJSON() const {
  nlohmann::ordered_json j;
  j["inputSize"] = inputSize;
  j["channels"] = channels;
  j["embedDim"] = embedDim;
  j["kernelSizes"] = kernelSizes;
  j["dilations"] = dilations;
  j["attentionChannels"] = attentionChannels;
  j["res2netScale"] = res2netScale;
  j["seChannels"] = seChannels;
  j["globalContext"] = globalContext;
  j["reflectPadding"] = reflectPadding;
  return nlohmann::json::parse(j.dump());
}

TDNNBlock::TDNNBlock(int in, int out, int kernel, int dilation, bool reflectPadding_)
    : padding((kernel - 1) * dilation / 2),
      reflectPadding(reflectPadding_),
      conv(in, out, kernel, 1, reflectPadding_ ? 0 : (kernel - 1) * dilation / 2, dilation),
      norm(ecapaBatchNorm(out)) {
  register_module("conv", conv);
  register_module("norm", norm);
}

Array TDNNBlock::operator()(const Array& x) {
  return norm(nn::relu(conv(reflectPadding ? reflectPadTime(x, padding) : x)));
}

Res2NetBlock::Res2NetBlock(int channels, int scale_, int kernel, int dilation, bool reflectPadding) : scale(scale_) {
  for (int i = 0; i + 1 < scale; ++i) {
    blocks.emplace_back(channels / scale, channels / scale, kernel, dilation, reflectPadding);
  }
  register_module("blocks", blocks);
}

Array Res2NetBlock::operator()(const Array& x) {
  if (scale == 1) return x;
  const auto parts = tensor::split(x, scale, -1);
  std::vector<Array> ys{parts[0]};
  for (int i = 1; i < scale; ++i) {
    const Array input = i == 1 ? parts[1] : parts[static_cast<size_t>(i)] + ys.back();
    ys.push_back(blocks[static_cast<size_t>(i - 1)](input));
  }
  return tensor::concatenate(ys, -1);
}

SEBlock::SEBlock(int channels, int seChannels) : conv1(channels, seChannels, 1), conv2(seChannels, channels, 1) {
  register_module("conv1", conv1);
  register_module("conv2", conv2);
}

Array SEBlock::operator()(const Array& x) {
  const Array s = tensor::sigmoid(conv2(nn::relu(conv1(tensor::mean(x, 1, true)))));
  return x * s;
}

SERes2NetBlock::SERes2NetBlock(int channels, int scale, int seChannels, int kernel, int dilation, bool reflectPadding)
    : tdnn1(channels, channels, 1, 1, reflectPadding),
      res2net_block(channels, scale, kernel, dilation, reflectPadding),
      tdnn2(channels, channels, 1, 1, reflectPadding),
      se_block(channels, seChannels) {
  register_module("tdnn1", tdnn1);
  register_module("res2net_block", res2net_block);
  register_module("tdnn2", tdnn2);
  register_module("se_block", se_block);
}

Array SERes2NetBlock::operator()(const Array& x) { return se_block(tdnn2(res2net_block(tdnn1(x)))) + x; }

AttentiveStatisticsPooling::AttentiveStatisticsPooling(int channels, int attentionChannels, bool globalContext_)
    : globalContext(globalContext_),
      tdnn(globalContext_ ? 3 * channels : channels, attentionChannels, 1, 1, false),
      conv(attentionChannels, channels, 1) {
  register_module("tdnn", tdnn);
  register_module("conv", conv);
}

Array AttentiveStatisticsPooling::operator()(const Array& x) {
  Array a = x;
  if (globalContext) {
    const Array m = tensor::broadcast_to(tensor::mean(x, 1, true), x.shape());
    const Array sd = tensor::broadcast_to(tensor::sqrt(tensor::var(x, 1, true) + Array(1e-9f)), x.shape());
    a = tensor::concatenate({x, m, sd}, -1);
  }
  const Array w = tensor::softmax(conv(tensor::tanh(tdnn(a))), 1);
  const Array mean = tensor::sum(w * x, 1);
  const Array var = tensor::sum(w * x * x, 1) - mean * mean;
  return tensor::concatenate({mean, tensor::sqrt(tensor::maximum(var, Array(1e-9f)))}, -1);
}

EcapaTdnnBackbone::EcapaTdnnBackbone(const EcapaTdnnConfig& c) : config(c) {
  for (int v : {c.inputSize, c.channels, c.embedDim, c.attentionChannels, c.res2netScale, c.seChannels}) {
    if (v < 1 || v > 65536) refuseEcapa("Sizes must be 1 to 65536, got " + std::to_string(v) + ".");
  }
  for (int v : c.kernelSizes) {
    if (v < 1 || v > 4096) refuseEcapa("Kernel sizes must be 1 to 4096, got " + std::to_string(v) + ".");
  }
  for (int v : c.dilations) {
    if (v < 1 || v > 4096) refuseEcapa("Dilations must be 1 to 4096, got " + std::to_string(v) + ".");
  }
  if (c.kernelSizes.size() != 5 || c.dilations.size() != 5) refuseEcapa("Five kernel sizes and dilations are needed.");
  if (c.channels % c.res2netScale != 0) {
    refuseEcapa("channels (" + std::to_string(c.channels) + ") must be divisible by res2netScale (" +
           std::to_string(c.res2netScale) + ").");
  }
  const int C = c.channels;
  block0 = nn::make<TDNNBlock>(c.inputSize, C, c.kernelSizes[0], 1, c.reflectPadding);
  block1 = nn::make<SERes2NetBlock>(C, c.res2netScale, c.seChannels, c.kernelSizes[1], c.dilations[1], c.reflectPadding);
  block2 = nn::make<SERes2NetBlock>(C, c.res2netScale, c.seChannels, c.kernelSizes[2], c.dilations[2], c.reflectPadding);
  block3 = nn::make<SERes2NetBlock>(C, c.res2netScale, c.seChannels, c.kernelSizes[3], c.dilations[3], c.reflectPadding);
  mfa = nn::make<TDNNBlock>(3 * C, 3 * C, c.kernelSizes[4], 1, c.reflectPadding);
  asp = nn::make<AttentiveStatisticsPooling>(3 * C, c.attentionChannels, c.globalContext);
  asp_bn = ecapaBatchNorm(6 * C);
  fc = nn::make<nn::Conv1d>(6 * C, c.embedDim, 1);
  register_module("block0", block0);
  register_module("block1", block1);
  register_module("block2", block2);
  register_module("block3", block3);
  register_module("mfa", mfa);
  register_module("asp", asp);
  register_module("asp_bn", asp_bn);
  register_module("fc", fc);
}

Array EcapaTdnnBackbone::operator()(const Array& x0) {
  if (x0.ndim() != 3 || x0.shape(2) != config.inputSize || x0.shape(1) < 1) {
    refuseEcapa("Features must be [B, T, " + std::to_string(config.inputSize) + "] with at least one frame.");
  }
  const Array x = block0(x0);
  const Array y1 = block1(x), y2 = block2(y1), y3 = block3(y2);
  const Array h = mfa(tensor::concatenate({y1, y2, y3}, -1));
  const Array s = asp_bn(asp(h));
  Array e = fc(tensor::expand_dims(s, 1));
  if (e.shape(1) == 1) return tensor::squeeze(e, 1);
  return e.shape(2) == 1 ? tensor::squeeze(e, 2) : e;
}

}  // namespace corvane
