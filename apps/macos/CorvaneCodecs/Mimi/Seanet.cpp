#include "CorvaneCodecs/Mimi/Seanet.h"

#include <stdexcept>
#include <string>

#include "Tensor/NN/Activations.h"
#include "Tensor/OpsElementwise.h"

namespace corvane {

using tensor::Array;
using tensor::nn::elu;

namespace {

void require(bool ok, const std::string& field, int value, const char* rule) {
  if (!ok) {
    throw std::invalid_argument("[SeanetConfig] " + field + " " + rule + ", got " +
                                std::to_string(value) + ".");
  }
}

}  // namespace

void SeanetConfig::validate() const {
  require(dimension >= 1, "dimension", dimension, "must be at least 1");
  require(channels >= 1, "channels", channels, "must be at least 1");
  require(nfilters >= 1, "nfilters", nfilters, "must be at least 1");
  require(nresidualLayers >= 0, "nresidualLayers", nresidualLayers, "must not be negative");
  require(compress >= 1, "compress", compress, "must be at least 1");
  require(ksize >= 1, "ksize", ksize, "must be at least 1");
  require(residualKsize >= 1, "residualKsize", residualKsize, "must be at least 1");
  require(lastKsize >= 1, "lastKsize", lastKsize, "must be at least 1");
  require(dilationBase >= 1, "dilationBase", dilationBase, "must be at least 1");
  for (int r : ratios) require(r >= 1, "a ratio", r, "must be at least 1");
}

Array StreamingAdd::step(const Array& lhsIn, const Array& rhsIn) {
  Array lhs = lhsHold ? tensor::concatenate({*lhsHold, lhsIn}, 2) : lhsIn;
  Array rhs = rhsHold ? tensor::concatenate({*rhsHold, rhsIn}, 2) : rhsIn;
  lhsHold.reset();
  rhsHold.reset();
  const int a = lhs.shape(2);
  const int b = rhs.shape(2);
  if (a == b) return lhs + rhs;
  if (a < b) {
    rhsHold = timeSlice(rhs, a, b);
    return lhs + timeSlice(rhs, 0, a);
  }
  lhsHold = timeSlice(lhs, b, a);
  return timeSlice(lhs, 0, b) + rhs;
}

void StreamingAdd::resetState() {
  lhsHold.reset();
  rhsHold.reset();
}

SeanetResnetBlock::SeanetResnetBlock(const SeanetConfig& cfg, int dim,
                                     const std::vector<std::pair<int, int>>& ksizesAndDilations)
    : streamingAdd(tensor::nn::make<StreamingAdd>()) {
  cfg.validate();
  const int hidden = dim / cfg.compress;
  for (size_t i = 0; i < ksizesAndDilations.size(); ++i) {
    const auto [kernel, dilation] = ksizesAndDilations[i];
    const int in = i == 0 ? dim : hidden;
    const int out = i + 1 == ksizesAndDilations.size() ? dim : hidden;
    block.push_back(tensor::nn::make<StreamableConv1d>(in, out, kernel, 1, dilation, 1, true,
                                                       cfg.causal, cfg.padMode));
  }
  if (!cfg.trueSkip) {
    shortcut =
        tensor::nn::make<StreamableConv1d>(dim, dim, 1, 1, 1, 1, true, cfg.causal, cfg.padMode);
  }
  register_module("block", block);
  register_module("streaming_add", streamingAdd);
  register_module("shortcut", shortcut);
}

Array SeanetResnetBlock::operator()(const Array& x) {
  Array y = x;
  for (const auto& c : block) y = (*c)(elu(y));
  return y + (shortcut ? shortcut(x) : x);
}

Array SeanetResnetBlock::step(const Array& x) {
  Array y = x;
  for (const auto& c : block) y = c->step(elu(y));
  return streamingAdd->step(y, shortcut ? shortcut->step(x) : x);
}

void SeanetResnetBlock::resetState() {
  if (shortcut) shortcut->resetState();
  for (const auto& c : block) c->resetState();
  streamingAdd->resetState();
}

namespace {

void addResiduals(tensor::nn::List<SeanetResnetBlock>& residuals, const SeanetConfig& cfg,
                  int dim) {
  int dilation = 1;
  for (int j = 0; j < cfg.nresidualLayers; ++j) {
    residuals.push_back(tensor::nn::make<SeanetResnetBlock>(
        cfg, dim, std::vector<std::pair<int, int>>{{cfg.residualKsize, dilation}, {1, 1}}));
    dilation *= cfg.dilationBase;
  }
}

}  // namespace

EncoderLayer::EncoderLayer(const SeanetConfig& cfg, int ratio, int mult) {
  cfg.validate();
  const int dim = mult * cfg.nfilters;
  addResiduals(residuals, cfg, dim);
  // Downsampling is causal in every configuration, so the latent frames never look ahead.
  downsample = tensor::nn::make<StreamableConv1d>(dim, 2 * dim, 2 * ratio, ratio, 1, 1, true, true,
                                                  cfg.padMode);
  register_module("residuals", residuals);
  register_module("downsample", downsample);
}

Array EncoderLayer::operator()(const Array& x) {
  Array y = x;
  for (const auto& r : residuals) y = (*r)(y);
  return downsample(elu(y));
}

Array EncoderLayer::step(const Array& x) {
  Array y = x;
  for (const auto& r : residuals) y = r->step(y);
  return downsample->step(elu(y));
}

void EncoderLayer::resetState() {
  downsample->resetState();
  for (const auto& r : residuals) r->resetState();
}

DecoderLayer::DecoderLayer(const SeanetConfig& cfg, int ratio, int mult) {
  cfg.validate();
  const int dim = mult * cfg.nfilters;
  upsample = tensor::nn::make<StreamableConvTranspose1d>(dim, dim / 2, 2 * ratio, ratio, 1, true,
                                                         cfg.causal);
  addResiduals(residuals, cfg, dim / 2);
  register_module("upsample", upsample);
  register_module("residuals", residuals);
}

Array DecoderLayer::operator()(const Array& x) {
  Array y = upsample(elu(x));
  for (const auto& r : residuals) y = (*r)(y);
  return y;
}

Array DecoderLayer::step(const Array& x) {
  Array y = upsample->step(elu(x));
  for (const auto& r : residuals) y = r->step(y);
  return y;
}

void DecoderLayer::resetState() {
  upsample->resetState();
  for (const auto& r : residuals) r->resetState();
}

SeanetEncoder::SeanetEncoder(const SeanetConfig& cfg) {
  cfg.validate();
  const int n = static_cast<int>(cfg.ratios.size());
  init_conv1d = tensor::nn::make<StreamableConv1d>(cfg.channels, cfg.nfilters, cfg.ksize, 1, 1, 1,
                                                   true, cfg.causal, cfg.padMode);
  int mult = 1;
  for (int i = n - 1; i >= 0; --i) {
    layers.push_back(tensor::nn::make<EncoderLayer>(cfg, cfg.ratios[i], mult));
    mult *= 2;
  }
  final_conv1d = tensor::nn::make<StreamableConv1d>(
      mult * cfg.nfilters, cfg.dimension, cfg.lastKsize, 1, 1, 1, true, cfg.causal, cfg.padMode);
  register_module("init_conv1d", init_conv1d);
  register_module("layers", layers);
  register_module("final_conv1d", final_conv1d);
}

Array SeanetEncoder::operator()(const Array& x) {
  Array y = init_conv1d(x);
  for (const auto& l : layers) y = (*l)(y);
  return final_conv1d(elu(y));
}

Array SeanetEncoder::step(const Array& x) {
  Array y = init_conv1d->step(x);
  for (const auto& l : layers) y = l->step(y);
  return final_conv1d->step(elu(y));
}

void SeanetEncoder::resetState() {
  init_conv1d->resetState();
  final_conv1d->resetState();
  for (const auto& l : layers) l->resetState();
}

SeanetDecoder::SeanetDecoder(const SeanetConfig& cfg) {
  cfg.validate();
  int mult = 1 << cfg.ratios.size();
  init_conv1d = tensor::nn::make<StreamableConv1d>(cfg.dimension, mult * cfg.nfilters, cfg.ksize, 1,
                                                   1, 1, true, cfg.causal, cfg.padMode);
  for (int ratio : cfg.ratios) {
    layers.push_back(tensor::nn::make<DecoderLayer>(cfg, ratio, mult));
    mult /= 2;
  }
  final_conv1d = tensor::nn::make<StreamableConv1d>(cfg.nfilters, cfg.channels, cfg.lastKsize, 1, 1,
                                                    1, true, cfg.causal, cfg.padMode);
  register_module("init_conv1d", init_conv1d);
  register_module("layers", layers);
  register_module("final_conv1d", final_conv1d);
}

Array SeanetDecoder::operator()(const Array& x) {
  Array y = init_conv1d(x);
  for (const auto& l : layers) y = (*l)(y);
  return final_conv1d(elu(y));
}

Array SeanetDecoder::step(const Array& x) {
  Array y = init_conv1d->step(x);
  for (const auto& l : layers) y = l->step(y);
  return final_conv1d->step(elu(y));
}

void SeanetDecoder::resetState() {
  init_conv1d->resetState();
  final_conv1d->resetState();
  for (const auto& l : layers) l->resetState();
}

Seanet::Seanet(const SeanetConfig& cfg)
    : encoder(tensor::nn::make<SeanetEncoder>(cfg)), decoder(tensor::nn::make<SeanetDecoder>(cfg)) {
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

}  // namespace corvane
