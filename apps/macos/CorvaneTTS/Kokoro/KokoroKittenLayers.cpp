#include "CorvaneTTS/Kokoro/KokoroKittenLayers.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Conv.h"
#include "Tensor/FFT.h"
#include "Tensor/Linalg.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using nlohmann::json;
using tensor::Array;
using tensor::Dtype;
using tensor::Slice;
using Int = std::int64_t;
namespace nn = tensor::nn;

// ---- configuration -------------------------------------------------------------------------

namespace {

using decoding::childPath;
using decoding::optional;
using decoding::required;

template <class T>
T orDefault(const json& o, const char* key, const std::string& path, T fallback) {
  return optional<T>(o, key, path).value_or(std::move(fallback));
}

std::vector<std::vector<int>> intLists(const json& o, const char* key, const std::string& path) {
  const json* value = decoding::member(o, key, path);
  const std::string at = childPath(path, key);
  if (!value) {
    if (o.contains(key)) throw DecodingError(DecodingError::Kind::valueNotFound, at, "found null");
    throw DecodingError(DecodingError::Kind::keyNotFound, path, "key \"" + std::string(key) + "\"");
  }
  const json& list = *value;
  if (!list.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected a list of lists");
  std::vector<std::vector<int>> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<int> row;
    decoding::decode(list[i], childPath(at, i), row);
    out.push_back(std::move(row));
  }
  return out;
}

template <class V>
std::optional<std::map<std::string, V>> optionalMap(const json& o, const char* key,
                                                    const std::string& path) {
  const json* value = decoding::member(o, key, path);
  if (!value) return std::nullopt;
  const std::string at = childPath(path, key);
  decoding::expectObject(*value, at);
  std::map<std::string, V> out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    V v{};
    decoding::decode(it.value(), childPath(at, it.key()), v);
    out.emplace(it.key(), std::move(v));
  }
  return out;
}

std::optional<BaseConfiguration::Quantization> optionalQuantization(const json& o, const char* key,
                                                                    const std::string& path) {
  const json* value = decoding::member(o, key, path);
  if (!value) return std::nullopt;
  return BaseConfiguration::Quantization::decode(*value, childPath(path, key));
}

[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw AudioGenerationError::invalidInput("config.json \"" + key + "\" " + why);
}

// Sizes above this cannot make a shape product overflow however they combine here.
constexpr Int kMaxSize = 1 << 20;

void checkSize(const std::string& key, Int value, Int low = 1, Int high = kMaxSize) {
  if (value < low || value > high)
    refuse(key, "must be from " + std::to_string(low) + " to " + std::to_string(high) + ", got " +
                    std::to_string(value));
}

void validatePLBert(const PLBertConfig& c, Int nToken) {
  checkSize("plbert.num_hidden_layers", c.numHiddenLayers, 1, 1024);
  checkSize("plbert.num_attention_heads", c.numAttentionHeads);
  checkSize("plbert.hidden_size", c.hiddenSize, 1, 1 << 14);
  checkSize("plbert.intermediate_size", c.intermediateSize, 1, 1 << 16);
  checkSize("plbert.max_position_embeddings", c.maxPositionEmbeddings, 3, 1 << 16);
  checkSize("plbert.embedding_size", c.embeddingSize, 1, 1 << 14);
  checkSize("plbert.inner_group_num", c.innerGroupNum, 1, 64);
  checkSize("plbert.num_hidden_groups", c.numHiddenGroups, 1, c.numHiddenLayers);
  checkSize("plbert.type_vocab_size", c.typeVocabSize, 1, 1 << 10);
  if (c.hiddenSize % c.numAttentionHeads != 0)
    refuse("plbert.num_attention_heads", "must divide hidden_size " + std::to_string(c.hiddenSize));
  const Int perGroup = c.numHiddenLayers / c.numHiddenGroups;
  if ((c.numHiddenLayers - 1) / perGroup >= c.numHiddenGroups)
    refuse("plbert.num_hidden_groups", "leaves passes without a layer group");
  checkSize("n_token", nToken, 1, 1 << 20);
}

void validateISTFTNet(const ISTFTNetConfig& c, Int decoderLastWidth, bool kitten) {
  const Int stages = static_cast<Int>(c.upsampleRates.size());
  if (stages < 1 || stages >= 63) refuse("istftnet.upsample_rates", "must have 1 to 62 stages");
  if (c.upsampleKernelSizes.size() < c.upsampleRates.size())
    refuse("istftnet.upsample_kernel_sizes", "must be as long as upsample_rates");
  if (c.resblockKernelSizes.empty()) refuse("istftnet.resblock_kernel_sizes", "must not be empty");
  if (c.resblockDilationSizes.size() < c.resblockKernelSizes.size())
    refuse("istftnet.resblock_dilation_sizes", "must be as long as resblock_kernel_sizes");
  checkSize("istftnet.upsample_initial_channel", c.upsampleInitialChannel, 1, 1 << 14);
  if ((c.upsampleInitialChannel >> stages) < 1)
    refuse("istftnet.upsample_initial_channel", "halves to nothing over the stages");
  Int product = 1;
  for (Int i = 0; i < stages; ++i) {
    const Int u = c.upsampleRates[i], k = c.upsampleKernelSizes[i];
    checkSize("istftnet.upsample_rates", u, 1, 1024);
    checkSize("istftnet.upsample_kernel_sizes", k, 1, 4096);
    if ((k - u) % 2 != 0 || k < u)
      refuse("istftnet.upsample_kernel_sizes", "minus each rate must be even and not negative");
    product *= u;
    if (product > (1 << 16)) refuse("istftnet.upsample_rates", "multiply beyond 65536");
  }
  for (std::size_t j = 0; j < c.resblockKernelSizes.size(); ++j) {
    checkSize("istftnet.resblock_kernel_sizes", c.resblockKernelSizes[j], 1, 255);
    if (c.resblockDilationSizes[j].size() < 3)
      refuse("istftnet.resblock_dilation_sizes", "needs at least three dilations per block");
    for (int d : c.resblockDilationSizes[j])
      checkSize("istftnet.resblock_dilation_sizes", d, 1, 255);
  }
  checkSize("istftnet.gen_istft_n_fft", c.genIstftNFft, 2, 1 << 14);
  checkSize("istftnet.gen_istft_hop_size", c.genIstftHopSize, 1, 1 << 14);
  if (c.genIstftNFft % 2 != 0) refuse("istftnet.gen_istft_n_fft", "must be even");
  if (c.genIstftNFft % c.genIstftHopSize != 0)
    refuse("istftnet.gen_istft_n_fft", "must be a multiple of the hop");
  if (kitten && c.genIstftHopSize != 5)
    refuse("istftnet.gen_istft_hop_size", "must be 5 for Kitten");
  if (decoderLastWidth != c.upsampleInitialChannel)
    refuse("istftnet.upsample_initial_channel",
           "must equal the decoder's last width " + std::to_string(decoderLastWidth));
}

void validateCommon(Int hiddenDim, Int styleDim, Int nLayer, Int maxDur, Int kernel,
                    Int asrResDim) {
  checkSize("hidden_dim", hiddenDim, 2, 1 << 14);
  if (styleDim != 128) refuse("style_dim", "must be 128, got " + std::to_string(styleDim));
  checkSize("n_layer", nLayer, 1, 64);
  checkSize("max_dur", maxDur, 1, 1 << 14);
  checkSize("text_encoder_kernel_size", kernel, 1, 255);
  if (kernel % 2 == 0) refuse("text_encoder_kernel_size", "must be odd");
  checkSize("asr_res_dim", asrResDim, 1, 1 << 14);
}

}  // namespace

PLBertConfig PLBertConfig::decode(const json& o, const std::string& p) {
  PLBertConfig c;
  c.numHiddenLayers = required<Int>(o, "num_hidden_layers", p);
  c.numAttentionHeads = required<Int>(o, "num_attention_heads", p);
  c.hiddenSize = required<Int>(o, "hidden_size", p);
  c.intermediateSize = required<Int>(o, "intermediate_size", p);
  c.maxPositionEmbeddings = required<Int>(o, "max_position_embeddings", p);
  c.embeddingSize = orDefault<Int>(o, "embedding_size", p, 128);
  c.innerGroupNum = orDefault<Int>(o, "inner_group_num", p, 1);
  c.numHiddenGroups = orDefault<Int>(o, "num_hidden_groups", p, 1);
  if (auto v = optional<float>(o, "hidden_dropout_prob", p))
    c.hiddenDropoutProb = *v;
  else
    c.hiddenDropoutProb = orDefault<float>(o, "dropout", p, 0.1f);
  c.attentionProbsDropoutProb = orDefault<float>(o, "attention_probs_dropout_prob", p, 0.1f);
  c.typeVocabSize = orDefault<Int>(o, "type_vocab_size", p, 2);
  c.layerNormEps = orDefault<float>(o, "layer_norm_eps", p, 1e-12f);
  return c;
}

ISTFTNetConfig ISTFTNetConfig::decode(const json& o, const std::string& p) {
  ISTFTNetConfig c;
  c.resblockKernelSizes = required<std::vector<int>>(o, "resblock_kernel_sizes", p);
  c.upsampleRates = required<std::vector<int>>(o, "upsample_rates", p);
  c.upsampleInitialChannel = required<Int>(o, "upsample_initial_channel", p);
  c.resblockDilationSizes = intLists(o, "resblock_dilation_sizes", p);
  c.upsampleKernelSizes = required<std::vector<int>>(o, "upsample_kernel_sizes", p);
  c.genIstftNFft = required<Int>(o, "gen_istft_n_fft", p);
  c.genIstftHopSize = required<Int>(o, "gen_istft_hop_size", p);
  return c;
}

json ISTFTNetConfig::encode() const {
  json o = json::object();
  o["resblock_kernel_sizes"] = resblockKernelSizes;
  o["upsample_rates"] = upsampleRates;
  o["upsample_initial_channel"] = upsampleInitialChannel;
  o["resblock_dilation_sizes"] = resblockDilationSizes;
  o["upsample_kernel_sizes"] = upsampleKernelSizes;
  o["gen_istft_n_fft"] = genIstftNFft;
  o["gen_istft_hop_size"] = genIstftHopSize;
  return o;
}

KokoroConfig KokoroConfig::decode(const json& o) {
  const std::string p;
  KokoroConfig c;
  c.modelType = orDefault<std::string>(o, "model_type", p, "kokoro");
  c.dimIn = orDefault<Int>(o, "dim_in", p, 64);
  c.dropout = orDefault<float>(o, "dropout", p, 0.2f);
  c.hiddenDim = required<Int>(o, "hidden_dim", p);
  c.maxConvDim = orDefault<Int>(o, "max_conv_dim", p, 512);
  c.maxDur = orDefault<Int>(o, "max_dur", p, 50);
  c.multispeaker = orDefault<bool>(o, "multispeaker", p, false);
  c.nLayer = orDefault<Int>(o, "n_layer", p, 3);
  c.nMels = orDefault<Int>(o, "n_mels", p, 80);
  c.nToken = required<Int>(o, "n_token", p);
  c.styleDim = orDefault<Int>(o, "style_dim", p, 128);
  c.textEncoderKernelSize = orDefault<Int>(o, "text_encoder_kernel_size", p, 5);
  decoding::requiredObject(o, "vocab", p);
  c.vocab = *optionalMap<Int>(o, "vocab", p);
  c.plbert = PLBertConfig::decode(decoding::requiredObject(o, "plbert", p), "plbert");
  c.istftnet = ISTFTNetConfig::decode(decoding::requiredObject(o, "istftnet", p), "istftnet");
  c.sampleRate = orDefault<Int>(o, "sample_rate", p, 24000);
  c.asrResDim = orDefault<Int>(o, "asr_res_dim", p, 64);
  c.voicesPath = optional<std::string>(o, "voices_path", p);
  c.speedPriors = optionalMap<float>(o, "speed_priors", p);
  c.voiceAliases = optionalMap<std::string>(o, "voice_aliases", p);
  c.quantization = optionalQuantization(o, "quantization", p);
  if (!c.quantization) c.quantization = optionalQuantization(o, "quantization_config", p);
  return c;
}

void KokoroConfig::validate() const {
  validatePLBert(plbert, nToken);
  validateCommon(hiddenDim, styleDim, nLayer, maxDur, textEncoderKernelSize, asrResDim);
  checkSize("sample_rate", sampleRate, 1, 1 << 20);
  for (const auto& [symbol, id] : vocab)
    if (id < 0 || id >= nToken)
      refuse("vocab", "id " + std::to_string(id) + " of \"" + symbol + "\" is outside n_token");
  validateISTFTNet(istftnet, istftnet.upsampleInitialChannel, false);
}

KittenTTSConfig KittenTTSConfig::decode(const json& o) {
  const std::string p;
  KittenTTSConfig c;
  c.modelType = required<std::string>(o, "model_type", p);
  c.hiddenDim = required<Int>(o, "hidden_dim", p);
  c.maxConvDim = required<Int>(o, "max_conv_dim", p);
  c.maxDur = required<Int>(o, "max_dur", p);
  c.nLayer = required<Int>(o, "n_layer", p);
  c.nMels = required<Int>(o, "n_mels", p);
  c.nToken = required<Int>(o, "n_token", p);
  c.styleDim = required<Int>(o, "style_dim", p);
  c.textEncoderKernelSize = required<Int>(o, "text_encoder_kernel_size", p);
  c.asrResDim = required<Int>(o, "asr_res_dim", p);
  c.sampleRate = orDefault<Int>(o, "sample_rate", p, 24000);
  c.decoderOutDim = optional<Int>(o, "decoder_out_dim", p);
  c.voicesPath = orDefault<std::string>(o, "voices_path", p, "voices.npz");
  c.speedPriors = optionalMap<float>(o, "speed_priors", p);
  c.voiceAliases = optionalMap<std::string>(o, "voice_aliases", p);
  c.plbert = PLBertConfig::decode(decoding::requiredObject(o, "plbert", p), "plbert");
  c.istftnet = ISTFTNetConfig::decode(decoding::requiredObject(o, "istftnet", p), "istftnet");
  auto primary = optionalQuantization(o, "quantization", p);
  auto alternative = optionalQuantization(o, "quantization_config", p);
  c.quantization = primary ? primary : alternative;
  return c;
}

void KittenTTSConfig::validate() const {
  validatePLBert(plbert, nToken);
  validateCommon(hiddenDim, styleDim, nLayer, maxDur, textEncoderKernelSize, asrResDim);
  checkSize("sample_rate", sampleRate, 1, 1 << 20);
  checkSize("max_conv_dim", maxConvDim, 1, 1 << 14);
  if (decoderOutDim) checkSize("decoder_out_dim", *decoderOutDim, 1, 1 << 14);
  validateISTFTNet(istftnet, decoderOutDim.value_or(maxConvDim), true);
  if (speedPriors)
    for (const auto& [voice, prior] : *speedPriors)
      if (!std::isfinite(prior) || prior <= 0.0f)
        refuse("speed_priors", "of \"" + voice + "\" must be finite and above 0");
}

// ---- weight-normalised convolution and harmonic source -------------------------------------

Array weightNorm(const Array& v, const Array& g, int dim) {
  const int rank = v.ndim();
  if (dim < 0) dim += rank;
  std::vector<int> axes;
  for (int a = 0; a < rank; ++a)
    if (a != dim) axes.push_back(a);
  const Array n = tensor::linalg::norm(v, axes, true);
  return v / (n + Array(1e-7f)) * g;
}

WeightNormedConv::WeightNormedConv(int inChannels, int outChannels, int kernelSize, int stride_,
                                   int padding_, int dilation_, int groups_, bool withBias,
                                   bool encode_)
    : stride(stride_),
      padding(padding_),
      dilation(dilation_),
      groups(groups_),
      encode(encode_),
      weight_g(tensor::ones({outChannels, 1, 1})),
      weight_v(tensor::ones({outChannels, kernelSize, inChannels})) {
  if (withBias) bias = tensor::zeros({encode ? inChannels : outChannels});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array WeightNormedConv::operator()(const Array& x, ConvOp op) {
  Array w = weightNorm(weight_v, weight_g, 0);
  if (x.shape(-1) != w.shape(-1) && groups <= 1) w = tensor::transpose(w, {2, 1, 0});
  Array y = op == ConvOp::conv1d
                ? tensor::conv1d(x, w, stride, padding, dilation, groups)
                : tensor::conv_transpose1d(x, w, stride, padding, dilation, 0, groups);
  return bias ? y + bias->reshape({1, 1, -1}) : y;
}

Array WeightNormedConv::channelsFirst(const Array& x, ConvOp op) {
  return tensor::swapaxes((*this)(tensor::swapaxes(x, 1, 2), op), 1, 2);
}

Array interpolate1d(const Array& x, int size) {
  const int n = x.shape(2);
  if (size == n || size <= 0 || n <= 0) return x;
  const float scale = static_cast<float>(n) / static_cast<float>(size);
  Array p =
      tensor::arange(0, size, 1).astype(Dtype::Float32) * Array(scale) + Array(0.5f * scale - 0.5f);
  p = tensor::clip(p, Array(0.0f), Array(static_cast<float>(n - 1)));
  const Array i0 = tensor::floor(p).astype(Dtype::Int32);
  const Array i1 = tensor::minimum(i0 + Array(1), Array(n - 1));
  const Array a = (p - i0.astype(Dtype::Float32)).reshape({1, 1, size});
  const Array x0 = tensor::take(x, i0, 2), x1 = tensor::take(x, i1, 2);
  return x0 * (Array(1.0f) - a) + x1 * a;
}

namespace {
Array globalNormal(const tensor::Shape& shape) {
  return tensor::random::normal(shape);
}
}  // namespace

SineGenerator::SineGenerator(int sampRate, int upsampleScale_, int harmonicNum_, float sineAmp_,
                             float noiseStd_, float voicedThreshold_)
    : sineAmp(sineAmp_),
      noiseStd(noiseStd_),
      harmonicNum(harmonicNum_),
      samplingRate(sampRate),
      voicedThreshold(voicedThreshold_),
      upsampleScale(upsampleScale_),
      startPhases(globalNormal),
      noiseSamples(globalNormal) {
  if (harmonicNum < 0 || harmonicNum >= std::numeric_limits<int>::max())
    throw std::invalid_argument("harmonic count out of range");
  if (upsampleScale < 1) throw std::invalid_argument("upsample scale must be at least 1");
}

std::tuple<Array, Array, Array> SineGenerator::operator()(const Array& f0) {
  const int H = harmonicNum + 1;
  const int B = f0.shape(0), T = f0.shape(1);
  const Array multipliers = tensor::arange(1, H + 1, 1).astype(Dtype::Float32).reshape({1, 1, H});
  const Array fn = f0 * multipliers;
  Array rad = tensor::remainder(fn / Array(static_cast<float>(samplingRate)), Array(1.0f));
  Array r = startPhases({B, H});
  r = tensor::concatenate({tensor::zeros({B, 1}), tensor::slice(r, {0, 1}, {B, H})}, 1);
  rad = tensor::concatenate({rad[{Slice(), Slice(0, 1), Slice()}] + tensor::expand_dims(r, 1),
                             rad[{Slice(), Slice(1, std::nullopt), Slice()}]},
                            1);
  const int Td =
      std::max(1, static_cast<int>(std::ceil(static_cast<float>(T) *
                                             (1.0f / static_cast<float>(upsampleScale)))));
  const Array radDown = tensor::swapaxes(interpolate1d(tensor::swapaxes(rad, 1, 2), Td), 1, 2);
  const Array phase = tensor::cumsum(radDown, 1) * Array(6.283185f);
  const Array phaseUp = tensor::swapaxes(
      interpolate1d(tensor::swapaxes(phase, 1, 2) * Array(static_cast<float>(upsampleScale)), T), 1,
      2);
  const Array sines = tensor::sin(phaseUp) * Array(sineAmp);
  const Array uv = tensor::greater(f0, Array(voicedThreshold)).astype(Dtype::Float32);
  const Array noiseAmp = uv * Array(noiseStd) + (Array(1.0f) - uv) * Array(sineAmp / 3.0f);
  const Array noise = noiseAmp * noiseSamples(sines.shape());
  return {sines * uv + noise, uv, noise};
}

SourceModule::SourceModule(int samplingRate, int upsampleScale, int harmonicNum, float sineAmp,
                           float addNoiseStd, float voicedThreshold)
    : sineGen(samplingRate, upsampleScale, harmonicNum, sineAmp, addNoiseStd, voicedThreshold),
      lLinear(harmonicNum + 1, 1) {
  register_module("l_linear", lLinear);
}

std::tuple<Array, Array, Array> SourceModule::operator()(const Array& f0) {
  auto [sineWaves, uv, unused] = sineGen(f0);
  (void)unused;
  const Array merged = tensor::tanh(lLinear(sineWaves));
  const Array noise = sineGen.noiseSamples(uv.shape()) * Array(sineGen.sineAmp) / Array(3.0f);
  return {merged, noise, uv};
}

// ---- short-time Fourier transforms ---------------------------------------------------------

namespace {
constexpr float kPi = 3.1415925f;
constexpr float kTwoPi = 6.283185f;

Array periodicHann(int w) {
  return tensor::slice(hanning(w + 1), {0}, {w});
}
}  // namespace

Array hanning(int m) {
  if (m == 1) return tensor::ones({1});
  const Array k =
      tensor::arange(static_cast<double>(1 - m), static_cast<double>(m), 2.0, Dtype::Float32);
  return Array(0.5f) + Array(0.5f) * tensor::cos(k * Array(kPi / static_cast<float>(m - 1)));
}

Array unwrapPhase(const Array& p) {
  const int F = p.shape(1);
  if (F < 2) return p;
  const Array d = p[{Slice(), Slice(1, std::nullopt)}] - p[{Slice(), Slice(0, F - 1)}];
  const Array pi(kPi), twoPi(kTwoPi);
  Array m = tensor::remainder(tensor::remainder(d + pi, twoPi) + twoPi, twoPi) - pi;
  m = tensor::where(tensor::logical_and(tensor::equal(m, -pi), tensor::greater(d, Array(0.0f))), pi,
                    m);
  Array c = m - d;
  c = tensor::where(tensor::less(tensor::abs(d), pi), Array(0.0f), c);
  return tensor::concatenate(
      {p[{Slice(), Slice(0, 1)}], p[{Slice(), Slice(1, std::nullopt)}] + tensor::cumsum(c, 1)}, 1);
}

Array stftSpectrum(const Array& x, int nFft, int hopLength, int winLength) {
  Array window = periodicHann(winLength);
  if (winLength < nFft) window = tensor::concatenate({window, tensor::zeros({nFft - winLength})});
  const int L = x.shape(0), p = nFft / 2;
  const Array padded =
      tensor::contiguous(tensor::pad(x, {{p, p}}, Array(0.0f), tensor::PadMode::Reflect));
  const int Lp = L + 2 * p;
  const int F = 1 + (Lp - nFft) / hopLength;
  const Array frames = tensor::as_strided(padded, {F, nFft}, {hopLength, 1});
  return tensor::transpose(tensor::fft::rfft(frames * window, std::nullopt, -1));
}

Array istftOverlapAdd(const Array& spectrum, int hopLength, int winLength) {
  const Array window = periodicHann(winLength);
  const int F = spectrum.shape(1);
  const Array frames = tensor::fft::irfft(tensor::transpose(spectrum), std::nullopt, 1) * window;
  const int w = winLength, h = hopLength;
  const int N = w + (F - 1) * h;
  const Array envelopeSource = tensor::tile(tensor::square(window), {N / w + 1});
  const int G = w / h;
  Array signal = tensor::zeros({N}), envelope = tensor::zeros({N});
  for (int g = 0; g < G && g < F; ++g) {
    const Array run = frames[{Slice(g, std::nullopt, G)}];
    const int m = run.shape(0);
    const int tail = std::max(0, N - g * h - m * w);
    auto place = [&](const Array& values) {
      return tensor::concatenate(
          {tensor::zeros({g * h}), values, tensor::zeros({tail})})[{Slice(0, N)}];
    };
    signal = signal + place(run.reshape({m * w}));
    envelope = envelope + place(tensor::slice(envelopeSource, {0}, {m * w}));
  }
  return signal[{Slice(w / 2, N - w / 2)}] / envelope[{Slice(w / 2, N - w / 2)}];
}

KokoroSTFT::KokoroSTFT(int filterLength_, int hopLength_, int winLength_)
    : filterLength(filterLength_), hopLength(hopLength_), winLength(winLength_) {}

std::pair<Array, Array> KokoroSTFT::transform(const Array& x) const {
  const Array batch = x.ndim() == 1 ? tensor::expand_dims(x, 0) : x;
  std::vector<Array> magnitudes, phases;
  for (int b = 0; b < batch.shape(0); ++b) {
    const Array s = stftSpectrum(batch[b], filterLength, hopLength, winLength);
    magnitudes.push_back(tensor::abs(s));
    phases.push_back(tensor::arctan2(tensor::imag(s), tensor::real(s)));
  }
  return {tensor::stack(magnitudes), tensor::stack(phases)};
}

Array KokoroSTFT::inverse(const Array& magnitude, const Array& phase) const {
  std::vector<Array> rows;
  for (int b = 0; b < magnitude.shape(0); ++b) {
    const Array q = unwrapPhase(phase[b]);
    const Array s =
        magnitude[b].astype(Dtype::Complex64) *
        tensor::exp(q.astype(Dtype::Complex64) * Array(tensor::complex64_t(0.0f, 1.0f)));
    rows.push_back(istftOverlapAdd(s, hopLength, winLength));
  }
  return tensor::expand_dims(tensor::stack(rows), 1);
}

std::pair<Array, Array> KittenGenerator::transform(const Array& x) const {
  const Array batch = x.ndim() == 1 ? tensor::expand_dims(x, 0) : x;
  const Array window = hanningWindow(postNFft, false);
  std::vector<Array> magnitudes, phases;
  for (int b = 0; b < batch.shape(0); ++b) {
    const Array s = tensor::transpose(stft(batch[b], window, postNFft, 5, PadMode::reflect));
    magnitudes.push_back(tensor::abs(s));
    phases.push_back(tensor::arctan2(tensor::imag(s), tensor::real(s)));
  }
  return {tensor::stack(magnitudes), tensor::stack(phases)};
}

Array KittenGenerator::inverse(const Array& magnitude, const Array& phase) const {
  const int n = postNFft;
  const Array window = tensor::slice(hanningWindow(n + 1, false), {0}, {n});
  std::vector<float> wsq = tensor::square(window).to_vector<float>();
  std::vector<Array> rows;
  for (int b = 0; b < magnitude.shape(0); ++b) {
    const Array mag = magnitude[b], ph = phase[b];
    const Array s =
        (mag * tensor::cos(ph)).astype(Dtype::Complex64) +
        (mag * tensor::sin(ph)).astype(Dtype::Complex64) * Array(tensor::complex64_t(0.0f, 1.0f));
    const Array frames =
        tensor::contiguous(tensor::transpose(tensor::fft::irfft(s, std::nullopt, 0)) * window);
    const int F = frames.shape(0), width = frames.shape(1);
    const int N = (F - 1) * 5 + n;
    std::vector<float> y(N, 0.0f), e(N, 0.0f);
    const std::vector<float> all = frames.to_vector<float>();
    for (int j = 0; j < F; ++j)
      for (int k = 0; k < std::min(width, n); ++k) {
        const int idx = 5 * j + k;
        if (idx < N) {
          y[idx] += all[static_cast<size_t>(j) * width + k];
          e[idx] += wsq[k];
        }
      }
    for (int i = 0; i < N; ++i)
      if (e[i] > 1e-10f) y[i] /= e[i];
    const int t = n / 2;
    std::vector<float> kept = t < N - t ? std::vector<float>(y.begin() + t, y.end() - t) : y;
    const int count = static_cast<int>(kept.size());
    rows.push_back(Array(kept, {count}));
  }
  return tensor::expand_dims(tensor::stack(rows), 1);
}

// ---- style-conditioned blocks --------------------------------------------------------------

namespace {
Array uniformInit(const tensor::Shape& shape, int hidden) {
  const float k = 1.0f / std::sqrt(static_cast<float>(hidden));
  return tensor::random::uniform(Array(-k), Array(k), shape);
}

Array leaky(const Array& x, float slope) {
  return nn::leaky_relu(x, slope);
}
}  // namespace

BiLSTM::BiLSTM(int inputSize_, int hiddenSize_)
    : inputSize(inputSize_),
      hiddenSize(hiddenSize_),
      Wx_forward(uniformInit({4 * hiddenSize_, inputSize_}, hiddenSize_)),
      Wh_forward(uniformInit({4 * hiddenSize_, hiddenSize_}, hiddenSize_)),
      bias_ih_forward(uniformInit({4 * hiddenSize_}, hiddenSize_)),
      bias_hh_forward(uniformInit({4 * hiddenSize_}, hiddenSize_)),
      Wx_backward(uniformInit({4 * hiddenSize_, inputSize_}, hiddenSize_)),
      Wh_backward(uniformInit({4 * hiddenSize_, hiddenSize_}, hiddenSize_)),
      bias_ih_backward(uniformInit({4 * hiddenSize_}, hiddenSize_)),
      bias_hh_backward(uniformInit({4 * hiddenSize_}, hiddenSize_)) {
  register_parameter("Wx_forward", Wx_forward);
  register_parameter("Wh_forward", Wh_forward);
  register_parameter("bias_ih_forward", bias_ih_forward);
  register_parameter("bias_hh_forward", bias_hh_forward);
  register_parameter("Wx_backward", Wx_backward);
  register_parameter("Wh_backward", Wh_backward);
  register_parameter("bias_ih_backward", bias_ih_backward);
  register_parameter("bias_hh_backward", bias_hh_backward);
}

namespace {
Array runDirection(const Array& x, const Array& Wx, const Array& Wh, const Array& bih,
                   const Array& bhh, bool reverse) {
  const Array xp = tensor::addmm(bih + bhh, x, tensor::transpose(Wx));
  const int T = x.shape(-2);
  const int B = x.ndim() == 3 ? x.shape(0) : 1;
  const int Hd = Wh.shape(1);
  Array h = tensor::zeros({B, Hd}), c = tensor::zeros({B, Hd});
  const Array WhT = tensor::transpose(Wh);
  std::vector<Array> out(static_cast<size_t>(T));
  for (int step = 0; step < T; ++step) {
    const int t = reverse ? T - 1 - step : step;
    const Array gates = xp[{tensor::ellipsis, t, Slice()}] + tensor::matmul(h, WhT);
    const auto parts = tensor::split(gates, 4, -1);
    const Array i = tensor::sigmoid(parts[0]), f = tensor::sigmoid(parts[1]);
    const Array g = tensor::tanh(parts[2]), o = tensor::sigmoid(parts[3]);
    c = f * c + i * g;
    h = o * tensor::tanh(c);
    out[static_cast<size_t>(t)] = h;
  }
  return tensor::stack(out, -2);
}
}  // namespace

Array BiLSTM::forwardDirection(const Array& x) {
  return runDirection(x, Wx_forward, Wh_forward, bias_ih_forward, bias_hh_forward, false);
}

Array BiLSTM::backwardDirection(const Array& x) {
  return runDirection(x, Wx_backward, Wh_backward, bias_ih_backward, bias_hh_backward, true);
}

Array BiLSTM::operator()(const Array& x) {
  const Array input = x.ndim() == 2 ? tensor::expand_dims(x, 0) : x;
  return tensor::concatenate({forwardDirection(input), backwardDirection(input)}, -1);
}

LinearNorm::LinearNorm(int inDim, int outDim) : linearLayer(inDim, outDim) {
  register_module("linear_layer", linearLayer);
}

Array InstanceNorm1d::operator()(const Array& x) const {
  const Array mu = tensor::mean(x, -1, true);
  const Array var = tensor::var(x, -1, true);
  return (x - mu) / tensor::sqrt(var + Array(eps));
}

AdaIN1d::AdaIN1d(int styleDim, int numFeatures)
    : norm(numFeatures, 1e-5f), fc(styleDim, 2 * numFeatures) {
  register_module("norm", norm);
  register_module("fc", fc);
}

Array AdaIN1d::operator()(const Array& x, const Array& s) {
  const Array h = tensor::expand_dims(fc(s), -1);
  const auto parts = tensor::split(h, 2, 1);
  return (Array(1.0f) + parts[0]) * (*norm)(x) + parts[1];
}

AdaLayerNorm::AdaLayerNorm(int styleDim, int channels_, float eps_)
    : channels(channels_), eps(eps_), fc(styleDim, 2 * channels_) {
  register_module("fc", fc);
}

Array AdaLayerNorm::operator()(const Array& x, const Array& s) {
  Array h = fc(s);
  h = h.reshape({h.shape(0), h.shape(1), 1});
  const auto parts = tensor::split(h, 2, 1);
  const Array gamma = tensor::transpose(parts[0], {2, 0, 1}),
              beta = tensor::transpose(parts[1], {2, 0, 1});
  const Array mu = tensor::mean(x, -1, true);
  const Array var = tensor::var(x, -1, true);
  const Array normed = (x - mu) / tensor::sqrt(var + Array(eps));
  return (Array(1.0f) + gamma) * normed + beta;
}

Array UpSample1d::operator()(const Array& x) const {
  if (layerType == "none") return x;
  return nn::Upsample(2)(x);
}

AdainResBlock1d::AdainResBlock1d(int dimIn_, int dimOut, int styleDim, bool upsample_,
                                 float dropoutP)
    : dimIn(dimIn_),
      upsampleType(upsample_ ? "upsample" : "none"),
      conv1(dimIn_, dimOut, 3, 1, 1, 1, 1, true, false),
      conv2(dimOut, dimOut, 3, 1, 1, 1, 1, true, false),
      norm1(styleDim, dimIn_),
      norm2(styleDim, dimOut),
      upsample(upsampleType),
      dropout(dropoutP) {
  if (dimIn_ != dimOut)
    conv1x1 = std::make_shared<WeightNormedConv>(dimIn_, dimOut, 1, 1, 0, 1, 1, false, false);
  if (upsample_)
    pool = std::make_shared<WeightNormedConv>(1, dimIn_, 3, 2, 1, 1, dimIn_, true, false);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("norm1", norm1);
  register_module("norm2", norm2);
  register_module("upsample", upsample);
  register_module("dropout", dropout);
  register_module("conv1x1", conv1x1);
  register_module("pool", pool);
}

Array AdainResBlock1d::shortcut(const Array& x) {
  Array y = tensor::swapaxes((*upsample)(tensor::swapaxes(x, 1, 2)), 1, 2);
  if (conv1x1) y = conv1x1->channelsFirst(y);
  return y;
}

Array AdainResBlock1d::residual(const Array& x, const Array& s) {
  Array y = leaky(norm1(x, s), 0.2f);
  if (upsampleType != "none" && pool) {
    Array t = (*pool)(tensor::swapaxes(y, 1, 2), WeightNormedConv::ConvOp::convTranspose1d);
    t = tensor::pad(t, {{0, 0}, {0, 1}, {0, 0}});
    y = tensor::swapaxes(t, 1, 2);
  }
  y = tensor::swapaxes((*conv1)(dropout(tensor::swapaxes(y, 1, 2))), 1, 2);
  y = leaky(norm2(y, s), 0.2f);
  return conv2->channelsFirst(y);
}

Array AdainResBlock1d::operator()(const Array& x, const Array& s) {
  return (residual(x, s) + shortcut(x)) / Array(1.4142135f);
}

AdaINResBlock1::AdaINResBlock1(int channels, int kernelSize, const std::vector<int>& dilation,
                               int styleDim)
    : alpha1_0(tensor::ones({1, channels, 1})),
      alpha1_1(tensor::ones({1, channels, 1})),
      alpha1_2(tensor::ones({1, channels, 1})),
      alpha2_0(tensor::ones({1, channels, 1})),
      alpha2_1(tensor::ones({1, channels, 1})),
      alpha2_2(tensor::ones({1, channels, 1})) {
  if (dilation.size() < 3) throw std::invalid_argument("a resblock needs at least three dilations");
  for (int d : dilation)
    convs1.push_back(std::make_shared<WeightNormedConv>(
        channels, channels, kernelSize, 1, (kernelSize * d - d) / 2, d, 1, true, false));
  for (int i = 0; i < 3; ++i) {
    convs2.push_back(std::make_shared<WeightNormedConv>(channels, channels, kernelSize, 1,
                                                        (kernelSize - 1) / 2, 1, 1, true, false));
    adain1.push_back(std::make_shared<AdaIN1d>(styleDim, channels));
    adain2.push_back(std::make_shared<AdaIN1d>(styleDim, channels));
  }
  register_module("convs1", convs1);
  register_module("convs2", convs2);
  register_module("adain1", adain1);
  register_module("adain2", adain2);
  register_parameter("alpha1_0", alpha1_0);
  register_parameter("alpha1_1", alpha1_1);
  register_parameter("alpha1_2", alpha1_2);
  register_parameter("alpha2_0", alpha2_0);
  register_parameter("alpha2_1", alpha2_1);
  register_parameter("alpha2_2", alpha2_2);
}

namespace {
Array snake(const Array& x, const Array& alpha) {
  return x + (Array(1.0f) / alpha) * tensor::square(tensor::sin(alpha * x));
}
}  // namespace

Array AdaINResBlock1::operator()(const Array& input, const Array& s) {
  const Array* a1[] = {&alpha1_0, &alpha1_1, &alpha1_2};
  const Array* a2[] = {&alpha2_0, &alpha2_1, &alpha2_2};
  Array x = input;
  for (size_t i = 0; i < 3; ++i) {
    Array xt = snake(adain1[i](x, s), *a1[i]);
    xt = convs1[i].channelsFirst(xt);
    xt = snake(adain2[i](xt, s), *a2[i]);
    xt = convs2[i].channelsFirst(xt);
    x = xt + x;
  }
  return x;
}

// ---- ALBERT encoder ------------------------------------------------------------------------

AlbertEmbeddings::AlbertEmbeddings(const PLBertConfig& c, int vocabSize)
    : wordEmbeddings(vocabSize, static_cast<int>(c.embeddingSize)),
      positionEmbeddings(static_cast<int>(c.maxPositionEmbeddings),
                         static_cast<int>(c.embeddingSize)),
      tokenTypeEmbeddings(static_cast<int>(c.typeVocabSize), static_cast<int>(c.embeddingSize)),
      layerNorm(static_cast<int>(c.embeddingSize), c.layerNormEps),
      dropout(c.hiddenDropoutProb) {
  register_module("word_embeddings", wordEmbeddings);
  register_module("position_embeddings", positionEmbeddings);
  register_module("token_type_embeddings", tokenTypeEmbeddings);
  register_module("LayerNorm", layerNorm);
  register_module("dropout", dropout);
}

Array AlbertEmbeddings::operator()(const Array& ids, const std::optional<Array>& tokenTypes) {
  const int L = ids.shape(1);
  const Array positions = tensor::arange(0, L, 1).astype(Dtype::Int32).reshape({1, L});
  const Array types = tokenTypes ? *tokenTypes : tensor::zeros(ids.shape(), ids.dtype());
  const Array x = wordEmbeddings(ids) + positionEmbeddings(positions) + tokenTypeEmbeddings(types);
  return dropout(layerNorm(x));
}

AlbertSelfAttention::AlbertSelfAttention(const PLBertConfig& c)
    : numAttentionHeads(static_cast<int>(c.numAttentionHeads)),
      attentionHeadSize(static_cast<int>(c.hiddenSize / c.numAttentionHeads)),
      allHeadSize(numAttentionHeads * attentionHeadSize),
      query(static_cast<int>(c.hiddenSize), allHeadSize),
      key(static_cast<int>(c.hiddenSize), allHeadSize),
      value(static_cast<int>(c.hiddenSize), allHeadSize),
      dense(static_cast<int>(c.hiddenSize), static_cast<int>(c.hiddenSize)),
      layerNorm(static_cast<int>(c.hiddenSize), c.layerNormEps),
      dropout(c.attentionProbsDropoutProb) {
  register_module("query", query);
  register_module("key", key);
  register_module("value", value);
  register_module("dense", dense);
  register_module("LayerNorm", layerNorm);
  register_module("dropout", dropout);
}

Array AlbertSelfAttention::splitHeads(const Array& x) const {
  tensor::Shape shape = x.shape();
  shape.back() = numAttentionHeads;
  shape.push_back(attentionHeadSize);
  return tensor::transpose(x.reshape(shape), {0, 2, 1, 3});
}

Array AlbertSelfAttention::operator()(const Array& h, const std::optional<Array>& mask) {
  const Array q = splitHeads(query(h)), k = splitHeads(key(h)), v = splitHeads(value(h));
  Array scores = tensor::matmul(q, tensor::transpose(k, {0, 1, 3, 2})) /
                 Array(std::sqrt(static_cast<float>(attentionHeadSize)));
  if (mask) scores = scores + *mask;
  const Array probs = dropout(tensor::softmax(scores, -1));
  Array context = tensor::transpose(tensor::matmul(probs, v), {0, 2, 1, 3});
  tensor::Shape shape = context.shape();
  shape.pop_back();
  shape.back() = allHeadSize;
  context = context.reshape(shape);
  return layerNorm(dense(context) + h);
}

AlbertLayer::AlbertLayer(const PLBertConfig& c)
    : attention(c),
      fullLayerNorm(static_cast<int>(c.hiddenSize), c.layerNormEps),
      ffn(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize)),
      ffnOutput(static_cast<int>(c.intermediateSize), static_cast<int>(c.hiddenSize)) {
  register_module("attention", attention);
  register_module("full_layer_layer_norm", fullLayerNorm);
  register_module("ffn", ffn);
  register_module("ffn_output", ffnOutput);
}

Array AlbertLayer::feedForward(const Array& x) {
  const Array y = ffn(x);
  const Array g =
      Array(0.5f) * y *
      (Array(1.0f) + tensor::tanh(Array(0.7978846f) * (y + Array(0.044715f) * y * y * y)));
  return ffnOutput(g);
}

AlbertLayerGroup::AlbertLayerGroup(const PLBertConfig& c) {
  for (Int i = 0; i < c.innerGroupNum; ++i)
    albertLayers.push_back(std::make_shared<AlbertLayer>(c));
  register_module("albert_layers", albertLayers);
}

AlbertEncoder::AlbertEncoder(const PLBertConfig& c)
    : config(c),
      embeddingMapping(static_cast<int>(c.embeddingSize), static_cast<int>(c.hiddenSize)) {
  for (Int g = 0; g < c.numHiddenGroups; ++g)
    albertLayerGroups.push_back(std::make_shared<AlbertLayerGroup>(c));
  register_module("embedding_hidden_mapping_in", embeddingMapping);
  register_module("albert_layer_groups", albertLayerGroups);
}

Array AlbertEncoder::operator()(const Array& x, const std::optional<Array>& mask) {
  Array h = embeddingMapping(x);
  const Int perGroup = config.numHiddenLayers / config.numHiddenGroups;
  for (Int i = 0; i < config.numHiddenLayers; ++i) {
    auto& group = albertLayerGroups[static_cast<size_t>(i / perGroup)];
    for (size_t l = 0; l < group.albertLayers.size(); ++l) {
      auto& layer = group.albertLayers[l];
      const Array a = layer.attention(h, mask);
      const Array f = layer.feedForward(a);
      h = layer.fullLayerNorm(f + a);
    }
  }
  return h;
}

Albert::Albert(const PLBertConfig& c, int vocabSize)
    : config(c),
      embeddings(c, vocabSize),
      encoder(c),
      pooler(static_cast<int>(c.hiddenSize), static_cast<int>(c.hiddenSize)) {
  register_module("embeddings", embeddings);
  register_module("encoder", encoder);
  register_module("pooler", pooler);
}

std::pair<Array, Array> Albert::operator()(const Array& ids, const std::optional<Array>& mask) {
  const Array e = embeddings(ids);
  std::optional<Array> additive;
  if (mask) {
    const Array m = mask->reshape({mask->shape(0), 1, 1, mask->shape(-1)}).astype(Dtype::Float32);
    additive = (Array(1.0f) - m) * Array(-10000.0f);
  }
  const Array s = encoder(e, additive);
  const Array pooled = tensor::tanh(pooler(s[{Slice(), 0, Slice()}]));
  return {s, pooled};
}

// ---- iSTFTNet generators and decoders ------------------------------------------------------

KokoroGenerator::KokoroGenerator(int styleDim, const ISTFTNetConfig& c)
    : numKernels(static_cast<int>(c.resblockKernelSizes.size())),
      numUpsamples(static_cast<int>(c.upsampleRates.size())),
      postNFft(static_cast<int>(c.genIstftNFft)),
      hopSize(static_cast<int>(c.genIstftHopSize)),
      stftModule(postNFft, hopSize, postNFft) {
  int U = 1;
  for (int u : c.upsampleRates) U *= u;
  mSource = std::make_shared<SourceModule>(24000, U * hopSize, 8, 0.1f, 0.003f, 10.0f);
  f0Upsamp = std::make_shared<nn::Upsample>(U * hopSize);
  const int c0 = static_cast<int>(c.upsampleInitialChannel);
  const int n = postNFft;
  for (int i = 0; i < numUpsamples; ++i) {
    const int ci = c0 >> i, cNext = c0 >> (i + 1);
    const int u = c.upsampleRates[i], k = c.upsampleKernelSizes[i];
    ups.push_back(
        std::make_shared<WeightNormedConv>(cNext, ci, k, u, (k - u) / 2, 1, 1, true, true));
    if (i + 1 < numUpsamples) {
      int s = 1;
      for (int j = i + 1; j < numUpsamples; ++j) s *= c.upsampleRates[j];
      noiseConvs.push_back(std::make_shared<nn::Conv1d>(n + 2, cNext, 2 * s, s, (s + 1) / 2));
      noiseRes.push_back(
          std::make_shared<AdaINResBlock1>(cNext, 7, std::vector<int>{1, 3, 5}, styleDim));
    } else {
      noiseConvs.push_back(std::make_shared<nn::Conv1d>(n + 2, cNext, 1));
      noiseRes.push_back(
          std::make_shared<AdaINResBlock1>(cNext, 11, std::vector<int>{1, 3, 5}, styleDim));
    }
    for (int j = 0; j < numKernels; ++j)
      resblocks.push_back(std::make_shared<AdaINResBlock1>(cNext, c.resblockKernelSizes[j],
                                                           c.resblockDilationSizes[j], styleDim));
  }
  convPost =
      std::make_shared<WeightNormedConv>(c0 >> numUpsamples, n + 2, 7, 1, 3, 1, 1, true, false);
  register_module("m_source", mSource);
  register_module("f0_upsamp", f0Upsamp);
  register_module("noise_convs", noiseConvs);
  register_module("noise_res", noiseRes);
  register_module("ups", ups);
  register_module("resblocks", resblocks);
  register_module("conv_post", convPost);
}

std::pair<Array, Array> KokoroGenerator::analyse(const Array& x) const {
  return stftModule.transform(x);
}

Array KokoroGenerator::synthesise(const Array& magnitude, const Array& phase) const {
  return stftModule.inverse(magnitude, phase);
}

Array KokoroGenerator::harmonicSource(const Array& f0) {
  const Array f = tensor::transpose(tensor::expand_dims(f0, 0), {0, 2, 1});
  const Array up = (*f0Upsamp)(f);
  const Array har = std::get<0>((*mSource)(up));
  return tensor::squeeze(tensor::transpose(har, {0, 2, 1}), 1);
}

Array KokoroGenerator::operator()(const Array& input, const Array& s, const Array& f0) {
  const auto [magnitude, phase] =
      spectrumOverride ? spectrumOverride(harmonicSource(f0)) : analyse(harmonicSource(f0));
  const Array har = tensor::swapaxes(tensor::concatenate({magnitude, phase}, 1), 1, 2);
  Array x = input;
  for (int i = 0; i < numUpsamples; ++i) {
    Array y = leaky(x, 0.1f);
    Array src = tensor::swapaxes(noiseConvs[i](har), 1, 2);
    src = noiseRes[i](src, s);
    y = ups[i].channelsFirst(y, WeightNormedConv::ConvOp::convTranspose1d);
    if (i == numUpsamples - 1) y = tensor::pad(y, {{0, 0}, {0, 0}, {1, 0}});
    y = y + src;
    Array sum = resblocks[static_cast<size_t>(i * numKernels)](y, s);
    for (int j = 1; j < numKernels; ++j)
      sum = sum + resblocks[static_cast<size_t>(i * numKernels + j)](y, s);
    x = sum / Array(static_cast<float>(numKernels));
  }
  x = convPost->channelsFirst(leaky(x, 0.01f));
  const int half = postNFft / 2 + 1;
  const Array mag = tensor::exp(x[{Slice(), Slice(0, half), Slice()}]);
  const Array ph = tensor::sin(x[{Slice(), Slice(half, std::nullopt), Slice()}]);
  return synthesise(mag, ph);
}

KokoroDecoder::KokoroDecoder(const KokoroConfig& c)
    : KokoroDecoder(static_cast<int>(c.hiddenDim), static_cast<int>(c.styleDim),
                    static_cast<int>(c.asrResDim),
                    static_cast<int>(2 * c.istftnet.upsampleInitialChannel),
                    static_cast<int>(c.istftnet.upsampleInitialChannel),
                    std::make_shared<KokoroGenerator>(static_cast<int>(c.styleDim), c.istftnet)) {}

KokoroDecoder::KokoroDecoder(int hiddenDim, int styleDim, int asrResDim, int width, int lastWidth,
                             std::shared_ptr<KokoroGenerator> generator_)
    : encode(hiddenDim + 2, width, styleDim, false, 0.0f),
      f0Conv(1, 1, 3, 2, 1, 1, 1, true, false),
      nConv(1, 1, 3, 2, 1, 1, 1, true, false),
      generator(std::move(generator_)) {
  const int in = width + asrResDim + 2;
  for (int i = 0; i < 3; ++i)
    decode.push_back(std::make_shared<AdainResBlock1d>(in, width, styleDim, false, 0.0f));
  decode.push_back(std::make_shared<AdainResBlock1d>(in, lastWidth, styleDim, true, 0.0f));
  asrRes.push_back(
      std::make_shared<WeightNormedConv>(hiddenDim, asrResDim, 1, 1, 0, 1, 1, true, false));
  register_module("encode", encode);
  register_module("decode", decode);
  register_module("F0_conv", f0Conv);
  register_module("N_conv", nConv);
  register_module("asr_res", asrRes);
  register_module("generator", generator);
}

Array KokoroDecoder::features(const Array& asr, const Array& f0Curve, const Array& nCurve,
                              const Array& s) {
  const Array F0 = f0Conv->channelsFirst(tensor::expand_dims(f0Curve, 1));
  const Array N = nConv->channelsFirst(tensor::expand_dims(nCurve, 1));
  Array x = encode(tensor::concatenate({asr, F0, N}, 1), s);
  const Array r = asrRes[0].channelsFirst(asr);
  bool concat = true;
  for (size_t i = 0; i < decode.size(); ++i) {
    if (concat) x = tensor::concatenate({x, r, F0, N}, 1);
    x = decode[i](x, s);
    if (decode[i].upsampleType != "none") concat = false;
  }
  return x;
}

Array KokoroDecoder::operator()(const Array& asr, const Array& f0Curve, const Array& nCurve,
                                const Array& s) {
  return (*generator)(features(asr, f0Curve, nCurve, s), s, f0Curve);
}

KittenDecoder::KittenDecoder(const KittenTTSConfig& c)
    : KokoroDecoder(static_cast<int>(c.hiddenDim), static_cast<int>(c.styleDim),
                    static_cast<int>(c.asrResDim), static_cast<int>(c.maxConvDim),
                    static_cast<int>(c.decoderOutDim.value_or(c.maxConvDim)),
                    std::make_shared<KittenGenerator>(static_cast<int>(c.styleDim), c.istftnet)) {}

// ---- text encoder, duration encoder, prosody predictor -------------------------------------

Array maskedFill(const Array& x, const Array& mask) {
  return tensor::where(mask, Array(0.0f), x);
}

namespace {
// y [1, C, Ty] cut or zero-filled to `length` frames.
Array fitLength(const Array& y, int length) {
  const int have = y.shape(2);
  if (have >= length) return y[{Slice(), Slice(), Slice(0, length)}];
  return tensor::pad(y, {{0, 0}, {0, 0}, {0, length - have}});
}
}  // namespace

ConvNormStage::ConvNormStage(int channels, int kernelSize)
    : conv(channels, channels, kernelSize, 1, (kernelSize - 1) / 2, 1, 1, true, false),
      norm(channels, 1e-5f) {
  register_module("0", conv);
  register_module("1", norm);
}

KokoroTextEncoder::KokoroTextEncoder(int channels, int kernelSize, int depth, int nSymbols)
    : embedding(nSymbols, channels), lstm(channels, channels / 2) {
  for (int i = 0; i < depth; ++i)
    cnn.push_back(std::make_shared<ConvNormStage>(channels, kernelSize));
  register_module("embedding", embedding);
  register_module("cnn", cnn);
  register_module("lstm", lstm);
}

Array KokoroTextEncoder::operator()(const Array& ids, const Array& mask) {
  Array x = tensor::transpose(embedding(ids), {0, 2, 1});
  const Array m = tensor::expand_dims(mask, 1);
  x = maskedFill(x, m);
  for (size_t i = 0; i < cnn.size(); ++i) {
    x = cnn[i].conv->channelsFirst(x);
    x = tensor::swapaxes(cnn[i].norm(tensor::swapaxes(x, 1, 2)), 1, 2);
    x = maskedFill(x, m);
    x = leaky(x, 0.2f);
    x = maskedFill(x, m);
  }
  const Array y = tensor::swapaxes(lstm(tensor::swapaxes(x, 1, 2)), 1, 2);
  return maskedFill(fitLength(y, mask.shape(-1)), m);
}

KokoroDurationEncoder::KokoroDurationEncoder(int styleDim, int dModel_, int nLayers_)
    : dModel(dModel_), styDim(styleDim), nLayers(nLayers_) {
  for (int i = 0; i < nLayers; ++i) {
    lstms.push_back(std::make_shared<BiLSTM>(dModel + styleDim, dModel / 2));
    lstms.push_back(std::make_shared<AdaLayerNorm>(styleDim, dModel, 1e-5f));
  }
  register_module("lstms", lstms);
}

Array KokoroDurationEncoder::operator()(const Array& input, const Array& style, const Array& mask) {
  Array x = tensor::transpose(input, {2, 0, 1});
  const Array s = tensor::broadcast_to(style, {x.shape(0), x.shape(1), style.shape(-1)});
  x = tensor::concatenate({x, s}, -1);
  x = maskedFill(x, tensor::transpose(tensor::expand_dims(mask, -1), {1, 0, 2}));
  x = tensor::transpose(x, {1, 2, 0});
  const Array sT = tensor::transpose(s, {1, 2, 0});
  const Array frameMask = tensor::transpose(tensor::expand_dims(mask, -1), {0, 2, 1});
  const int length = mask.shape(-1);
  for (int l = 0; l < nLayers; ++l) {
    auto* lstm = dynamic_cast<BiLSTM*>(&lstms[static_cast<size_t>(2 * l)]);
    auto* norm = dynamic_cast<AdaLayerNorm*>(&lstms[static_cast<size_t>(2 * l + 1)]);
    const Array q = tensor::transpose(x, {0, 2, 1})[0];
    Array y = tensor::transpose((*lstm)(q), {0, 2, 1});
    y = fitLength(y, length);
    y = tensor::transpose((*norm)(tensor::transpose(y, {0, 2, 1}), style), {0, 2, 1});
    x = tensor::concatenate({y, sT}, 1);
    x = maskedFill(x, frameMask);
  }
  return tensor::transpose(x, {0, 2, 1});
}

KokoroProsodyPredictor::KokoroProsodyPredictor(int styleDim, int dHid, int nLayers, int maxDur,
                                               float dropout)
    : textEncoder(styleDim, dHid, nLayers),
      lstm(dHid + styleDim, dHid / 2),
      durationProj(dHid, maxDur),
      shared(dHid + styleDim, dHid / 2),
      f0Proj(dHid / 2, 1, 1),
      nProj(dHid / 2, 1, 1) {
  for (auto* blocks : {&f0Blocks, &nBlocks}) {
    blocks->push_back(std::make_shared<AdainResBlock1d>(dHid, dHid, styleDim, false, dropout));
    blocks->push_back(std::make_shared<AdainResBlock1d>(dHid, dHid / 2, styleDim, true, dropout));
    blocks->push_back(
        std::make_shared<AdainResBlock1d>(dHid / 2, dHid / 2, styleDim, false, dropout));
  }
  register_module("text_encoder", textEncoder);
  register_module("lstm", lstm);
  register_module("duration_proj", durationProj);
  register_module("shared", shared);
  register_module("F0", f0Blocks);
  register_module("N", nBlocks);
  register_module("F0_proj", f0Proj);
  register_module("N_proj", nProj);
}

std::pair<Array, Array> KokoroProsodyPredictor::predictF0AndN(const Array& x, const Array& s) {
  const Array h = tensor::transpose(shared(tensor::transpose(x, {0, 2, 1})), {0, 2, 1});
  auto branch = [&](nn::List<AdainResBlock1d>& blocks, nn::Conv1d& proj) {
    Array f = h;
    for (size_t i = 0; i < blocks.size(); ++i) f = blocks[i](f, s);
    return tensor::squeeze(tensor::swapaxes(proj(tensor::swapaxes(f, 1, 2)), 1, 2), 1);
  };
  return {branch(f0Blocks, *f0Proj), branch(nBlocks, *nProj)};
}

Array voiceRows(const Array& t, const std::string& name) {
  Array v = t.ndim() == 3 && t.shape(1) == 1 ? tensor::squeeze(t, 1) : t;
  if (v.ndim() != 2 || v.shape(0) < 1 || v.shape(1) != 256) {
    std::string shape;
    for (int i = 0; i < t.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(t.shape(i));
    throw AudioGenerationError::invalidInput(
        "Voice '" + name + "' must hold [rows, 256] style rows, not [" + shape + "]");
  }
  return v;
}

}  // namespace corvane
