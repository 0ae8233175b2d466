#include "CorvaneTTS/VibeVoice/VibeVoiceBlocks.h"

#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;
using nlohmann::json;

namespace {

struct KeyRule {
  const char* pattern;  // null: a literal replacement
  const char* from;
  const char* to;
};

// Applied once each, in this order.
constexpr KeyRule kKeyRules[] = {
    {"\\.(upsample_layers|downsample_layers)\\.(\\d+)\\.0\\.", nullptr, ".$1.$2."},
    {"\\.downsample_layers\\.(\\d+)\\.conv\\.conv\\.", nullptr, ".downsample_layers.$1.conv."},
    {"\\.stages\\.(\\d+)\\.(\\d+)\\.", nullptr, ".stages.$1.blocks.$2."},
    {nullptr, ".head.conv.conv.", ".head.conv."},
    {nullptr, ".mixer.conv.conv.conv.", ".mixer.conv."},
    {"\\.t_embedder\\.mlp\\.(?:layers\\.)?0(?=\\.|$)", nullptr, ".t_embedder.mlp.fc1"},
    {"\\.t_embedder\\.mlp\\.(?:layers\\.)?2(?=\\.|$)", nullptr, ".t_embedder.mlp.fc2"},
    {"\\.adaLN_modulation\\.(?:layers\\.)?1(?=\\.|$)", nullptr, ".adaLN_modulation.linear"},
};

const std::vector<kestro::Regex>& keyRegexes() {
  static const std::vector<kestro::Regex> compiled = [] {
    std::vector<kestro::Regex> out;
    for (const auto& rule : kKeyRules)
      if (rule.pattern) out.push_back(kestro::Regex::create(rule.pattern).value());
    return out;
  }();
  return compiled;
}

std::string replaceLiteral(std::string s, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

template <class T>
void read(const json& o, const char* key, const std::string& path, T& field) {
  if (const json* v = decoding::member(o, key, path)) decoding::decode(*v, decoding::childPath(path, key), field);
}

// A list of integers, or a string of integers joined by "-" (pieces that are not integers are
// skipped).
std::vector<int> readDepths(const json& v, const std::string& path) {
  if (v.is_string()) {
    std::vector<int> out;
    const std::string s = v.get<std::string>();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t end = s.find('-', start);
      if (end == std::string::npos) end = s.size();
      const std::string piece = s.substr(start, end - start);
      if (!piece.empty()) {
        bool digits = true;
        for (const char c : piece) digits = digits && c >= '0' && c <= '9';
        if (digits && piece.size() <= 9) out.push_back(std::stoi(piece));
      }
      start = end + 1;
    }
    return out;
  }
  std::vector<int> out;
  decoding::decode(v, path, out);
  return out;
}

bool fitsInt(std::int64_t v) { return v >= 1 && v <= INT_MAX; }

Array timeSlice(const Array& a, int from, int to) {
  return tensor::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

Array rmsNoWeight(const Array& x, float eps) {
  const Array f = x.astype(Dtype::Float32);
  const Array n = f * tensor::rsqrt(tensor::mean(tensor::square(f), -1, true) + Array(eps));
  return n.astype(x.dtype());
}

}  // namespace

// ---- keys -----------------------------------------------------------------------------------

std::string sanitizeVibeVoiceKey(const std::string& key) {
  std::string s = key.rfind("model.", 0) == 0 ? key.substr(6) : key;
  const auto& regexes = keyRegexes();
  std::size_t r = 0;
  for (const auto& rule : kKeyRules) {
    if (rule.pattern)
      s = regexes[r++].replaceAll(s, rule.to).value();
    else
      s = replaceLiteral(s, rule.from, rule.to);
  }
  return s;
}

// ---- convolutions ---------------------------------------------------------------------------

VibeVoiceSynthesisConv::VibeVoiceSynthesisConv(int in, int out, int kernel, int stride_,
                                               bool depthwise_, bool bias)
    : padding(kernel - stride_), stride(stride_), inputChannels(in), depthwise(depthwise_) {
  if (stride_ < 1 || kernel < stride_)
    throw std::invalid_argument("VibeVoice convolution needs 1 <= stride <= kernel");
  conv = nn::make<nn::Conv1d>(in, out, kernel, stride_, 0, 1, depthwise_ ? in : 1,
                              bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No);
  register_module("conv", conv);
}

Array VibeVoiceSynthesisConv::forward(const Array& x, VibeVoiceConvolutionCache* cache) {
  Array input = x;
  const int T = x.shape(1);
  if (!cache) {
    const int end = (stride - T % stride) % stride;
    input = tensor::pad(x, {{0, 0}, {padding, end}, {0, 0}});
  } else {
    // A shifted output is worse than none: the next call would start between strides.
    if (T % stride != 0)
      throw std::invalid_argument("VibeVoice cached convolution needs a length that is a multiple of its stride");
    const auto it = cache->state.find(this);
    const Array history = it != cache->state.end()
                              ? it->second
                              : tensor::zeros({x.shape(0), padding, inputChannels}, x.dtype());
    input = tensor::concatenate({history, x}, 1);
    if (padding > 0) {
      const int n = input.shape(1);
      cache->state.insert_or_assign(this, timeSlice(input, n - padding, n));
    }
  }
  if (!depthwise) return (*conv)(input);

  const Array& w = conv->weight;  // [C, K, 1]
  const int K = w.shape(1);
  const int length = input.shape(1);
  const int L = (length - K) / stride + 1;
  if (L <= 0) return tensor::zeros({x.shape(0), 0, w.shape(0)}, x.dtype());
  const Array in32 = input.astype(Dtype::Float32);
  const Array w32 = w.astype(Dtype::Float32);
  const int B = in32.shape(0), C = in32.shape(2);
  std::optional<Array> y;
  for (int k = 0; k < K; ++k) {
    const Array tap = tensor::slice(in32, {0, k, 0}, {B, k + stride * (L - 1) + 1, C}, {1, stride, 1});
    const Array wk = tensor::reshape(tensor::slice(w32, {0, k, 0}, {C, k + 1, 1}), {C});
    y = y ? *y + tap * wk : tap * wk;
  }
  Array out = input.dtype() == w.dtype() ? y->astype(input.dtype()) : *y;
  if (conv->bias) out = out + *conv->bias;
  return out;
}

VibeVoiceSynthesisTransposeConv::VibeVoiceSynthesisTransposeConv(int in, int out, int kernel,
                                                                 int stride_, bool bias)
    : stride(stride_), padding(kernel - stride_) {
  if (stride_ < 1 || kernel < stride_)
    throw std::invalid_argument("VibeVoice transposed convolution needs 1 <= stride <= kernel");
  convtr = nn::make<nn::ConvTransposed1d>(in, out, kernel, stride_, 0, 0, 1, 1,
                                          bias ? nn::ConvTransposed1d::Bias::Yes
                                               : nn::ConvTransposed1d::Bias::No);
  register_module("convtr", convtr);
}

Array VibeVoiceSynthesisTransposeConv::forward(const Array& x, VibeVoiceConvolutionCache* cache) {
  const int T = x.shape(1);
  if (!cache) {
    const Array y = (*convtr)(x);
    return timeSlice(y, 0, y.shape(1) - padding);
  }
  Array y = tensor::conv_transpose1d(x, convtr->weight, stride);
  const int n = y.shape(1);
  const auto it = cache->state.find(this);
  if (it != cache->state.end() && it->second.shape(1) > 0) {
    const int o = std::min(n, it->second.shape(1));
    const Array head = timeSlice(y, 0, o) + timeSlice(it->second, 0, o);
    y = o < n ? tensor::concatenate({head, timeSlice(y, o, n)}, 1) : head;
  }
  const int keep = T * stride;
  cache->state.insert_or_assign(this, timeSlice(y, keep, n));
  Array out = timeSlice(y, 0, keep);
  if (convtr->bias) out = out + *convtr->bias;
  return out;
}

// ---- acoustic configuration -----------------------------------------------------------------

VibeVoiceAcousticConfig VibeVoiceAcousticConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  VibeVoiceAcousticConfig c;
  read(o, "channels", p, c.channels);
  read(o, "causal", p, c.causal);
  read(o, "vae_dim", p, c.vaeDim);
  read(o, "encoder_n_filters", p, c.encoderNFilters);
  read(o, "encoder_ratios", p, c.encoderRatios);
  if (const json* v = decoding::member(o, "encoder_depths", p))
    c.encoderDepths = readDepths(*v, decoding::childPath(p, "encoder_depths"));
  c.decoderNFilters = c.encoderNFilters;
  read(o, "decoder_n_filters", p, c.decoderNFilters);
  if (const json* v = decoding::member(o, "decoder_ratios", p)) {
    std::vector<int> r;
    decoding::decode(*v, decoding::childPath(p, "decoder_ratios"), r);
    c.decoderRatios = r;
  }
  if (const json* v = decoding::member(o, "decoder_depths", p))
    c.decoderDepths = readDepths(*v, decoding::childPath(p, "decoder_depths"));
  read(o, "conv_bias", p, c.convBias);
  read(o, "disable_last_norm", p, c.disableLastNorm);
  read(o, "layernorm_eps", p, c.layernormEps);
  read(o, "layer_scale_init_value", p, c.layerScaleInitValue);
  read(o, "fix_std", p, c.fixStd);
  return c;
}

json VibeVoiceAcousticConfig::encode() const {
  json o = {{"channels", channels},
            {"causal", causal},
            {"vae_dim", vaeDim},
            {"encoder_n_filters", encoderNFilters},
            {"encoder_ratios", encoderRatios},
            {"encoder_depths", encoderDepths},
            {"decoder_n_filters", decoderNFilters},
            {"conv_bias", convBias},
            {"disable_last_norm", disableLastNorm},
            {"layernorm_eps", layernormEps},
            {"layer_scale_init_value", layerScaleInitValue},
            {"fix_std", fixStd}};
  if (decoderRatios) o["decoder_ratios"] = *decoderRatios;
  if (decoderDepths) o["decoder_depths"] = *decoderDepths;
  return o;
}

std::vector<int> VibeVoiceAcousticConfig::resolvedDecoderRatios() const {
  return decoderRatios ? *decoderRatios : encoderRatios;
}

std::vector<int> VibeVoiceAcousticConfig::resolvedDecoderDepths() const {
  if (decoderDepths) return *decoderDepths;
  return {encoderDepths.rbegin(), encoderDepths.rend()};
}

std::int64_t VibeVoiceAcousticConfig::hopLength() const {
  std::int64_t hop = 1;
  for (const int r : resolvedDecoderRatios())
    if (r < 1 || __builtin_mul_overflow(hop, static_cast<std::int64_t>(r), &hop) || hop > INT_MAX)
      return 0;
  return hop;
}

namespace {

// Widths from the first stage on, doubling (encoder) or halving (decoder) between stages; empty
// for a configuration that cannot be built.
bool checkedLists(const std::vector<int>& ratios, const std::vector<int>& depths) {
  if (depths.size() != ratios.size() + 1) return false;
  for (const int r : ratios)
    // Kernels are twice the ratio.
    if (r < 1 || r > INT_MAX / 2) return false;
  for (const int d : depths)
    if (d < 0) return false;
  return true;
}

}  // namespace

std::vector<int> VibeVoiceAcousticConfig::decoderWidths() const {
  const auto ratios = resolvedDecoderRatios();
  const auto depths = resolvedDecoderDepths();
  if (!checkedLists(ratios, depths) || !fitsInt(vaeDim) || !fitsInt(channels) ||
      !fitsInt(decoderNFilters) || hopLength() == 0)
    return {};
  std::int64_t d = decoderNFilters;
  for (std::size_t i = 0; i + 1 < depths.size(); ++i)
    if (__builtin_mul_overflow(d, std::int64_t{2}, &d) || !fitsInt(d)) return {};
  // Feed-forward layers are four times as wide.
  if (d > INT_MAX / 4) return {};
  std::vector<int> widths;
  for (std::size_t i = 0; i < depths.size(); ++i) {
    if (!fitsInt(d)) return {};
    widths.push_back(static_cast<int>(d));
    d = i + 2 == depths.size() ? decoderNFilters : d / 2;
  }
  return widths;
}

std::vector<int> VibeVoiceAcousticConfig::encoderWidths() const {
  if (!checkedLists(encoderRatios, encoderDepths) || !fitsInt(vaeDim) || !fitsInt(channels) ||
      !fitsInt(encoderNFilters))
    return {};
  std::int64_t d = encoderNFilters;
  std::vector<int> widths;
  for (std::size_t i = 0; i < encoderDepths.size(); ++i) {
    if (i > 0 && (__builtin_mul_overflow(d, std::int64_t{2}, &d) || !fitsInt(d))) return {};
    if (d > INT_MAX / 4) return {};
    widths.push_back(static_cast<int>(d));
  }
  return widths;
}

// ---- acoustic networks ----------------------------------------------------------------------

VibeVoiceSynthesisFFN::VibeVoiceSynthesisFFN(int width, bool bias) {
  const auto b = bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
  linear1 = nn::make<nn::Linear>(width, 4 * width, b);
  linear2 = nn::make<nn::Linear>(4 * width, width, b);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array VibeVoiceSynthesisFFN::forward(const Array& x) {
  return (*linear2)(nn::gelu((*linear1)(x)));
}

VibeVoiceSynthesisBlock::VibeVoiceSynthesisBlock(int width, const VibeVoiceAcousticConfig& c) {
  norm = nn::make<nn::RMSNorm>(width, c.layernormEps);
  ffnNorm = nn::make<nn::RMSNorm>(width, c.layernormEps);
  mixer = nn::make<VibeVoiceSynthesisConv>(width, width, 7, 1, true, c.convBias);
  ffn = nn::make<VibeVoiceSynthesisFFN>(width, c.convBias);
  if (c.layerScaleInitValue > 0) {
    gamma = tensor::full({width}, Array(c.layerScaleInitValue));
    ffnGamma = tensor::full({width}, Array(c.layerScaleInitValue));
  }
  register_module("norm", norm);
  register_module("ffn_norm", ffnNorm);
  register_module("mixer", mixer);
  register_module("ffn", ffn);
  register_parameter("gamma", gamma);
  register_parameter("ffn_gamma", ffnGamma);
}

Array VibeVoiceSynthesisBlock::forward(const Array& x, VibeVoiceConvolutionCache* cache) {
  Array h = mixer->forward((*norm)(x), cache);
  if (gamma) h = h * *gamma;
  const Array y = x + h;
  Array f = ffn->forward((*ffnNorm)(y));
  if (ffnGamma) f = f * *ffnGamma;
  return y + f;
}

VibeVoiceSynthesisStage::VibeVoiceSynthesisStage(int depth, int width,
                                                 const VibeVoiceAcousticConfig& c) {
  for (int i = 0; i < depth; ++i) blocks.push_back(nn::make<VibeVoiceSynthesisBlock>(width, c));
  register_module("blocks", blocks);
}

Array VibeVoiceSynthesisStage::forward(const Array& x, VibeVoiceConvolutionCache* cache) {
  Array h = x;
  for (const auto& block : blocks) h = block->forward(h, cache);
  return h;
}

VibeVoiceSynthesisUpsample::VibeVoiceSynthesisUpsample(std::shared_ptr<VibeVoiceSynthesisConv> c) {
  conv = std::move(c);
  register_module("conv", conv);
  register_module("convtr", convtr);
}

VibeVoiceSynthesisUpsample::VibeVoiceSynthesisUpsample(
    std::shared_ptr<VibeVoiceSynthesisTransposeConv> t) {
  convtr = std::move(t);
  register_module("conv", conv);
  register_module("convtr", convtr);
}

Array VibeVoiceSynthesisUpsample::forward(const Array& x, VibeVoiceConvolutionCache* cache) {
  return conv ? conv->forward(x, cache) : convtr->forward(x, cache);
}

VibeVoiceSynthesisEncoder::VibeVoiceSynthesisEncoder(const VibeVoiceAcousticConfig& c) {
  const auto widths = c.encoderWidths();
  if (widths.empty()) throw std::invalid_argument("Unsupported VibeVoice acoustic encoder configuration");
  const std::vector<int> strides(c.encoderRatios.rbegin(), c.encoderRatios.rend());
  downsampleLayers.push_back(
      nn::make<VibeVoiceSynthesisConv>(c.channels, widths[0], 7, 1, false, c.convBias));
  for (std::size_t i = 1; i < widths.size(); ++i) {
    const int r = strides[i - 1];
    downsampleLayers.push_back(
        nn::make<VibeVoiceSynthesisConv>(widths[i - 1], widths[i], 2 * r, r, false, c.convBias));
  }
  for (std::size_t i = 0; i < widths.size(); ++i)
    stages.push_back(nn::make<VibeVoiceSynthesisStage>(c.encoderDepths[i], widths[i], c));
  if (!c.disableLastNorm) norm = nn::make<nn::RMSNorm>(widths.back(), c.layernormEps);
  head = nn::make<VibeVoiceSynthesisConv>(widths.back(), c.vaeDim, 7, 1, false, c.convBias);
  register_module("downsample_layers", downsampleLayers);
  register_module("stages", stages);
  register_module("norm", norm);
  register_module("head", head);
}

Array VibeVoiceSynthesisEncoder::forward(const Array& input, VibeVoiceConvolutionCache* cache) {
  Array x = input.ndim() == 2 ? tensor::expand_dims(input, -1) : input;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    x = downsampleLayers[i].forward(x, cache);
    x = stages[i].forward(x, cache);
    tensor::eval(x);
  }
  if (norm) x = (*norm)(x);
  return head->forward(x, cache);
}

VibeVoiceSynthesisDecoder::VibeVoiceSynthesisDecoder(const VibeVoiceAcousticConfig& c) {
  const auto widths = c.decoderWidths();
  if (widths.empty()) throw std::invalid_argument("Unsupported VibeVoice acoustic decoder configuration");
  const auto ratios = c.resolvedDecoderRatios();
  const auto depths = c.resolvedDecoderDepths();
  upsampleLayers.push_back(nn::make<VibeVoiceSynthesisUpsample>(
      nn::make<VibeVoiceSynthesisConv>(c.vaeDim, widths[0], 7, 1, false, c.convBias)));
  for (std::size_t i = 0; i < depths.size(); ++i) {
    stages.push_back(nn::make<VibeVoiceSynthesisStage>(depths[i], widths[i], c));
    if (i < ratios.size()) {
      const int r = ratios[i];
      upsampleLayers.push_back(nn::make<VibeVoiceSynthesisUpsample>(
          nn::make<VibeVoiceSynthesisTransposeConv>(widths[i], widths[i + 1], 2 * r, r, c.convBias)));
    }
  }
  head = nn::make<VibeVoiceSynthesisConv>(c.decoderNFilters, c.channels, 7, 1, false, c.convBias);
  register_module("upsample_layers", upsampleLayers);
  register_module("stages", stages);
  register_module("head", head);
}

Array VibeVoiceSynthesisDecoder::forward(const Array& input, VibeVoiceConvolutionCache* cache) {
  Array x = upsampleLayers[0].forward(input, cache);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    x = stages[i].forward(x, cache);
    if (i + 1 < upsampleLayers.size()) x = upsampleLayers[i + 1].forward(x, cache);
    tensor::eval(x);
  }
  return head->forward(x, cache);
}

VibeVoiceAcousticTokenizer::VibeVoiceAcousticTokenizer(const VibeVoiceAcousticConfig& c,
                                                       Encoder withEncoder) {
  if (withEncoder == Encoder::include) encoder = nn::make<VibeVoiceSynthesisEncoder>(c);
  decoder = nn::make<VibeVoiceSynthesisDecoder>(c);
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

// ---- diffusion head -------------------------------------------------------------------------

VibeVoiceDiffusionConfig VibeVoiceDiffusionConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  VibeVoiceDiffusionConfig c;
  read(o, "hidden_size", p, c.hiddenSize);
  read(o, "head_layers", p, c.headLayers);
  read(o, "head_ffn_ratio", p, c.headFFNRatio);
  read(o, "rms_norm_eps", p, c.rmsNormEps);
  read(o, "latent_size", p, c.latentSize);
  read(o, "prediction_type", p, c.predictionType);
  read(o, "ddpm_num_steps", p, c.ddpmNumSteps);
  read(o, "ddpm_num_inference_steps", p, c.ddpmNumInferenceSteps);
  read(o, "ddpm_beta_schedule", p, c.ddpmBetaSchedule);
  return c;
}

json VibeVoiceDiffusionConfig::encode() const {
  return {{"hidden_size", hiddenSize},
          {"head_layers", headLayers},
          {"head_ffn_ratio", headFFNRatio},
          {"rms_norm_eps", rmsNormEps},
          {"latent_size", latentSize},
          {"prediction_type", predictionType},
          {"ddpm_num_steps", ddpmNumSteps},
          {"ddpm_num_inference_steps", ddpmNumInferenceSteps},
          {"ddpm_beta_schedule", ddpmBetaSchedule}};
}

std::optional<int> VibeVoiceDiffusionConfig::ffnWidth() const {
  const float product = headFFNRatio * static_cast<float>(hiddenSize);
  if (!std::isfinite(product)) return std::nullopt;
  const double f = std::trunc(static_cast<double>(product));
  if (!(f >= 1 && f <= INT_MAX)) return std::nullopt;
  return static_cast<int>(f);
}

VibeVoiceSpeechConnector::VibeVoiceSpeechConnector(int inputSize, int outputSize, float eps) {
  fc1 = nn::make<nn::Linear>(inputSize, outputSize);
  norm = nn::make<nn::RMSNorm>(outputSize, eps);
  fc2 = nn::make<nn::Linear>(outputSize, outputSize);
  register_module("fc1", fc1);
  register_module("norm", norm);
  register_module("fc2", fc2);
}

Array VibeVoiceSpeechConnector::forward(const Array& x) { return (*fc2)((*norm)((*fc1)(x))); }

VibeVoiceBinaryClassifier::VibeVoiceBinaryClassifier(int h) {
  fc1 = nn::make<nn::Linear>(h, h);
  fc2 = nn::make<nn::Linear>(h, 1);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array VibeVoiceBinaryClassifier::forward(const Array& x) { return (*fc2)(nn::relu((*fc1)(x))); }

VibeVoiceTimestepMLP::VibeVoiceTimestepMLP(int h) {
  fc1 = nn::make<nn::Linear>(256, h, nn::Linear::Bias::No);
  fc2 = nn::make<nn::Linear>(h, h, nn::Linear::Bias::No);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array VibeVoiceTimestepMLP::forward(const Array& x) { return (*fc2)(nn::silu((*fc1)(x))); }

VibeVoiceTimestepEmbedder::VibeVoiceTimestepEmbedder(int h) {
  mlp = nn::make<VibeVoiceTimestepMLP>(h);
  register_module("mlp", mlp);
}

Array VibeVoiceTimestepEmbedder::frequencies(const Array& t) {
  const float factor = -0.071955785f;  // −ln 10000 / 128 in float32
  std::vector<float> freqs(128);
  for (int j = 0; j < 128; ++j) freqs[j] = std::exp(static_cast<float>(j) * factor);
  const Array args = tensor::expand_dims(t.astype(Dtype::Float32), -1) * Array(freqs, {1, 128});
  const Array e = tensor::concatenate({tensor::cos(args), tensor::sin(args)}, -1);
  const bool floating = t.dtype() == Dtype::Float16 || t.dtype() == Dtype::BFloat16 ||
                        t.dtype() == Dtype::Float32;
  return floating ? e.astype(t.dtype()) : e;
}

Array VibeVoiceTimestepEmbedder::forward(const Array& t) { return mlp->forward(frequencies(t)); }

VibeVoiceDiffusionFFN::VibeVoiceDiffusionFFN(int h, int f) {
  gate = nn::make<nn::Linear>(h, f, nn::Linear::Bias::No);
  up = nn::make<nn::Linear>(h, f, nn::Linear::Bias::No);
  down = nn::make<nn::Linear>(f, h, nn::Linear::Bias::No);
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

Array VibeVoiceDiffusionFFN::forward(const Array& x) {
  return (*down)(nn::silu((*gate)(x)) * (*up)(x));
}

VibeVoiceAdaLN::VibeVoiceAdaLN(int h, int parts_) : parts(parts_) {
  linear = nn::make<nn::Linear>(h, parts_ * h, nn::Linear::Bias::No);
  register_module("linear", linear);
}

std::vector<Array> VibeVoiceAdaLN::forward(const Array& c) {
  return tensor::split((*linear)(nn::silu(c)), parts, -1);
}

VibeVoiceDiffusionLayer::VibeVoiceDiffusionLayer(int h, int f, float eps) {
  norm = nn::make<nn::RMSNorm>(h, eps);
  ffn = nn::make<VibeVoiceDiffusionFFN>(h, f);
  modulation = nn::make<VibeVoiceAdaLN>(h, 3);
  register_module("norm", norm);
  register_module("ffn", ffn);
  register_module("adaLN_modulation", modulation);
}

Array VibeVoiceDiffusionLayer::forward(const Array& x, const Array& c) {
  const auto m = modulation->forward(c);  // shift, scale, gate
  const Array h = (*norm)(x) * (Array(1.0f) + m[1]) + m[0];
  return x + m[2] * ffn->forward(h);
}

VibeVoiceDiffusionFinal::VibeVoiceDiffusionFinal(int h, int latent, float eps) : epsilon(eps) {
  linear = nn::make<nn::Linear>(h, latent, nn::Linear::Bias::No);
  modulation = nn::make<VibeVoiceAdaLN>(h, 2);
  register_module("linear", linear);
  register_module("adaLN_modulation", modulation);
}

Array VibeVoiceDiffusionFinal::forward(const Array& x, const Array& c) {
  const auto m = modulation->forward(c);  // shift, scale
  return (*linear)(rmsNoWeight(x, epsilon) * (Array(1.0f) + m[1]) + m[0]);
}

VibeVoiceDiffusionHead::VibeVoiceDiffusionHead(const VibeVoiceDiffusionConfig& c) {
  const auto f = c.ffnWidth();
  if (!f || c.headLayers < 0 || !fitsInt(c.hiddenSize) || !fitsInt(c.latentSize) ||
      c.hiddenSize > INT_MAX / 3)
    throw std::invalid_argument("Unsupported VibeVoice diffusion head configuration");
  const int h = c.hiddenSize;
  noisyProjection = nn::make<nn::Linear>(c.latentSize, h, nn::Linear::Bias::No);
  conditionProjection = nn::make<nn::Linear>(h, h, nn::Linear::Bias::No);
  timestepEmbedder = nn::make<VibeVoiceTimestepEmbedder>(h);
  for (int i = 0; i < c.headLayers; ++i)
    layers.push_back(nn::make<VibeVoiceDiffusionLayer>(h, *f, c.rmsNormEps));
  finalLayer = nn::make<VibeVoiceDiffusionFinal>(h, c.latentSize, c.rmsNormEps);
  register_module("noisy_images_proj", noisyProjection);
  register_module("cond_proj", conditionProjection);
  register_module("t_embedder", timestepEmbedder);
  register_module("layers", layers);
  register_module("final_layer", finalLayer);
}

Array VibeVoiceDiffusionHead::forward(const Array& x, const Array& c) {
  Array h = (*noisyProjection)(x);
  for (const auto& layer : layers) h = layer->forward(h, c);
  return finalLayer->forward(h, c);
}

// ---- DPM-Solver -----------------------------------------------------------------------------

VibeVoiceDPMSolver::VibeVoiceDPMSolver(int N, const std::string& schedule,
                                       const std::string& prediction)
    : predictionType(prediction) {
  if (N < 1) throw std::invalid_argument("VibeVoice DPM-Solver needs at least one training step");
  betas.resize(N);
  if (schedule == "linear") {
    for (int i = 0; i < N; ++i) {
      const float u = N > 1 ? static_cast<float>(i) / static_cast<float>(N - 1) : 0.0f;
      betas[i] = u * 0.0199f + 0.0001f;
    }
  } else {
    const auto alphaBar = [](double u) {
      const double c = std::cos((u + 0.008) / 1.008 * M_PI / 2);
      return c * c;
    };
    for (int i = 0; i < N; ++i) {
      const double b = 1.0 - alphaBar(static_cast<double>(i + 1) / N) / alphaBar(static_cast<double>(i) / N);
      betas[i] = static_cast<float>(std::min(b, 0.999));
    }
  }
  // A sequential float32 product, as an inclusive cumulative product on the device gives.
  trainingAlpha.resize(N);
  float product = 1.0f;
  for (int i = 0; i < N; ++i) {
    product *= 1.0f - betas[i];
    trainingAlpha[i] = std::sqrt(product);
  }
}

void VibeVoiceDPMSolver::setTimesteps(int n) {
  const int N = static_cast<int>(trainingAlpha.size());
  if (n < 1 || n > N)
    throw std::invalid_argument("VibeVoice DPM-Solver step count must be within 1 and the training steps");
  timesteps.clear();
  alpha.clear();
  sigma.clear();
  lambda.clear();
  for (int i = 0; i < n; ++i) {
    const double t = (1.0 - static_cast<double>(i) / n) * (N - 1);
    timesteps.push_back(static_cast<int>(std::nearbyint(t)));
  }
  for (const int t : timesteps) {
    const double a = trainingAlpha[t];
    const double f = std::sqrt((1 - a * a) / (a * a));
    const double g = 1 / std::sqrt(f * f + 1);
    alpha.push_back(static_cast<float>(g));
    sigma.push_back(static_cast<float>(f * g));
    lambda.push_back(static_cast<float>(std::log(g) - std::log(f * g)));
  }
  alpha.push_back(1.0f);
  sigma.push_back(0.0f);
  lambda.push_back(INFINITY);
  index = 0;
  previous.reset();
}

Array VibeVoiceDPMSolver::step(const Array& modelOutput, const Array& sample) {
  const int n = static_cast<int>(timesteps.size());
  const int i = index;
  if (i >= n) throw std::invalid_argument("VibeVoice DPM-Solver step after the last timestep");
  const Array m = modelOutput.astype(Dtype::Float32);
  const Array x = sample.astype(Dtype::Float32);
  Array x0 = predictionType == "epsilon" ? (x - Array(sigma[i]) * m) / Array(alpha[i])
             : predictionType == "sample" ? m
                                          : Array(alpha[i]) * x - Array(sigma[i]) * m;
  const float h = lambda[i + 1] - lambda[i];
  const float c = -alpha[i + 1] * (std::exp(-h) - 1.0f);
  Array next = Array(sigma[i + 1] / sigma[i]) * x + Array(c) * x0;
  if (i > 0 && i < n - 1 && previous) {
    const float r = (lambda[i] - lambda[i - 1]) / h;
    if (r != 0) next = next + Array(0.5f * c / r) * (x0 - *previous);
  }
  previous = x0;
  index = i + 1;
  return next.astype(modelOutput.dtype());
}

}  // namespace corvane
