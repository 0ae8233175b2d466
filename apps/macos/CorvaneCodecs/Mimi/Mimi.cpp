#include "CorvaneCodecs/Mimi/Mimi.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;

MimiConfig MimiConfig::mimi_20240712(int numCodebooks) {
  MimiConfig cfg;
  cfg.quantizerNQ = numCodebooks;
  return cfg;
}

namespace {

int latentFramesPerCodeFrame(const MimiConfig& cfg) {
  int hop = 1;
  for (int r : cfg.seanet.ratios) hop *= r;
  const double ratio = (cfg.sampleRate / hop) / cfg.frameRate;
  if (!std::isfinite(ratio) || ratio < 1.0 ||
      ratio > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("[Mimi] The downsampling stride (sampleRate / hop / frameRate) " +
                                std::to_string(ratio) + " must be finite and at least 1.");
  }
  return static_cast<int>(ratio);
}

void requireSignal(const Array& x, int channels) {
  if (x.ndim() != 3 || x.shape(1) != channels) {
    throw std::invalid_argument("[Mimi] Expected a waveform [B, " + std::to_string(channels) +
                                ", N].");
  }
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string mapName(const std::string& original) {
  // Drop empty parts and one leading "_" of each part ("_codebook" -> "codebook").
  std::string name;
  size_t start = 0;
  while (start <= original.size()) {
    size_t dot = original.find('.', start);
    if (dot == std::string::npos) dot = original.size();
    std::string part = original.substr(start, dot - start);
    if (!part.empty()) {
      if (part[0] == '_') part.erase(0, 1);
      if (!name.empty()) name += '.';
      name += part;
    }
    start = dot + 1;
  }
  if (startsWith(name, "encoder.model.")) name = replaceAll(name, "encoder.model.", "encoder.");
  if (startsWith(name, "decoder.model.")) name = replaceAll(name, "decoder.model.", "decoder.");
  if (endsWith(name, ".in_proj_weight"))
    name = replaceAll(name, ".in_proj_weight", ".in_proj.weight");
  if (endsWith(name, ".linear1.weight")) {
    name = replaceAll(name, ".linear1.weight", ".gating.linear1.weight");
  }
  if (endsWith(name, ".linear2.weight")) {
    name = replaceAll(name, ".linear2.weight", ".gating.linear2.weight");
  }
  // The training code numbers every layer of a stage in one sequence, activations included.
  const int decoderStages[4][2] = {{0, 2}, {1, 5}, {2, 8}, {3, 11}};
  for (const auto& [i, n] : decoderStages) {
    const std::string stage = "decoder.layers." + std::to_string(i) + ".";
    name = replaceAll(name, "decoder." + std::to_string(n) + ".", stage + "upsample.");
    name = replaceAll(name, "decoder." + std::to_string(n + 1) + ".", stage + "residuals.0.");
  }
  const int encoderStages[4][2] = {{0, 1}, {1, 4}, {2, 7}, {3, 10}};
  for (const auto& [i, n] : encoderStages) {
    const std::string stage = "encoder.layers." + std::to_string(i) + ".";
    name = replaceAll(name, "encoder." + std::to_string(n) + ".", stage + "residuals.0.");
    name = replaceAll(name, "encoder." + std::to_string(n + 2) + ".", stage + "downsample.");
  }
  name = replaceAll(name, "decoder.0.", "decoder.init_conv1d.");
  name = replaceAll(name, "decoder.14.", "decoder.final_conv1d.");
  name = replaceAll(name, "encoder.0.", "encoder.init_conv1d.");
  name = replaceAll(name, "encoder.14.", "encoder.final_conv1d.");
  name = replaceAll(name, ".block.1.", ".block.0.");
  name = replaceAll(name, ".block.3.", ".block.1.");
  return name;
}

Array mapLayout(const std::string& name, const Array& tensor) {
  Array t = tensor;
  if ((endsWith(name, ".conv.weight") || endsWith(name, ".output_proj.weight") ||
       endsWith(name, ".input_proj.weight")) &&
      t.ndim() >= 2) {
    t = tensor::swapaxes(t, -1, -2);  // [out, in, k] -> [out, k, in]
  }
  if (endsWith(name, ".convtr.weight") && t.ndim() == 3) {
    // One filter per channel is stored [C, 1, k]; a full one [in, out, k].
    t = t.shape(1) == 1 ? tensor::swapaxes(t, 1, 2) : tensor::transpose(t, {1, 2, 0});
  }
  return t;
}

}  // namespace

Mimi::Mimi(const MimiConfig& cfg_)
    : cfg(cfg_),
      encoder(tensor::nn::make<SeanetEncoder>(cfg_.seanet)),
      decoder(tensor::nn::make<SeanetDecoder>(cfg_.seanet)),
      quantizer(tensor::nn::make<SplitResidualVectorQuantizer>(
          cfg_.quantizerDim, cfg_.seanet.dimension, cfg_.seanet.dimension, cfg_.quantizerNQ,
          cfg_.quantizerBins)),
      encoder_transformer(tensor::nn::make<ProjectedTransformer>(
          cfg_.transformer, cfg_.seanet.dimension, std::vector<int>{cfg_.seanet.dimension})),
      decoder_transformer(tensor::nn::make<ProjectedTransformer>(
          cfg_.transformer, cfg_.seanet.dimension, std::vector<int>{cfg_.seanet.dimension})),
      downsampleStride(latentFramesPerCodeFrame(cfg_)) {
  downsample = tensor::nn::make<ConvDownsample1d>(downsampleStride, cfg.seanet.dimension, true);
  upsample = tensor::nn::make<ConvTrUpsample1d>(downsampleStride, cfg.seanet.dimension, true);
  encoderCache = encoder_transformer->makeCache();
  decoderCache = decoder_transformer->makeCache();
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  register_module("quantizer", quantizer);
  register_module("encoder_transformer", encoder_transformer);
  register_module("decoder_transformer", decoder_transformer);
  register_module("downsample", downsample);
  register_module("upsample", upsample);
}

Array Mimi::encode(const Array& waveform) {
  requireSignal(waveform, cfg.seanet.channels);
  encoder->resetState();
  emptyCaches(encoderCache);
  Array x = (*encoder)(waveform);
  x = (*encoder_transformer)(x, encoderCache)[0];
  x = (*downsample)(x);
  return quantizer->encode(x);
}

Array Mimi::decode(const Array& codes) {
  Array x = quantizer->decode(codes);
  decoder->resetState();
  emptyCaches(decoderCache);
  x = (*upsample)(x);
  x = (*decoder_transformer)(x, decoderCache)[0];
  return (*decoder)(x);
}

Array Mimi::encodeStep(const Array& chunk) {
  requireSignal(chunk, cfg.seanet.channels);
  Array x = encoder->step(chunk);
  x = (*encoder_transformer)(x, encoderCache)[0];
  x = downsample->step(x);
  if (x.shape(2) == 0) return tensor::zeros({x.shape(0), cfg.quantizerNQ, 0}, tensor::Dtype::Int32);
  return quantizer->encode(x);
}

Array Mimi::decodeStep(const Array& codes) {
  if (codes.ndim() == 3 && codes.shape(2) == 0) {
    return emptySignal(codes.shape(0), cfg.seanet.channels);
  }
  Array x = quantizer->decode(codes);
  x = upsample->step(x);
  x = (*decoder_transformer)(x, decoderCache)[0];
  return decoder->step(x);
}

void Mimi::resetState() {
  encoder->resetState();
  downsample->resetState();
  emptyCaches(encoderCache);
  resetDecoderState();
}

void Mimi::resetDecoderState() {
  decoder->resetState();
  upsample->resetState();
  emptyCaches(decoderCache);
}

std::map<std::string, Array> Mimi::mapCheckpointKeys(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> mapped;
  for (const auto& [name, tensor] : weights) {
    std::string key = mapName(name);
    mapped.insert_or_assign(key, mapLayout(key, tensor));
  }
  return mapped;
}

void Mimi::loadWeights(const std::map<std::string, Array>& checkpoint) {
  update(mapCheckpointKeys(checkpoint), tensor::nn::Verify::All);
  updateCodebooks(*this);
  train(false);
  std::vector<Array> arrays;
  for (auto& [key, a] : state()) arrays.push_back(a);
  tensor::eval(arrays);
}

std::shared_ptr<Mimi> Mimi::fromModelDirectory(const std::filesystem::path& folder,
                                               const std::string& filename) {
  namespace fs = std::filesystem;
  fs::path file;
  if (fs::is_regular_file(folder / filename)) {
    file = folder / filename;
  } else if (fs::is_regular_file(folder / "model.safetensors")) {
    file = folder / "model.safetensors";
  } else {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".safetensors") found.push_back(entry.path());
    }
    if (found.size() != 1) {
      throw fs::filesystem_error("No Mimi weights file in the folder", folder,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    }
    file = found.front();
  }
  // Reading first lets a bad file fail before the model is built.
  auto checkpoint = tensor::load_safetensors(file.string()).arrays;
  auto mimi = std::make_shared<Mimi>(MimiConfig::mimi_20240712(32));
  mimi->loadWeights(checkpoint);
  return mimi;
}

std::shared_ptr<Mimi> Mimi::fromPretrained(
    const std::string& repoId, const std::string& filename, const HubCache& cache,
    const std::function<void(const kestro::HubProgress&)>& progressHandler) {
  std::printf("[Mimi] Starting Mimi model loading from %s\n", repoId.c_str());
  std::printf("[Mimi] Downloading/snapshotting weights file...\n");
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  const size_t slash = repoId.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == repoId.size()) {
    throw MimiError(MimiError::Code::invalidRepository, "Invalid repository ID: " + repoId);
  }
  const RepoID repo{repoId.substr(0, slash), repoId.substr(slash + 1)};
  const std::filesystem::path folder = ModelUtils::modelFolder(repo, cache);
  const std::filesystem::path weights = folder / filename;
  if (!std::filesystem::exists(weights)) {
    std::filesystem::create_directories(folder);
    kestro::HubClient::Options options;
    options.endpoint = cache.endpoint;
    options.cacheDirectory = cache.directory;
    kestro::HubClient client(options);
    client.downloadSnapshot(repoId, "main", folder, {filename}, std::nullopt, 8, progressHandler);
  }
  if (!std::filesystem::exists(weights)) {
    throw MimiError(MimiError::Code::missingWeights,
                    "Expected weights file not found at " + weights.string());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[Mimi] Weights file snapshot completed in %.2f seconds\n", seconds);
  std::fflush(stdout);
  return fromModelDirectory(folder, filename);
}

MimiStreamingDecoder::MimiStreamingDecoder(std::shared_ptr<Mimi> mimi_) : mimi(std::move(mimi_)) {
  reset();
}

void MimiStreamingDecoder::reset() {
  mimi->resetDecoderState();
}

Array MimiStreamingDecoder::decodeFrames(const Array& codesIn) {
  Array codes = codesIn.ndim() == 2 ? tensor::expand_dims(codesIn, 0) : codesIn;
  if (codes.ndim() != 3) {
    throw MimiError(MimiError::Code::invalidCodes, "Codes must be [B, K, F] or [K, F]");
  }
  const int frames = codes.shape(2);
  if (frames == 0) return emptySignal(codes.shape(0), mimi->cfg.seanet.channels);
  std::vector<Array> pieces;
  for (int i = 0; i < frames; ++i) {
    pieces.push_back(mimi->decodeStep(timeSlice(codes, i, i + 1)));
  }
  return tensor::concatenate(pieces, 2);
}

MimiTokenizer::MimiTokenizer(std::shared_ptr<Mimi> codec_) : codec(std::move(codec_)) {
  codec->train(false);
}

}  // namespace corvane
