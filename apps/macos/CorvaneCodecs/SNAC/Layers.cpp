#include "CorvaneCodecs/SNAC/Layers.h"

#include <cmath>
#include <numeric>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/CodeRange.h"
#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/Conv.h"
#include "Tensor/Fast.h"
#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"

namespace corvane::snac {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

// A weight-normalised initial weight: uniform noise split into magnitude and direction.
std::pair<Array, Array> initialWeightNorm(const tensor::Shape& shape, int fanIn) {
  const float s = std::sqrt(1.0f / static_cast<float>(fanIn));
  const Array w = tensor::random::uniform(Array(-s), Array(s), shape);
  const Array g = weightNormMagnitude(w);
  return {g, w / (g + 1e-12f)};
}

Array channelsLast(const Array& x) { return tensor::swapaxes(x, 1, 2); }

Array repeatSteps(const Array& x, int s) {
  if (s < 2) return x;
  const int B = x.shape(0), C = x.shape(1), T = x.shape(2);
  return tensor::reshape(tensor::tile(tensor::reshape(x, {B, C, T, 1}), {1, 1, 1, s}), {B, C, T * s});
}

Array l2Normalize(const Array& x) {
  return x / tensor::maximum(tensor::sqrt(tensor::sum(tensor::square(x), 1, true)), Array(1e-12f));
}

}  // namespace

Array weightNormMagnitude(const Array& v) {
  if (v.ndim() != 3) throw std::invalid_argument("Input tensor must have 3 dimensions");
  return tensor::sqrt(tensor::sum(tensor::square(v), std::vector<int>{1, 2}, true));
}

Snake1d::Snake1d(int channels) : alpha(tensor::ones({1, channels, 1})) {
  register_parameter("alpha", alpha);
}

Array Snake1d::operator()(const Array& x) {
  if (x.ndim() < 2) throw std::invalid_argument("[Snake1d] Expected [batch, channels, ...]");
  const tensor::Shape shape = x.shape();
  const Array y = tensor::reshape(x, {shape[0], shape[1], -1});
  const Array s = tensor::sin(alpha * y);
  return tensor::reshape(y + tensor::reciprocal(alpha + 1e-9f) * tensor::square(s), shape);
}

WNConv1d::WNConv1d(int in, int out, int kernelSize_, int stride_, int padding_, int dilation_,
                   int groups_, bool withBias)
    : kernelSize(kernelSize_), stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  std::tie(weight_g, weight_v) = initialWeightNorm({out, kernelSize_, in / groups_}, in * kernelSize_);
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array WNConv1d::operator()(const Array& xIn) {
  const Array x = xIn.ndim() == 2 ? tensor::expand_dims(xIn, 0) : xIn;
  const Array w = weight_g * weight_v / (weightNormMagnitude(weight_v) + 1e-12f);
  Array y = tensor::conv1d(channelsLast(x), w, stride, padding, dilation, groups);
  if (bias) y = y + *bias;
  return channelsLast(y);
}

WNConvTranspose1d::WNConvTranspose1d(int in, int out, int kernelSize_, int stride_, int padding_,
                                     int dilation_, int outputPadding_, int groups_, bool withBias)
    : kernelSize(kernelSize_),
      padding(padding_),
      dilation(dilation_),
      stride(stride_),
      outputPadding(outputPadding_),
      groups(groups_) {
  if (groups_ != 1) throw std::invalid_argument("[WNConvTranspose1d] Only one group is supported");
  std::tie(weight_g, weight_v) = initialWeightNorm({in, kernelSize_, out / groups_}, in * kernelSize_);
  if (withBias) bias = tensor::zeros({out});
  register_parameter("bias", bias);
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
}

Array WNConvTranspose1d::operator()(const Array& x) {
  const Array w = tensor::swapaxes(weight_g * weight_v / weightNormMagnitude(weight_v), 0, 2);
  Array y = tensor::conv_transpose1d(channelsLast(x), w, stride, padding, dilation, outputPadding, groups);
  if (bias) y = y + *bias;
  return channelsLast(y);
}

Array Sequential::operator()(const Array& x) {
  Array y = x;
  for (const auto& layer : layers) y = (*layer)(y);
  tensor::eval(std::vector<Array>{y});
  return y;
}

ResidualUnit::ResidualUnit(int dim, int dilation, int kernel, int groups) : block(nn::make<Sequential>()) {
  const int p = ((kernel - 1) * dilation) / 2;
  block->layers.push_back(nn::make<Snake1d>(dim));
  block->layers.push_back(nn::make<WNConv1d>(dim, dim, kernel, 1, p, dilation, groups, true));
  block->layers.push_back(nn::make<Snake1d>(dim));
  block->layers.push_back(nn::make<WNConv1d>(dim, dim, 1, 1, 0, 1, 1, true));
  register_module("block", block);
}

Array ResidualUnit::operator()(const Array& x) { return x + (*block)(x); }

NoiseBlock::NoiseBlock(int dim) : linear(nn::make<WNConv1d>(dim, dim, 1, 1, 0, 1, 1, false)) {
  register_module("linear", linear);
}

Array NoiseBlock::operator()(const Array& x) {
  const Array n = tensor::random::normal({x.shape(0), 1, x.shape(2)});
  return x + n * (*linear)(x);
}

SinusoidalEmbeddings::SinusoidalEmbeddings(int dim, std::optional<float> scaleBase_, bool useXPos_)
    : useXPos(useXPos_), scaleBase(scaleBase_) {
  std::vector<float> inv, sc;
  for (int e = 0; e < dim; e += 2) {
    inv.push_back(1.0f / std::pow(10000.0f, static_cast<float>(e) / static_cast<float>(dim)));
    sc.push_back((static_cast<float>(e) + 0.4f * dim) / (1.4f * dim));
  }
  inv_freq = Array(inv);
  if (useXPos) scale = Array(sc);
  register_parameter("inv_freq", inv_freq);
  register_parameter("scale", scale);
}

std::pair<Array, Array> SinusoidalEmbeddings::operator()(const Array& x) const {
  const int n = x.shape(-2);
  const Array t = tensor::arange(0.0, static_cast<double>(n), 1.0);
  const Array f = tensor::matmul(tensor::reshape(t, {n, 1}), tensor::reshape(inv_freq, {1, -1}));
  const Array freqs = tensor::concatenate({f, f}, -1);
  if (!useXPos || !scaleBase || !scale) return {freqs, tensor::ones({1})};
  const Array power = tensor::reshape((t - static_cast<float>(n / 2)) / *scaleBase, {n, 1});
  const Array s = tensor::power(tensor::reshape(*scale, {1, -1}), power);
  return {freqs, tensor::concatenate({s, s}, -1)};
}

Array rotateHalf(const Array& x) {
  auto halves = tensor::split(x, 2, -1);
  return tensor::concatenate({-halves[1], halves[0]}, -1);
}

LocalMHA::LocalMHA(int dim, int windowSize_, int dimHead, bool useRotaryPosEmb)
    : norm(nn::make<nn::LayerNorm>(dim, 1e-5f)), windowSize(windowSize_) {
  if (dimHead <= 0 || dim % dimHead != 0) {
    throw std::invalid_argument("[LocalMHA] dimHead " + std::to_string(dimHead) +
                                " must be positive and divide dim " + std::to_string(dim));
  }
  heads = dim / dimHead;
  to_qkv = nn::make<nn::Linear>(dim, 3 * dim, nn::Linear::Bias::No);
  if (useRotaryPosEmb) rel_pos = nn::make<SinusoidalEmbeddings>(dimHead, static_cast<float>(windowSize_ / 2), false);
  to_out = nn::make<nn::Linear>(dim, dim, nn::Linear::Bias::No);
  register_module("norm", norm);
  register_module("to_qkv", to_qkv);
  register_module("rel_pos", rel_pos);
  register_module("to_out", to_out);
}

Array LocalMHA::operator()(const Array& x) {
  if (x.ndim() < 3) throw std::invalid_argument("[LocalMHA] Expected [batch, channels, time]");
  if (windowSize <= 0) throw std::invalid_argument("[LocalMHA] The window must be positive");
  const int B = x.shape(0), C = x.shape(1), T = x.shape(2);
  if (T < windowSize || T % windowSize != 0) {
    throw std::invalid_argument("[LocalMHA] The time length " + std::to_string(T) +
                                " is not a whole number of windows of " + std::to_string(windowSize));
  }
  const Array h = (*norm)(channelsLast(x));
  auto qkv = tensor::split((*to_qkv)(h), 3, -1);
  const int windows = T / windowSize, W = windowSize, dh = C / heads;
  // [B, T, C] -> [B, heads, windows, W, dh]
  auto split = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, windows, W, heads, dh}), {0, 3, 1, 2, 4});
  };
  Array q = split(qkv[0]), k = split(qkv[1]), v = split(qkv[2]);
  if (rel_pos) {
    auto [freqs, scale] = (*rel_pos)(k);
    const Array cosF = tensor::cos(freqs), sinF = tensor::sin(freqs);
    const Array inverse = tensor::reciprocal(scale);
    q = q * cosF * scale + rotateHalf(q) * sinF * scale;
    k = k * cosF * inverse + rotateHalf(k) * sinF * inverse;
  }
  // Each window attends only within itself: windows become attention rows of their own.
  auto rows = [&](const Array& a) { return tensor::reshape(a, {B, heads * windows, W, dh}); };
  Array out = tensor::fast::scaled_dot_product_attention(rows(q), rows(k), rows(v),
                                                         1.0f / std::sqrt(static_cast<float>(dh)));
  out = tensor::reshape(out, {B, heads, windows, W, dh});
  out = tensor::reshape(tensor::transpose(out, {0, 2, 3, 1, 4}), {B, T, C});
  return channelsLast((*to_out)(out)) + x;
}

EncoderBlock::EncoderBlock(int outputDim, std::optional<int> inputDim, int stride, int groups)
    : block(nn::make<Sequential>()) {
  const int in = inputDim.value_or(outputDim / 2);
  for (int d : {1, 3, 9}) block->layers.push_back(nn::make<ResidualUnit>(in, d, 7, groups));
  block->layers.push_back(nn::make<Snake1d>(in));
  block->layers.push_back(nn::make<WNConv1d>(in, outputDim, 2 * stride, stride, (stride + 1) / 2));
  register_module("block", block);
}

DecoderBlock::DecoderBlock(int inputDim, int outputDim, int stride, bool noise, int groups)
    : block(nn::make<Sequential>()) {
  block->layers.push_back(nn::make<Snake1d>(inputDim));
  block->layers.push_back(nn::make<WNConvTranspose1d>(inputDim, outputDim, 2 * stride, stride,
                                                      (stride + 1) / 2, 1, stride % 2, 1, true));
  if (noise) block->layers.push_back(nn::make<NoiseBlock>(outputDim));
  for (int d : {1, 3, 9}) block->layers.push_back(nn::make<ResidualUnit>(outputDim, d, 7, groups));
  register_module("block", block);
}

Encoder::Encoder(int dModel, const std::vector<int>& strides, bool depthwise,
                 std::optional<int> attnWindowSize)
    : block(nn::make<Sequential>()) {
  int d = dModel;
  block->layers.push_back(nn::make<WNConv1d>(1, d, 7, 1, 3));
  for (int s : strides) {
    d *= 2;
    block->layers.push_back(nn::make<EncoderBlock>(d, std::nullopt, s, depthwise ? d / 2 : 1));
  }
  if (attnWindowSize) block->layers.push_back(nn::make<LocalMHA>(d, *attnWindowSize, 64, true));
  block->layers.push_back(nn::make<WNConv1d>(d, d, 7, 1, 3, 1, depthwise ? d : 1));
  register_module("block", block);
}

Decoder::Decoder(int inputChannel, int channels, const std::vector<int>& rates, bool noise,
                 bool depthwise, std::optional<int> attnWindowSize, int dOut)
    : model(nn::make<Sequential>()) {
  if (depthwise) {
    model->layers.push_back(nn::make<WNConv1d>(inputChannel, inputChannel, 7, 1, 3, 1, inputChannel));
    model->layers.push_back(nn::make<WNConv1d>(inputChannel, channels, 1, 1, 0));
  } else {
    model->layers.push_back(nn::make<WNConv1d>(inputChannel, channels, 7, 1, 3));
  }
  if (attnWindowSize) model->layers.push_back(nn::make<LocalMHA>(channels, *attnWindowSize, 64, true));
  int width = channels;
  for (int s : rates) {
    const int out = width / 2;
    model->layers.push_back(nn::make<DecoderBlock>(width, out, s, noise, depthwise ? out : 1));
    width = out;
  }
  model->layers.push_back(nn::make<Snake1d>(width));
  model->layers.push_back(nn::make<WNConv1d>(width, dOut, 7, 1, 3));
  model->layers.push_back(nn::make<nn::Tanh>());
  register_module("model", model);
}

VectorQuantize::VectorQuantize(int inputDim, int codebookSize_, int codebookDim_, int stride_)
    : codebookSize(codebookSize_),
      codebookDim(codebookDim_),
      stride(stride_),
      in_proj(nn::make<WNConv1d>(inputDim, codebookDim_, 1)),
      out_proj(nn::make<WNConv1d>(codebookDim_, inputDim, 1)),
      codebook(nn::make<nn::Embedding>(codebookSize_, codebookDim_)) {
  register_module("in_proj", in_proj);
  register_module("out_proj", out_proj);
  register_module("codebook", codebook);
}

Array VectorQuantize::embedCode(const Array& codes) const { return tensor::take(codebook->weight, codes, 0); }

Array VectorQuantize::decodeCode(const Array& codes) const { return tensor::swapaxes(embedCode(codes), 1, 2); }

std::pair<Array, Array> VectorQuantize::decodeLatents(const Array& latents) const {
  const int B = latents.shape(0), T = latents.shape(2);
  const Array e = l2Normalize(tensor::reshape(channelsLast(latents), {B * T, latents.shape(1)}));
  const Array c = l2Normalize(codebook->weight);
  const Array distance = tensor::sum(tensor::square(e), 1, true) -
                         2.0f * tensor::matmul(e, tensor::transpose(c)) +
                         tensor::transpose(tensor::sum(tensor::square(c), 1, true));
  const Array indices = tensor::reshape(tensor::argmax(-distance, 1), {B, T});
  return {decodeCode(indices), indices};
}

std::pair<Array, Array> VectorQuantize::operator()(const Array& zIn) {
  Array z = zIn;
  if (stride >= 2) {
    const int B = z.shape(0), C = z.shape(1), frames = z.shape(2) / stride;
    z = tensor::slice(z, {0, 0, 0}, {B, C, frames * stride});
    z = tensor::mean(tensor::reshape(z, {B, C, frames, stride}), -1);
  }
  const Array ze = (*in_proj)(z);
  auto [zq, indices] = decodeLatents(ze);
  return {repeatSteps((*out_proj)(zq), stride), indices};
}

ResidualVectorQuantize::ResidualVectorQuantize(int inputDim, int codebookSize_, int codebookDim_,
                                               const std::vector<int>& vqStrides)
    : nCodebooks(static_cast<int>(vqStrides.size())), codebookDim(codebookDim_), codebookSize(codebookSize_) {
  for (int s : vqStrides) quantizers.emplace_back(inputDim, codebookSize_, codebookDim_, s);
  register_module("quantizers", quantizers);
}

std::pair<Array, std::vector<Array>> ResidualVectorQuantize::operator()(const Array& z) {
  Array out = tensor::zeros(z.shape());
  Array residual = z;
  std::vector<Array> codes;
  for (const auto& q : quantizers) {
    auto [zi, idx] = (*q)(residual);
    out = out + zi;
    residual = residual - zi;
    codes.push_back(idx);
  }
  return {out, codes};
}

Array ResidualVectorQuantize::fromCodes(const std::vector<Array>& codes) {
  auto refuse = [](const std::string& m) { throw SNACError(SNACError::Kind::invalidCodes, m); };
  if (static_cast<int>(codes.size()) < nCodebooks) {
    refuse("Expected " + std::to_string(nCodebooks) + " code arrays, got " + std::to_string(codes.size()));
  }
  std::optional<std::pair<int, int64_t>> frame;  // batch and latent length
  for (int i = 0; i < nCodebooks; ++i) {
    const Array& c = codes[i];
    if (c.ndim() != 2) refuse("Code array " + std::to_string(i) + " must be [batch, codes]");
    const std::pair<int, int64_t> here{c.shape(0), static_cast<int64_t>(c.shape(1)) * quantizers[i].stride};
    if (frame && here != *frame) {
      refuse("Code array " + std::to_string(i) + " does not cover the same batch and time as array 0");
    }
    frame = here;
    if (auto bad = findCodeOutOfRange(c, codebookSize)) refuse(codeOutOfRangeMessage(i, *bad, codebookSize));
  }
  std::optional<Array> out;
  for (int i = 0; i < nCodebooks; ++i) {
    auto& q = quantizers[i];
    const Array part = repeatSteps((*q.out_proj)(q.decodeCode(codes[i])), q.stride);
    out = out ? *out + part : part;
    tensor::eval(std::vector<Array>{*out});
  }
  if (!out) refuse("The quantizer has no codebooks");
  return *out;
}

namespace {

int64_t leastCommonMultiple(const std::vector<int>& strides, std::optional<int> window) {
  int64_t m = 1;
  for (int s : strides) m = std::lcm(m, static_cast<int64_t>(s));
  if (window) m = std::lcm(m, static_cast<int64_t>(*window));
  return m;
}

}  // namespace

SNACConfig SNACConfig::fromJSON(const nlohmann::json& json) {
  decoding::expectObject(json, "");
  SNACConfig c;
  c.samplingRate = decoding::required<int>(json, "sampling_rate", "");
  c.encoderDim = decoding::required<int>(json, "encoder_dim", "");
  c.encoderRates = decoding::required<std::vector<int>>(json, "encoder_rates", "");
  c.latentDim = decoding::optional<int>(json, "latent_dim", "");
  c.decoderDim = decoding::required<int>(json, "decoder_dim", "");
  c.decoderRates = decoding::required<std::vector<int>>(json, "decoder_rates", "");
  c.attnWindowSize = decoding::optional<int>(json, "attn_window_size", "");
  c.codebookSize = decoding::required<int>(json, "codebook_size", "");
  c.codebookDim = decoding::required<int>(json, "codebook_dim", "");
  c.vqStrides = decoding::required<std::vector<int>>(json, "vq_strides", "");
  c.noise = decoding::required<bool>(json, "noise", "");
  c.depthwise = decoding::required<bool>(json, "depthwise", "");
  c.validate();
  return c;
}

std::string SNACConfig::toJSON() const {
  nlohmann::ordered_json j;
  j["sampling_rate"] = samplingRate;
  j["encoder_dim"] = encoderDim;
  j["encoder_rates"] = encoderRates;
  if (latentDim) j["latent_dim"] = *latentDim;
  j["decoder_dim"] = decoderDim;
  j["decoder_rates"] = decoderRates;
  if (attnWindowSize) j["attn_window_size"] = *attnWindowSize;
  j["codebook_size"] = codebookSize;
  j["codebook_dim"] = codebookDim;
  j["vq_strides"] = vqStrides;
  j["noise"] = noise;
  j["depthwise"] = depthwise;
  return j.dump();
}

void SNACConfig::validate() const {
  checkConfigRange(samplingRate, 1, 1 << 24, "sampling_rate");
  checkConfigRange(encoderDim, 1, 1 << 14, "encoder_dim");
  checkedRateProduct(encoderRates, "encoder_rates");
  const int64_t encoderOut = static_cast<int64_t>(encoderDim) << encoderRates.size();
  if (encoderOut > (1 << 16)) refuseConfigValue("encoder_dim", "The widest encoder stage is too wide");
  if (latentDim) checkConfigRange(*latentDim, 1, 1 << 16, "latent_dim");
  checkConfigRange(decoderDim, 1, 1 << 16, "decoder_dim");
  checkedRateProduct(decoderRates, "decoder_rates");
  if (decoderDim % (int64_t{1} << decoderRates.size()) != 0) {
    refuseConfigValue("decoder_dim", "The decoder width must halve at every rate");
  }
  checkConfigRange(codebookSize, 1, 1 << 20, "codebook_size");
  checkConfigRange(codebookDim, 1, 1 << 16, "codebook_dim");
  if (vqStrides.empty()) refuseConfigValue("vq_strides", "At least one codebook stride is needed");
  checkedRateProduct(vqStrides, "vq_strides");
  if (attnWindowSize) {
    checkConfigRange(*attnWindowSize, 1, 1 << 16, "attn_window_size");
    if (encoderOut % 64 != 0 || decoderDim % 64 != 0) {
      refuseConfigValue("attn_window_size", "Attention needs widths that are multiples of its 64-wide heads");
    }
  }
  if (leastCommonMultiple(vqStrides, attnWindowSize) > (1 << 20)) {
    refuseConfigValue("vq_strides", "The padding unit is too large");
  }
}

SNAC::SNAC(const SNACConfig& c)
    : samplingRate((c.validate(), c.samplingRate)),
      encoderDim(c.encoderDim),
      encoderRates(c.encoderRates),
      decoderDim(c.decoderDim),
      decoderRates(c.decoderRates),
      latentDim(c.latentDim.value_or(c.encoderDim << c.encoderRates.size())),
      hopLength(static_cast<int>(checkedRateProduct(c.encoderRates, "encoder_rates"))),
      nCodebooks(static_cast<int>(c.vqStrides.size())),
      codebookSize(c.codebookSize),
      codebookDim(c.codebookDim),
      vqStrides(c.vqStrides),
      attnWindowSize(c.attnWindowSize),
      encoder(nn::make<Encoder>(c.encoderDim, c.encoderRates, c.depthwise, c.attnWindowSize)),
      quantizer(nn::make<ResidualVectorQuantize>(latentDim, c.codebookSize, c.codebookDim, c.vqStrides)),
      decoder(nn::make<Decoder>(latentDim, c.decoderDim, c.decoderRates, c.noise, c.depthwise,
                                c.attnWindowSize, 1)) {
  register_module("encoder", encoder);
  register_module("quantizer", quantizer);
  register_module("decoder", decoder);
}

int64_t SNAC::paddingUnit() const {
  return static_cast<int64_t>(hopLength) * leastCommonMultiple(vqStrides, attnWindowSize);
}

Array SNAC::preprocess(const Array& x) const {
  if (x.ndim() != 3) throw std::invalid_argument("[SNAC] Expected a waveform [batch, 1, samples]");
  const int64_t L = x.shape(-1), d = paddingUnit();
  const int64_t P = (L + d - 1) / d * d;
  if (P == L) return x;
  return tensor::pad(x, {{0, 0}, {0, 0}, {0, static_cast<int>(P - L)}});
}

std::pair<Array, std::vector<Array>> SNAC::operator()(const Array& x) {
  const int L = x.shape(-1);
  auto [zq, codes] = (*quantizer)((*encoder)(preprocess(x)));
  const Array y = (*decoder)(zq);
  return {tensor::slice(y, {0, 0, 0}, {y.shape(0), y.shape(1), L}), codes};
}

std::vector<Array> SNAC::encode(const Array& x) {
  if (x.ndim() != 3 || x.shape(1) != 1) throw std::invalid_argument("[SNAC] Expected a waveform [batch, 1, samples]");
  return (*quantizer)((*encoder)(preprocess(x))).second;
}

Array SNAC::decode(const std::vector<Array>& codes) { return (*decoder)(quantizer->fromCodes(codes)); }

std::shared_ptr<SNAC> SNAC::fromConfig(const std::filesystem::path& configFile) {
  return std::make_shared<SNAC>(SNACConfig::fromJSON(readJSONFile(configFile)));
}

std::shared_ptr<SNAC> SNAC::fromModelDirectory(const std::filesystem::path& directory) {
  const auto weights = directory / "model.safetensors";
  if (!std::filesystem::exists(weights)) {
    throw SNACError(SNACError::Kind::modelNotFound, "Could not find model at " + weights.string());
  }
  auto model = fromConfig(directory / "config.json");
  loadVerifiedWeights(*model, weights);
  return model;
}

std::shared_ptr<SNAC> SNAC::fromPretrained(const std::string& repoId, const HubCache& cache) {
  const auto repo = RepoID::parse(repoId);
  if (!repo) throw SNACError(SNACError::Kind::invalidRepository, "Invalid repository ID: " + repoId);
  return fromModelDirectory(ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache));
}

}  // namespace corvane::snac
