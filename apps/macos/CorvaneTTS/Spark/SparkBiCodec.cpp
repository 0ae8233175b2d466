#include "CorvaneTTS/Spark/SparkBiCodec.h"

#include <array>
#include <stdexcept>

#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

constexpr int kDefaultEncoderInput = 1024, kDefaultEncoderDim = 384, kDefaultEncoderInner = 2048,
              kDefaultEncoderLayers = 12, kDefaultEncoderOutput = 1024;

void requireEqual(const char* a, int x, const char* b, int y) {
  if (x != y)
    throw std::invalid_argument(std::string("The BiCodec's ") + a + " (" + std::to_string(x) +
                                ") must equal its " + b + " (" + std::to_string(y) + ")");
}

BiCodecConfiguration::VocosBackbone encoderSection(const BiCodecConfiguration& c) {
  if (c.encoder) return *c.encoder;
  BiCodecConfiguration::VocosBackbone e;
  e.inputChannels = kDefaultEncoderInput;
  e.vocosDim = kDefaultEncoderDim;
  e.vocosIntermediateDim = kDefaultEncoderInner;
  e.vocosNumLayers = kDefaultEncoderLayers;
  e.outChannels = kDefaultEncoderOutput;
  return e;
}

const BiCodecConfiguration& checked(const BiCodecConfiguration& c) {
  const auto e = encoderSection(c);
  requireEqual("encoder output width", e.outChannels, "quantizer input width",
               c.quantizer.inputDim);
  requireEqual("quantizer input width", c.quantizer.inputDim, "prenet input width",
               c.prenet.inputChannels);
  if (c.prenet.conditionDim)
    requireEqual("speaker vector width", c.speakerEncoder.outDim, "prenet condition width",
                 *c.prenet.conditionDim);
  requireEqual("speaker vector width", c.speakerEncoder.outDim, "prenet output width",
               c.prenet.outChannels);
  requireEqual("prenet output width", c.prenet.outChannels, "wave generator input width",
               c.decoder.inputChannel);
  if (c.quantizer.codebookSize < 1 || c.quantizer.codebookDim < 1 || c.speakerEncoder.tokenNum < 1)
    throw std::invalid_argument("The BiCodec needs codes and global tokens");
  return c;
}

int levelProduct(const std::vector<int>& levels) {
  std::int64_t product = 1;
  for (const int l : levels) product *= l;
  return static_cast<int>(product);
}

const std::vector<int> kTwoStages{1, 1};

bool startsWith(const std::string& s, std::string_view p) {
  return s.rfind(p, 0) == 0;
}
bool endsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

}  // namespace

SparkBiCodec::SparkBiCodec(const BiCodecConfiguration& c, const SparkSpeakerEncoderSizes& sizes)
    : codebookSize(checked(c).quantizer.codebookSize),
      globalCodebookSize(0),
      tokenNum(c.speakerEncoder.tokenNum) {
  const auto e = encoderSection(c);
  encoder = tensor::nn::make<SparkFeatEncoder>(e.inputChannels, e.vocosDim, e.vocosIntermediateDim,
                                               e.vocosNumLayers, e.outChannels,
                                               e.sampleRatios.value_or(kTwoStages));
  quantizer = tensor::nn::make<SparkFactorizedVectorQuantize>(
      c.quantizer.inputDim, c.quantizer.codebookSize, c.quantizer.codebookDim);
  speakerEncoder = tensor::nn::make<SparkSpeakerEncoder>(
      c.speakerEncoder.inputDim.value_or(128), c.speakerEncoder.latentDim, c.speakerEncoder.outDim,
      c.speakerEncoder.tokenNum, c.speakerEncoder.fsqLevels, sizes);
  globalCodebookSize = levelProduct(c.speakerEncoder.fsqLevels);
  const auto& p = c.prenet;
  prenet = tensor::nn::make<SparkFeatDecoder>(
      p.inputChannels, p.vocosDim, p.vocosIntermediateDim, p.vocosNumLayers, p.outChannels,
      p.conditionDim, p.sampleRatios.value_or(kTwoStages), p.useTanhAtFinal.value_or(false));
  decoder = tensor::nn::make<SparkWaveGenerator>(c.decoder.inputChannel, c.decoder.channels,
                                                 c.decoder.rates, c.decoder.kernelSizes, 1);
  register_module("encoder", encoder);
  register_module("quantizer", quantizer);
  register_module("speaker_encoder", speakerEncoder);
  register_module("prenet", prenet);
  register_module("decoder", decoder);
}

Array SparkBiCodec::tokenizeSemantic(const Array& features) {
  const Array z = (*encoder)(tensor::swapaxes(features, 1, 2));
  return quantizer->nearestCodeIndices((*quantizer->inProject)(tensor::swapaxes(z, 1, 2)));
}

Array SparkBiCodec::tokenizeGlobal(const Array& mels) {
  return speakerEncoder->tokenize(mels);
}

Array SparkBiCodec::detokenize(const Array& semanticTokens, const Array& globalTokens) {
  const Array globals = tensor::expand_dims(globalTokens, 1);
  const Array latent = tensor::swapaxes(quantizer->detokenize(semanticTokens), 1, 2);
  const Array d = speakerEncoder->detokenize(globals);
  const Array x = (*prenet)(latent, d) + tensor::expand_dims(d, 2);
  return tensor::squeeze((*decoder)(x));
}

std::map<std::string, Array> SparkBiCodec::sanitize(
    const std::map<std::string, Array>& weights) const {
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [key, value] : parameters()) shapes.emplace(key, value.shape());
  static const std::array<std::pair<const char*, const char*>, 5> kPerceiverRules{{
      {R"(\.layers\.(\d+)\.0\.to_q\.)", ".layers.$1.attn.to_q."},
      {R"(\.layers\.(\d+)\.0\.to_kv\.)", ".layers.$1.attn.to_kv."},
      {R"(\.layers\.(\d+)\.0\.to_out\.)", ".layers.$1.attn.to_out."},
      {R"(\.layers\.(\d+)\.1\.0\.)", ".layers.$1.ff.lin_in."},
      {R"(\.layers\.(\d+)\.1\.2\.)", ".layers.$1.ff.lin_out."},
  }};
  static const std::array<std::array<int, 3>, 5> kOrders{
      {{0, 2, 1}, {1, 2, 0}, {2, 1, 0}, {2, 0, 1}, {1, 0, 2}}};
  std::map<std::string, Array> out;
  for (const auto& [original, value] : weights) {
    if (original == "quantizer.cluster_size" || endsWith(original, ".num_batches_tracked") ||
        startsWith(original, "postnet.") ||
        startsWith(original, "speaker_encoder.speaker_encoder.bn.") ||
        startsWith(original, "speaker_encoder.speaker_encoder.linear.") ||
        startsWith(original, "speaker_encoder.speaker_encoder.pool."))
      continue;
    std::string key = original;
    if (startsWith(key, "speaker_encoder.perceiver_sampler.layers.")) {
      for (const auto& [pattern, replacement] : kPerceiverRules) {
        auto regex = kestro::Regex::create(pattern);
        if (!regex) continue;
        if (auto replaced = regex->replaceAll(key, replacement)) key = std::move(*replaced);
      }
    }
    Array v = value;
    const auto target = shapes.find(key);
    if (target != shapes.end() && v.ndim() == 3 && v.shape() != target->second) {
      for (const auto& order : kOrders) {
        const tensor::Shape s{v.shape(order[0]), v.shape(order[1]), v.shape(order[2])};
        if (s == target->second) {
          v = tensor::transpose(v, {order[0], order[1], order[2]});
          break;
        }
      }
    }
    out.insert_or_assign(key, v);
  }
  return out;
}

Array sparkReflectPad(const Array& signal, int p) {
  if (p < 1) return signal;
  const int n = signal.shape(0);
  const Array x = signal.astype(Dtype::Float32);
  if (n <= 1) return tensor::pad(x, {{p, p}});
  const int m = std::min(p, n - 1);
  const auto reversed = [](const Array& part) {
    const int k = part.shape(0);
    if (k <= 1) return part;
    std::vector<std::int32_t> index(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) index[static_cast<std::size_t>(i)] = k - 1 - i;
    return tensor::take(part, Array(index, {k}, Dtype::Int32), 0);
  };
  const Array left = reversed(tensor::slice(x, {1}, {m + 1}));
  const Array right = reversed(tensor::slice(x, {n - 1 - m}, {n - 1}));
  std::vector<Array> parts;
  const Array zeros = tensor::zeros({p - m}, Dtype::Float32);
  if (p >= n) parts.push_back(zeros);
  parts.insert(parts.end(), {left, x, right});
  if (p >= n) parts.push_back(zeros);
  return tensor::concatenate(parts, 0);
}

}  // namespace corvane
