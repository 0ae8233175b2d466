#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

std::string lowerCamel(const std::string& part) {
  std::string out;
  bool first = true;
  size_t start = 0;
  while (start <= part.size()) {
    size_t end = part.find('_', start);
    if (end == std::string::npos) end = part.size();
    std::string piece = part.substr(start, end - start);
    if (!piece.empty()) {
      if (!first) piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
      out += piece;
      first = false;
    }
    start = end + 1;
  }
  return out;
}

[[noreturn]] void refuse(const std::string& message) {
  throw FishS1DACError(FishS1DACError::Code::invalidInput, message);
}

bool isInteger(const std::string& part) {
  size_t i = (!part.empty() && (part[0] == '-' || part[0] == '+')) ? 1 : 0;
  if (i == part.size()) return false;
  for (; i < part.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(part[i]))) return false;
  }
  return true;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// [B, T] -> [B, 1, T]; [B, 1, T] as it is; [B, T, 1] transposed.
Array channelsFirstAudio(const Array& audio) {
  if (audio.ndim() == 2) return tensor::expand_dims(audio, 1);
  if (audio.ndim() == 3 && audio.shape(1) == 1) return audio;
  if (audio.ndim() == 3 && audio.shape(2) == 1) return tensor::transpose(audio, {0, 2, 1});
  refuse("Expected audio [batch, samples], [batch, 1, samples] or [batch, samples, 1]");
}

Array padTo(const Array& x, int64_t unit) {
  const int64_t T = x.shape(2);
  const int64_t P = (T + unit - 1) / unit * unit;
  if (P > std::numeric_limits<int>::max()) refuse("The padded audio is too long");
  if (P == T) return x;
  return tensor::pad(x, {{0, 0}, {0, 0}, {0, static_cast<int>(P - T)}});
}

Array cutTime(const Array& x, int length) {
  return tensor::slice(x, {0, 0, 0}, {x.shape(0), x.shape(1), length});
}

}  // namespace

FishS1DACBuildConfig FishS1DACBuildConfig::fromJSON(const nlohmann::json& json) {
  decoding::expectObject(json, "");
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : json.items()) j[lowerCamel(key)] = value;
  using decoding::required;
  FishS1DACBuildConfig c;
  c.encoderDim = required<int>(j, "encoderDim", "");
  c.encoderRates = required<std::vector<int>>(j, "encoderRates", "");
  c.latentDim = required<int>(j, "latentDim", "");
  c.decoderDim = required<int>(j, "decoderDim", "");
  c.decoderRates = required<std::vector<int>>(j, "decoderRates", "");
  c.nCodebooks = required<int>(j, "nCodebooks", "");
  c.codebookSize = required<int>(j, "codebookSize", "");
  c.codebookDim = required<int>(j, "codebookDim", "");
  c.semanticCodebookSize = required<int>(j, "semanticCodebookSize", "");
  c.quantizerDropout = required<float>(j, "quantizerDropout", "");
  c.downsampleFactor = required<std::vector<int>>(j, "downsampleFactor", "");
  c.downsampleDims = decoding::optional<std::vector<int>>(j, "downsampleDims", "");
  c.sampleRate = required<int>(j, "sampleRate", "");
  c.causal = required<bool>(j, "causal", "");
  c.encoderTransformerLayers = required<std::vector<int>>(j, "encoderTransformerLayers", "");
  c.decoderTransformerLayers = required<std::vector<int>>(j, "decoderTransformerLayers", "");
  c.quantizerTransformerBlockSize = required<int>(j, "quantizerTransformerBlockSize", "");
  c.quantizerTransformerLayers = required<int>(j, "quantizerTransformerLayers", "");
  c.quantizerTransformerHeads = required<int>(j, "quantizerTransformerHeads", "");
  c.quantizerTransformerDim = required<int>(j, "quantizerTransformerDim", "");
  c.quantizerTransformerIntermediateSize = required<int>(j, "quantizerTransformerIntermediateSize", "");
  c.quantizerTransformerHeadDim = required<int>(j, "quantizerTransformerHeadDim", "");
  c.quantizerWindowSize = required<int>(j, "quantizerWindowSize", "");
  c.transformerBlockSize = required<int>(j, "transformerBlockSize", "");
  c.transformerHeadDim = required<int>(j, "transformerHeadDim", "");
  c.transformerNormEps = required<float>(j, "transformerNormEps", "");
  c.transformerRopeBase = required<double>(j, "transformerRopeBase", "");
  return c;
}

std::string FishS1DACBuildConfig::toJSON() const {
  nlohmann::ordered_json j;
  j["encoderDim"] = encoderDim;
  j["encoderRates"] = encoderRates;
  j["latentDim"] = latentDim;
  j["decoderDim"] = decoderDim;
  j["decoderRates"] = decoderRates;
  j["nCodebooks"] = nCodebooks;
  j["codebookSize"] = codebookSize;
  j["codebookDim"] = codebookDim;
  j["semanticCodebookSize"] = semanticCodebookSize;
  j["quantizerDropout"] = quantizerDropout;
  j["downsampleFactor"] = downsampleFactor;
  if (downsampleDims) j["downsampleDims"] = *downsampleDims;
  j["sampleRate"] = sampleRate;
  j["causal"] = causal;
  j["encoderTransformerLayers"] = encoderTransformerLayers;
  j["decoderTransformerLayers"] = decoderTransformerLayers;
  j["quantizerTransformerBlockSize"] = quantizerTransformerBlockSize;
  j["quantizerTransformerLayers"] = quantizerTransformerLayers;
  j["quantizerTransformerHeads"] = quantizerTransformerHeads;
  j["quantizerTransformerDim"] = quantizerTransformerDim;
  j["quantizerTransformerIntermediateSize"] = quantizerTransformerIntermediateSize;
  j["quantizerTransformerHeadDim"] = quantizerTransformerHeadDim;
  j["quantizerWindowSize"] = quantizerWindowSize;
  j["transformerBlockSize"] = transformerBlockSize;
  j["transformerHeadDim"] = transformerHeadDim;
  j["transformerNormEps"] = transformerNormEps;
  j["transformerRopeBase"] = transformerRopeBase;
  return j.dump();
}

void FishS1DACBuildConfig::validate() const {
  constexpr int wide = 1 << 16;
  checkConfigRange(encoderDim, 1, wide, "encoder_dim");
  checkedRateProduct(encoderRates, "encoder_rates");
  if ((static_cast<int64_t>(encoderDim) << encoderRates.size()) > wide) refuseConfigValue("encoder_dim", "The widest encoder stage is too wide");
  checkConfigRange(latentDim, 1, wide, "latent_dim");
  checkConfigRange(decoderDim, 1, wide, "decoder_dim");
  checkedRateProduct(decoderRates, "decoder_rates");
  if ((decoderDim >> decoderRates.size()) < 1) refuseConfigValue("decoder_dim", "The decoder width halves to nothing");
  checkConfigRange(nCodebooks, 0, 256, "n_codebooks");
  checkConfigRange(codebookSize, 1, 1 << 20, "codebook_size");
  checkConfigRange(codebookDim, 1, wide, "codebook_dim");
  checkConfigRange(semanticCodebookSize, 1, 1 << 20, "semantic_codebook_size");
  checkedRateProduct(downsampleFactor, "downsample_factor");
  if (downsampleDims) {
    if (downsampleDims->size() < downsampleFactor.size()) refuseConfigValue("downsample_dims", "Fewer entries than downsample_factor");
    for (int d : *downsampleDims) checkConfigRange(d, 1, wide, "downsample_dims");
    if (!downsampleFactor.empty() && (*downsampleDims)[downsampleFactor.size() - 1] != latentDim) {
      refuseConfigValue("downsample_dims", "The last stage must return to latent_dim " + std::to_string(latentDim));
    }
  }
  checkConfigRange(sampleRate, 1, 1 << 24, "sample_rate");
  if (encoderTransformerLayers.size() != encoderRates.size()) {
    refuseConfigValue("encoder_transformer_layers", "Expected one entry per encoder rate");
  }
  for (int n : encoderTransformerLayers) checkConfigRange(n, 0, 256, "encoder_transformer_layers");
  checkConfigRange(quantizerTransformerBlockSize, 1, 1 << 20, "quantizer_transformer_block_size");
  checkConfigRange(quantizerTransformerLayers, 0, 256, "quantizer_transformer_layers");
  checkConfigRange(quantizerTransformerHeads, 1, 1024, "quantizer_transformer_heads");
  checkConfigRange(quantizerTransformerDim, 1, wide, "quantizer_transformer_dim");
  checkConfigRange(quantizerTransformerIntermediateSize, 1, 1 << 18, "quantizer_transformer_intermediate_size");
  checkConfigRange(quantizerTransformerHeadDim, 2, 1024, "quantizer_transformer_head_dim");
  if (quantizerTransformerHeadDim % 2) refuseConfigValue("quantizer_transformer_head_dim", "Rotary positions need an even width");
  checkConfigRange(quantizerWindowSize, 1, 1 << 20, "quantizer_window_size");
  checkConfigRange(transformerBlockSize, 1, 1 << 22, "transformer_block_size");
  checkConfigRange(transformerHeadDim, 2, 1024, "transformer_head_dim");
  if (transformerHeadDim % 2) refuseConfigValue("transformer_head_dim", "Rotary positions need an even width");
  if (!std::isfinite(transformerNormEps) || transformerNormEps < 0) refuseConfigValue("transformer_norm_eps", "Expected a finite value");
  if (!std::isfinite(transformerRopeBase) || transformerRopeBase <= 0) refuseConfigValue("transformer_rope_base", "Expected a positive value");
}

FishS1DACModelArgs FishS1DACBuildConfig::encoderTransformerSettings(int nLayer, int nHead, int dim,
                                                                    int intermediateSize) const {
  int64_t size = intermediateSize;
  if (size % 256 != 0) size = size - size % 256 + 256;
  if (size > std::numeric_limits<int>::max()) throw std::overflow_error("[FishS1DAC] Intermediate size overflows");
  return FishS1DACModelArgs(transformerBlockSize, nLayer, nHead, dim, static_cast<int>(size), nHead,
                            transformerHeadDim, transformerRopeBase, transformerNormEps, true, "rope");
}

FishS1DACModelArgs FishS1DACBuildConfig::quantizerTransformerSettings() const {
  return FishS1DACModelArgs(quantizerTransformerBlockSize, quantizerTransformerLayers, quantizerTransformerHeads,
                            quantizerTransformerDim, quantizerTransformerIntermediateSize,
                            quantizerTransformerHeads, quantizerTransformerHeadDim, transformerRopeBase,
                            transformerNormEps, true, "rope");
}

std::shared_ptr<FishS1DAC> buildFishS1DAC(const FishS1DACBuildConfig& c) {
  c.validate();
  const auto settings = c.quantizerTransformerSettings();
  auto pre = nn::make<FishS1WindowLimitedTransformer>(settings, c.latentDim, c.quantizerWindowSize, true);
  auto post = nn::make<FishS1WindowLimitedTransformer>(settings, c.latentDim, c.quantizerWindowSize, true);
  auto quantizer = nn::make<FishS1DownsampleResidualVectorQuantize>(
      c.latentDim, c.nCodebooks, c.codebookDim, c.codebookSize, c.semanticCodebookSize, c.downsampleFactor,
      c.downsampleDims, pre, post);
  const FishS1DACBuildConfig copy = c;
  FishS1TransformerConfigFactory factory = [copy](int nLayer, int nHead, int dim, int intermediate) {
    return copy.encoderTransformerSettings(nLayer, nHead, dim, intermediate);
  };
  return std::make_shared<FishS1DAC>(c.encoderDim, c.encoderRates, c.latentDim, c.decoderDim, c.decoderRates,
                                     quantizer, c.sampleRate, c.causal, c.encoderTransformerLayers,
                                     c.decoderTransformerLayers, factory);
}

FishS1DAC::FishS1DAC(int encoderDim_, const std::vector<int>& encoderRates_, std::optional<int> latentDim_,
                     int decoderDim_, const std::vector<int>& decoderRates_,
                     std::shared_ptr<FishS1DownsampleResidualVectorQuantize> quantizer_, int sampleRate_,
                     bool causal_, const std::vector<int>& encoderTransformerLayers, const std::vector<int>&,
                     const FishS1TransformerConfigFactory& factory)
    : encoderDim(encoderDim_),
      encoderRates(encoderRates_),
      latentDim(latentDim_.value_or(encoderDim_ << encoderRates_.size())),
      decoderDim(decoderDim_),
      decoderRates(decoderRates_),
      sampleRate(sampleRate_),
      hopLength(static_cast<int>(checkedRateProduct(encoderRates_, "encoder_rates"))),
      causal(causal_),
      encoder(nn::make<FishS1Encoder>(encoderDim_, encoderRates_, latentDim, encoderTransformerLayers, factory, causal_)),
      quantizer(std::move(quantizer_)),
      decoder(nn::make<FishS1Decoder>(latentDim, decoderDim_, decoderRates_, 1, causal_)) {
  int64_t frame = hopLength;
  for (int f : quantizer->downsampleFactor) frame *= f;
  if (frame > std::numeric_limits<int32_t>::max()) throw std::overflow_error("[FishS1DAC] The code frame is too long");
  frameLength = static_cast<int>(frame);
  register_module("encoder", encoder);
  register_module("quantizer", quantizer);
  register_module("decoder", decoder);
}

Array FishS1DAC::preprocess(const Array& audio, std::optional<int> rate) const {
  if (rate && *rate != sampleRate) {
    refuse("Expected audio at " + std::to_string(sampleRate) + " Hz, got " + std::to_string(*rate) + " Hz");
  }
  return padTo(channelsFirstAudio(audio), hopLength);
}

std::pair<Array, Array> FishS1DAC::encode(const Array& audio, const std::optional<Array>& audioLengths,
                                          std::optional<int> nQuantizers) {
  const Array x = padTo(channelsFirstAudio(audio), frameLength);
  const Array lengths = audioLengths ? *audioLengths : Array(std::vector<int32_t>{x.shape(2)});
  const Array z = (*encoder)(x);
  const FishS1VQResult result = (*quantizer)(z, nQuantizers);
  const Array featureLengths = tensor::astype(
      tensor::ceil(tensor::astype(lengths, tensor::Dtype::Float32) / static_cast<float>(frameLength)),
      tensor::Dtype::Int32);
  return {result.codes, featureLengths};
}

std::pair<Array, Array> FishS1DAC::decode(const Array& codesIn, const Array& featureLengths) {
  const Array codes = codesIn.ndim() == 2 ? tensor::expand_dims(codesIn, 0) : codesIn;
  const Array z = quantizer->decode(codes);
  const Array audioLengths = tensor::astype(featureLengths, tensor::Dtype::Int32) * Array(frameLength, tensor::Dtype::Int32);
  Array audio = (*decoder)(z);
  if (audioLengths.size() > 0) {
    const int m = tensor::max(audioLengths).item<int32_t>();
    if (m > 0 && m < audio.shape(2)) audio = cutTime(audio, m);
  }
  return {audio, audioLengths};
}

Array FishS1DAC::encodeZQ(const Array& audio) {
  return quantizer->latentFromCodes(encode(audio).first);
}

Array FishS1DAC::decodeZQ(const Array& zq) {
  if (zq.ndim() != 3) refuse("Expected a latent [batch, channels, frames]");
  Array audio = (*decoder)(quantizer->upsampleLatent(zq));
  const int64_t L = static_cast<int64_t>(zq.shape(2)) * frameLength;
  if (L < audio.shape(2)) audio = cutTime(audio, static_cast<int>(L));
  return audio;
}

FishS1EncodedAudio FishS1DAC::encodeAudio(const Array& audio) {
  if (audio.ndim() < 2) refuse("Expected audio with a batch axis");
  const int64_t samples = audio.ndim() == 2 ? audio.shape(1) : (audio.shape(1) == 1 ? audio.shape(2) : audio.shape(1));
  auto [codes, featureLengths] = encode(audio);
  return {codes, featureLengths, samples};
}

Array FishS1DAC::decodeAudio(const FishS1EncodedAudio& encoded) {
  if (encoded.originalLength < 0) refuse("The original length cannot be negative");
  const Array audio = tensor::transpose(decode(encoded.codes, encoded.featureLengths).first, {0, 2, 1});
  const int keep = static_cast<int>(std::min<int64_t>(encoded.originalLength, audio.shape(1)));
  return tensor::slice(audio, {0, 0, 0}, {audio.shape(0), keep, audio.shape(2)});
}

std::map<std::string, Array> FishS1DAC::sanitize(const std::map<std::string, Array>& weights) {
  const std::string g0 = ".conv.parametrizations.weight.original0", g1 = ".conv.parametrizations.weight.original1";
  std::set<std::string> parametrised;
  for (const auto& [name, a] : weights) {
    const size_t at = name.find(g0);
    if (at != std::string::npos) parametrised.insert(name.substr(0, at));
  }
  std::map<std::string, Array> out;
  std::map<std::string, std::string> source;
  for (const auto& [original, array] : weights) {
    if (endsWith(original, ".causal_mask") || endsWith(original, ".causalMask")) continue;
    std::string name = original;
    if (name.find(g0) != std::string::npos) {
      name = replaceAll(name, g0, ".weight_g");
    } else if (name.find(g1) != std::string::npos) {
      name = replaceAll(name, g1, ".weight_v");
    } else if (endsWith(name, ".conv.bias")) {
      const std::string stem = name.substr(0, name.size() - 10);
      if (parametrised.count(stem)) name = stem + ".bias";
    } else if (name.find(".parametrizations.weight.original0") != std::string::npos) {
      name = replaceAll(name, ".parametrizations.weight.original0", ".weight_g");
    } else if (name.find(".parametrizations.weight.original1") != std::string::npos) {
      name = replaceAll(name, ".parametrizations.weight.original1", ".weight_v");
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      std::string part = name.substr(start, dot - start);
      if (!part.empty()) {
        if (!isInteger(part) && part.find('_') != std::string::npos && part != "weight_g" && part != "weight_v") {
          part = lowerCamel(part);
        }
        parts.push_back(part);
      }
      start = dot + 1;
    }
    if (parts.size() >= 5 && parts[0] == "quantizer" && (parts[1] == "downsample" || parts[1] == "upsample") &&
        isInteger(parts[2])) {
      if (parts[3] == "0") parts[3] = "conv";
      else if (parts[3] == "1") parts[3] = "block";
    }
    std::string mapped;
    for (const auto& p : parts) mapped += (mapped.empty() ? "" : ".") + p;
    auto [it, inserted] = source.emplace(mapped, original);
    if (!inserted) refuse("The checkpoint names " + it->second + " and " + original + " both map to " + mapped);
    out.emplace(mapped, array);
  }
  return out;
}

std::shared_ptr<FishS1DAC> FishS1DAC::fromModelDirectory(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  FishS1DACBuildConfig config;
  const fs::path configFile = folder / "config.json";
  if (fs::exists(configFile)) {
    try {
      config = FishS1DACBuildConfig::fromJSON(readJSONFile(configFile));
    } catch (const std::exception& e) {
      // Folders without a usable configuration hold the default codec.
      std::fprintf(stderr, "[FishS1DAC] Using the default configuration: %s does not decode: %s\n",
                   configFile.string().c_str(), e.what());
      config = FishS1DACBuildConfig();
    }
  }
  std::optional<fs::path> weights;
  for (const char* name : {"codec.safetensors", "model.safetensors", "pytorch_model.safetensors"}) {
    if (fs::exists(folder / name)) {
      weights = folder / name;
      break;
    }
  }
  if (!weights) {
    throw FishS1DACError(FishS1DACError::Code::weightsNotFound,
                         "No MLX-converted weights found in " + folder.string());
  }
  auto model = buildFishS1DAC(config);
  applyVerifiedWeights(*model, sanitize(tensor::load_safetensors(weights->string()).arrays));
  return model;
}

std::shared_ptr<FishS1DAC> FishS1DAC::fromPretrained(const std::string& repoId, const HubCache& cache) {
  const auto repo = RepoID::parse(repoId);
  if (!repo) throw FishS1DACError(FishS1DACError::Code::invalidRepository, "Invalid repository ID: " + repoId);
  return fromModelDirectory(ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache));
}

}  // namespace corvane
