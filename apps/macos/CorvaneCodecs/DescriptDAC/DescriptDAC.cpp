#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCodecs/DACVAELayers/DACVAELayers.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

// ---- encoder and decoder -------------------------------------------------------------------

namespace {
std::shared_ptr<BigVGANWNConv1d> conv(int in, int out, int kernel, int stride = 1, int padding = 0, int dilation = 1) {
  return nn::make<BigVGANWNConv1d>(in, out, kernel, stride, padding, dilation, 1, true);
}
}  // namespace

DescriptSnake1d::DescriptSnake1d(int channels) : alpha(tensor::ones({1, 1, channels})) {
  register_parameter("alpha", alpha);
}

Array DescriptSnake1d::operator()(const Array& x) { return snake(x, alpha); }

Array DescriptSequence::operator()(const Array& x) {
  Array y = x;
  for (auto& layer : layers_) y = (*layer)(y);
  return y;
}

DescriptResidualUnit::DescriptResidualUnit(int dim, int dilation) {
  layers_.push_back(nn::make<DescriptSnake1d>(dim));
  layers_.push_back(conv(dim, dim, 7, 1, 3 * dilation, dilation));
  layers_.push_back(nn::make<DescriptSnake1d>(dim));
  layers_.push_back(conv(dim, dim, 1));
}

Array DescriptResidualUnit::operator()(const Array& x) {
  const Array y = DescriptSequence::operator()(x);
  const int length = x.shape()[1];
  const int diff = length - y.shape()[1];
  if (diff < 2) return x + y;
  const int p = diff / 2;
  return tensor::slice(x, {0, p, 0}, {x.shape()[0], length - p, x.shape()[2]}) + y;
}

DescriptEncoderBlock::DescriptEncoderBlock(int dim, int stride) {
  const int h = dim / 2;
  for (int d : {1, 3, 9}) layers_.push_back(nn::make<DescriptResidualUnit>(h, d));
  layers_.push_back(nn::make<DescriptSnake1d>(h));
  layers_.push_back(conv(h, dim, 2 * stride, stride, (stride + 1) / 2));
}

DescriptDecoderBlock::DescriptDecoderBlock(int inputDim, int outputDim, int stride) {
  layers_.push_back(nn::make<DescriptSnake1d>(inputDim));
  layers_.push_back(nn::make<BigVGANWNConvTranspose1d>(inputDim, outputDim, 2 * stride, stride, (stride + 1) / 2, 1, 0,
                                                       1, true));
  for (int d : {1, 3, 9}) layers_.push_back(nn::make<DescriptResidualUnit>(outputDim, d));
}

DescriptEncoder::DescriptEncoder(int dModel, const std::vector<int>& strides, int dLatent) {
  layers_.push_back(conv(1, dModel, 7, 1, 3));
  int d = dModel;
  for (int s : strides) {
    d *= 2;
    layers_.push_back(nn::make<DescriptEncoderBlock>(d, s));
  }
  encDim = d;
  layers_.push_back(nn::make<DescriptSnake1d>(d));
  layers_.push_back(conv(d, dLatent, 3, 1, 1));
}

Array DescriptEncoder::operator()(const Array& x) { return tensor::swapaxes(DescriptSequence::operator()(x), 1, 2); }

DescriptDecoder::DescriptDecoder(int inputChannel, int channels, const std::vector<int>& rates, int dOut)
    : DescriptSequence("model") {
  layers_.push_back(conv(inputChannel, channels, 7, 1, 3));
  for (size_t i = 0; i < rates.size(); ++i) {
    layers_.push_back(nn::make<DescriptDecoderBlock>(channels >> i, channels >> (i + 1), rates[i]));
  }
  const int last = channels >> rates.size();
  layers_.push_back(nn::make<DescriptSnake1d>(last));
  layers_.push_back(conv(last, dOut, 7, 1, 3));
  layers_.push_back(nn::make<nn::Tanh>());
}

// ---- quantizer -----------------------------------------------------------------------------

DescriptVectorQuantize::DescriptVectorQuantize(int inputDim, int codebookSize_, int codebookDim_)
    : codebookSize(codebookSize_),
      codebookDim(codebookDim_),
      inProj(conv(inputDim, codebookDim_, 1)),
      outProj(conv(codebookDim_, inputDim, 1)),
      codebook(codebookSize_, codebookDim_) {
  register_module("inProj", inProj);
  register_module("outProj", outProj);
  register_module("codebook", codebook);
}

Array DescriptVectorQuantize::project(BigVGANWNConv1d& layer, const Array& x) {
  return tensor::swapaxes(layer(tensor::swapaxes(x, 1, 2)), 1, 2);
}

namespace {
Array l2Normalised(const Array& v) {
  const Array norm = tensor::sqrt(tensor::sum(tensor::square(v), 1, true));
  return v / tensor::maximum(norm, Array(1e-12f));
}
}  // namespace

std::pair<Array, Array> DescriptVectorQuantize::decodeLatents(const Array& latents) {
  const int batch = latents.shape()[0], frames = latents.shape()[2];
  const Array e = l2Normalised(tensor::reshape(tensor::swapaxes(latents, 1, 2), {batch * frames, codebookDim}));
  const Array c = l2Normalised(tensor::astype(codebook->weight, tensor::Dtype::Float32));
  const Array dist = tensor::sum(tensor::square(e), 1, true) - Array(2.0f) * tensor::matmul(e, tensor::transpose(c)) +
                     tensor::transpose(tensor::sum(tensor::square(c), 1, true));
  const Array indices = tensor::reshape(tensor::argmax(-dist, 1), {batch, frames});
  return {decodeCode(indices), indices};
}

Array DescriptVectorQuantize::embedCode(const Array& indices) { return tensor::take(codebook->weight, indices, 0); }

Array DescriptVectorQuantize::decodeCode(const Array& indices) { return tensor::swapaxes(embedCode(indices), 1, 2); }

DescriptVectorQuantize::Result DescriptVectorQuantize::operator()(const Array& z) {
  const Array zE = project(*inProj, z);
  auto [zq, indices] = decodeLatents(zE);
  zq = tensor::astype(zq, tensor::Dtype::Float32);
  const Array commitment = tensor::mean(tensor::square(zE - zq), {1, 2});
  // No gradients flow here, so the straight-through estimate is the quantized value itself.
  return Result{project(*outProj, zq), commitment, commitment, indices, zE};
}

DescriptResidualVectorQuantize::DescriptResidualVectorQuantize(int inputDim, int nCodebooks_, int codebookSize_,
                                                               int codebookDim_)
    : nCodebooks(nCodebooks_), codebookDim(static_cast<size_t>(std::max(nCodebooks_, 0)), codebookDim_),
      codebookSize(codebookSize_) {
  dac::requirePositive(nCodebooks, "n_codebooks");
  for (int j = 0; j < nCodebooks; ++j) quantizers.push_back(nn::make<DescriptVectorQuantize>(inputDim, codebookSize, codebookDim_));
  register_module("quantizers", quantizers);
}

DescriptResidualVectorQuantize::Result DescriptResidualVectorQuantize::operator()(const Array& z,
                                                                                  std::optional<int> nQuantizers) {
  const int n = std::min(nQuantizers.value_or(nCodebooks), nCodebooks);
  dac::requirePositive(n, "nQuantizers");
  Array zQ(0.0f), commitment(0.0f), codebookLoss(0.0f), residual = z;
  std::vector<Array> codes, latents;
  for (int j = 0; j < n; ++j) {
    auto r = quantizers[static_cast<size_t>(j)](residual);
    zQ = zQ + r.zQ;
    residual = residual - r.zQ;
    commitment = commitment + tensor::mean(r.commitmentLoss);
    codebookLoss = codebookLoss + tensor::mean(r.codebookLoss);
    codes.push_back(r.indices);
    latents.push_back(r.zE);
  }
  return Result{zQ, tensor::stack(codes, 1), tensor::concatenate(latents, 1), commitment, codebookLoss};
}

DescriptResidualVectorQuantize::Decoded DescriptResidualVectorQuantize::fromCodes(const Array& codes) {
  dac::requireRank(codes, 3, "Codes [batch, codebooks, frames]");
  const int n = codes.shape()[1];
  if (n < 1 || n > nCodebooks) {
    throw std::invalid_argument("Codes hold " + std::to_string(n) + " codebooks; this quantizer has " +
                                std::to_string(nCodebooks));
  }
  // Every code must index its codebook: a wrapped index (−1) would decode as another entry.
  const Array ints = tensor::astype(codes, tensor::Dtype::Int64);
  for (int j = 0; j < n; ++j) {
    const Array row = tensor::take(ints, j, 1);
    const auto low = tensor::min(row).item<std::int64_t>(), high = tensor::max(row).item<std::int64_t>();
    for (std::int64_t value : {low, high}) {
      if (value < 0 || value >= codebookSize) {
        throw std::invalid_argument("Code " + std::to_string(value) + " of codebook " + std::to_string(j) +
                                    " is outside [0, " + std::to_string(codebookSize) + ")");
      }
    }
  }
  Array zQ(0.0f);
  std::vector<Array> zP;
  for (int j = 0; j < n; ++j) {
    auto& q = quantizers[static_cast<size_t>(j)];
    const Array zp = tensor::astype(q.decodeCode(tensor::astype(tensor::take(ints, j, 1), tensor::Dtype::Int32)),
                                    tensor::Dtype::Float32);
    zQ = zQ + DescriptVectorQuantize::project(*q.outProj, zp);
    zP.push_back(zp);
  }
  return Decoded{zQ, tensor::concatenate(zP, 1), codes};
}

DescriptResidualVectorQuantize::Decoded DescriptResidualVectorQuantize::fromLatents(const Array& latents) {
  dac::requireRank(latents, 3, "Latents [batch, channels, frames]");
  const int channels = latents.shape()[1];
  Array zQ(0.0f);
  std::vector<Array> zP, codes;
  int offset = 0;
  for (size_t j = 0; j < codebookDim.size() && offset + codebookDim[j] <= channels; ++j) {
    const Array slice = tensor::slice(latents, {0, offset, 0},
                                      {latents.shape()[0], offset + codebookDim[j], latents.shape()[2]});
    auto [zp, idx] = quantizers[j].decodeLatents(slice);
    const Array zpf = tensor::astype(zp, tensor::Dtype::Float32);
    zQ = zQ + DescriptVectorQuantize::project(*quantizers[j].outProj, zpf);
    zP.push_back(zpf);
    codes.push_back(idx);
    offset += codebookDim[j];
  }
  if (codes.empty()) throw std::invalid_argument("Latents narrower than the first codebook select no codebook");
  return Decoded{zQ, tensor::concatenate(zP, 1), tensor::stack(codes, 1)};
}

// ---- codec ---------------------------------------------------------------------------------

namespace {

// Rates already validated as dimensions.
std::vector<int> dims(const std::vector<std::int64_t>& values) { return {values.begin(), values.end()}; }

std::int64_t product(const std::vector<std::int64_t>& values) {
  std::int64_t p = 1;
  for (std::int64_t v : values) p *= v;
  return p;
}

// The first `length` steps of axis 1, zero-padded when shorter.
Array fitLength(const Array& audio, std::int64_t length) {
  const int have = audio.shape()[1];
  if (have < length) return tensor::pad(audio, {1}, {0}, {static_cast<int>(length - have)});
  return tensor::slice(audio, {0, 0, 0}, {audio.shape()[0], static_cast<int>(length), audio.shape()[2]});
}

}  // namespace

DescriptDAC::DescriptDAC(const DescriptDACConfig& config_)
    : config((config_.validate(), config_)),
      encoderDim(config.encoderDim),
      encoderRates(config.encoderRates),
      latentDim(config.latentChannels()),
      decoderDim(config.decoderDim),
      decoderRates(config.decoderRates),
      sampleRate(config.sampleRate),
      hopLength(product(config.encoderRates)) {
  encoder = nn::make<DescriptEncoder>(static_cast<int>(encoderDim), dims(encoderRates),
                                      static_cast<int>(latentDim));
  quantizer = nn::make<DescriptResidualVectorQuantize>(static_cast<int>(latentDim), static_cast<int>(config.nCodebooks),
                                                       static_cast<int>(config.codebookSize),
                                                       static_cast<int>(config.codebookDim));
  decoder = nn::make<DescriptDecoder>(static_cast<int>(latentDim), static_cast<int>(decoderDim),
                                      dims(decoderRates), 1);
  register_module("encoder", encoder);
  register_module("quantizer", quantizer);
  register_module("decoder", decoder);
}

Array DescriptDAC::preprocess(const Array& audio, std::optional<std::int64_t> rate) const {
  if (rate && *rate != sampleRate) {
    throw std::invalid_argument("Audio at " + std::to_string(*rate) + " Hz given to a codec of " +
                                std::to_string(sampleRate) + " Hz; resample it first");
  }
  dac::requireRank(audio, 3, "Audio [batch, samples, 1]");
  const std::int64_t length = audio.shape()[1];
  const auto target = static_cast<std::int64_t>(std::ceil(static_cast<double>(length) / static_cast<double>(hopLength)) *
                                                static_cast<double>(hopLength));
  if (target - length <= 0) return audio;
  return tensor::pad(audio, {1}, {0}, {static_cast<int>(target - length)});
}

DescriptResidualVectorQuantize::Result DescriptDAC::encode(const Array& audio, std::optional<int> nQuantizers) {
  dac::requireRank(audio, 3, "Audio [batch, samples, 1]");
  return (*quantizer)(encoder(audio), nQuantizers);
}

Array DescriptDAC::decode(const Array& z) {
  dac::requireRank(z, 3, "Latents [batch, latentDim, frames]");
  return decoder(tensor::swapaxes(z, 1, 2));
}

Array DescriptDAC::decodeFromCodes(const Array& codes) { return decode(quantizer->fromCodes(codes).zQ); }

DescriptDAC::RoundTrip DescriptDAC::operator()(const Array& audio, std::optional<std::int64_t> rate,
                                               std::optional<int> nQuantizers, bool useRVQ) {
  const std::int64_t length = audio.shape().size() > 1 ? audio.shape()[1] : 0;
  const Array z = encoder(preprocess(audio, rate));
  RoundTrip out{Array(), z, Array(), Array(), Array(0.0f), Array(0.0f)};
  if (useRVQ) {
    auto q = (*quantizer)(z, nQuantizers);
    out.z = q.zQ;
    out.codes = q.codes;
    out.latents = q.latents;
    out.commitmentLoss = q.commitmentLoss;
    out.codebookLoss = q.codebookLoss;
  } else {
    out.codes = tensor::zeros({z.shape()[0], 0, z.shape()[2]}, tensor::Dtype::Int32);
    out.latents = tensor::zeros({z.shape()[0], 0, z.shape()[2]}, z.dtype());
  }
  out.audio = fitLength(decode(out.z), length);
  return out;
}

DescriptEncodedAudio DescriptDAC::encodeAudio(const Array& waveform) {
  dac::requireRank(waveform, 3, "Audio [batch, samples, 1]");
  const std::int64_t length = waveform.shape()[1];
  return DescriptEncodedAudio{encode(preprocess(waveform)).codes, length};
}

Array DescriptDAC::decodeAudio(const DescriptEncodedAudio& encoded) {
  return fitLength(decodeFromCodes(encoded.codes), encoded.originalLength);
}

std::map<std::string, Array> DescriptDAC::sanitize(const std::map<std::string, Array>& weights) {
  auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    std::string k = replaceAll(key, ".layers.", ".");
    k = replaceAll(k, ".in_proj.", ".inProj.");
    k = replaceAll(k, ".out_proj.", ".outProj.");
    out.insert_or_assign(k, value);
  }
  return out;
}

std::shared_ptr<DescriptDAC> DescriptDAC::fromModelDirectory(const std::filesystem::path& directory) {
  DescriptDACConfig config;
  decodeJSONFile(directory / "config.json", [&](const nlohmann::json& json) { config = DescriptDACConfig::decode(json); });
  auto codec = std::make_shared<DescriptDAC>(config);
  const auto weights = sanitize(tensor::load_safetensors((directory / "model.safetensors").string()).arrays);
  applyWeightsStrictly(*codec, weights);
  codec->train(false);
  return codec;
}

kestro::Future<std::shared_ptr<DescriptDAC>> DescriptDAC::fromPretrained(const std::string& repoID,
                                                                         const HubCache& cache) {
  const std::optional<RepoID> repo = RepoID::parse(repoID);
  if (!repo) {
    return kestro::makeFailedFuture<std::shared_ptr<DescriptDAC>>(
        std::make_exception_ptr(DescriptDACError(1, "Invalid repository ID: " + repoID)));
  }
  return kestro::runTask(kestro::ConcurrentQueue::global(), [repo = *repo, cache] {
           return fromModelDirectory(ModelUtils::resolveOrDownloadModel(repo, "safetensors", {}, std::nullopt, cache));
         })
      .result();
}

}  // namespace corvane
