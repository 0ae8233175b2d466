#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCodecs/Common/TokenizerSupport.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using Error = MossAudioTokenizerError;

// ---- quantizer

MossWeightParam::MossWeightParam(int out, int in, int kernel)
    : original0(tensor::ones({out, 1, 1})), original1(tensor::zeros({out, in, kernel})) {
  register_parameter("original0", original0);
  register_parameter("original1", original1);
}

MossWeightParametrizations::MossWeightParametrizations(int out, int in, int kernel) : weight(out, in, kernel) {
  register_module("weight", weight);
}

MossWNConv1d::MossWNConv1d(int in, int out, int kernel)
    : parametrizations(out, in, kernel), bias(tensor::zeros({out})) {
  register_module("parametrizations", parametrizations);
  register_parameter("bias", bias);
}

Array MossWNConv1d::operator()(const Array& x) const {
  const Array& g = parametrizations->weight->original0;
  const Array& v = parametrizations->weight->original1;
  const Array w = g * v / tensor::sqrt(tensor::sum(tensor::square(v), {1, 2}, true));
  Array y = tensor::conv1d(tensor::transpose(x, {0, 2, 1}), tensor::transpose(w, {0, 2, 1}), stride, padding, dilation);
  return tensor::transpose(y + bias, {0, 2, 1});
}

MossLFQ::MossLFQ(int input, int size, int dim)
    : inputDim(input), codebookSize(size), codebookDim(dim), in_proj(input, dim), out_proj(dim, input), codebook(size, dim) {
  register_module("in_proj", in_proj);
  register_module("out_proj", out_proj);
  register_module("codebook", codebook);
}

namespace {

Array unitRows(const Array& a) {
  return a / tensor::maximum(tensor::sqrt(tensor::sum(tensor::square(a), -1, true)), Array(1e-12f));
}

}  // namespace

std::pair<Array, Array> MossLFQ::quantize(const Array& z) const {
  const int b = z.shape(0), d = z.shape(1), t = z.shape(2);
  const Array e = unitRows(tensor::reshape(tensor::astype(tensor::transpose(z, {0, 2, 1}), Dtype::Float32), {b * t, d}));
  const Array c = unitRows(tensor::astype(codebook->weight, Dtype::Float32));
  const Array dist = tensor::sum(tensor::square(e), -1, true) - 2.0f * tensor::matmul(e, tensor::transpose(c)) +
                     tensor::reshape(tensor::sum(tensor::square(c), -1), {1, codebookSize});
  const Array index = tensor::reshape(tensor::argmax(-dist, 1), {b, t});
  const Array chosen = tensor::take(codebook->weight, index, 0);  // [B, T, D]
  return {tensor::astype(tensor::transpose(chosen, {0, 2, 1}), Dtype::Float32), index};
}

std::pair<Array, Array> MossLFQ::operator()(const Array& x) const {
  const Array z = tensor::astype((*in_proj)(tensor::astype(x, Dtype::Float32)), Dtype::Float32);
  auto [q, index] = quantize(z);
  return {tensor::astype((*out_proj)(q), Dtype::Float32), index};
}

namespace {

struct QuantizerShape {
  int inputDim, rvqDim, outputDim, numQuantizers, codebookSize, codebookDim;
};

QuantizerShape quantizerShape(const MossKwargs& kwargs) {
  auto bounded = [&](const char* key, int64_t value, int64_t low, int64_t high) {
    if (value < low || value > high) {
      throw Error::invalidInput("Invalid MOSS audio tokenizer config: quantizer " + std::string(key) + " " +
                                std::to_string(value) + " is outside [" + std::to_string(low) + ", " +
                                std::to_string(high) + "]");
    }
    return static_cast<int>(value);
  };
  const int64_t input = kwargInt("input_dim", 1024, kwargs);
  QuantizerShape s{};
  s.inputDim = bounded("input_dim", input, 1, 1 << 16);
  s.rvqDim = bounded("rvq_dim", kwargInt("rvq_dim", input, kwargs), 1, 1 << 16);
  s.outputDim = bounded("output_dim", kwargInt("output_dim", input, kwargs), 1, 1 << 16);
  s.numQuantizers = bounded("num_quantizers", kwargInt("num_quantizers", 32, kwargs), 0, 1024);
  s.codebookSize = bounded("codebook_size", kwargInt("codebook_size", 1024, kwargs), 1, 1 << 20);
  s.codebookDim = bounded("codebook_dim", kwargInt("codebook_dim", 8, kwargs), 1, 1 << 12);
  if (int64_t(s.codebookSize) * s.codebookDim > (int64_t{1} << 28)) {
    throw Error::invalidInput("Invalid MOSS audio tokenizer config: quantizer codebook_size times codebook_dim is too large");
  }
  return s;
}

}  // namespace

MossResidualLFQ::MossResidualLFQ(const MossKwargs& kwargs) {
  const QuantizerShape s = quantizerShape(kwargs);
  inputDim = s.inputDim;
  rvqDim = s.rvqDim;
  outputDim = s.outputDim;
  numQuantizers = s.numQuantizers;
  codebookSize = s.codebookSize;
  codebookDim = s.codebookDim;
  input_proj = tensor::nn::make<MossWNConv1d>(inputDim, rvqDim);
  output_proj = tensor::nn::make<MossWNConv1d>(rvqDim, outputDim);
  for (int i = 0; i < numQuantizers; ++i) quantizers.emplace_back(rvqDim, codebookSize, codebookDim);
  register_module("input_proj", input_proj);
  register_module("output_proj", output_proj);
  register_module("quantizers", quantizers);
}

std::pair<Array, Array> MossResidualLFQ::encode(const Array& latent, const Array& lengths,
                                                std::optional<int> requested) const {
  if (requested && *requested < 0) {
    throw Error::invalidInput("numQuantizers=" + std::to_string(*requested) + " must not be negative");
  }
  if (latent.ndim() != 3 || latent.shape(1) != inputDim || lengths.ndim() != 1 || lengths.shape(0) != latent.shape(0)) {
    throw Error::invalidInput("Expected a latent [batch, " + std::to_string(inputDim) + ", time] with one length per item");
  }
  const int b = latent.shape(0), t = latent.shape(2);
  const Array z = tensor::astype((*input_proj)(tensor::astype(latent, Dtype::Float32)), Dtype::Float32);
  const Array steps = tensor::reshape(tensor::arange(t), {1, 1, t});
  const Array mask = tensor::astype(tensor::reshape(tensor::astype(lengths, Dtype::Int32), {b, 1, 1}) > steps, Dtype::Float32);
  const int n = requested ? std::min(*requested, numQuantizers) : numQuantizers;
  if (n == 0) return {tensor::zeros({0, b, t}, Dtype::Int32), lengths};
  Array residual = z;
  std::vector<Array> codes;
  for (int k = 0; k < n; ++k) {
    auto [r, index] = quantizers[k](residual * mask);
    residual = residual - r * mask;
    codes.push_back(tensor::astype(index, Dtype::Int32));
  }
  return {tensor::stack(codes, 0), lengths};
}

Array MossResidualLFQ::decodeCodes(const Array& codes) const {
  if (codes.ndim() != 3 || !tensor::is_integral(codes.dtype()) || codes.dtype() == Dtype::Bool) {
    throw Error::invalidInput("Expected codes shape [nq, batch, time] of integers");
  }
  const int rows = std::min(codes.shape(0), numQuantizers), b = codes.shape(1), t = codes.shape(2);
  // Checked before the lookup, which would wrap a negative padding code to the last entry.
  const auto values = codes.to_vector<int64_t>();
  for (int k = 0; k < rows; ++k) {
    for (int bi = 0; bi < b; ++bi) {
      for (int ti = 0; ti < t; ++ti) {
        const int64_t v = values[(static_cast<size_t>(k) * b + bi) * t + ti];
        if (v < 0 || v >= codebookSize) {
          throw Error::invalidInput("code " + std::to_string(v) + " of quantizer " + std::to_string(k) + " at item " +
                                    std::to_string(bi) + ", step " + std::to_string(ti) + " is outside [0, " +
                                    std::to_string(codebookSize) + ")");
        }
      }
    }
  }
  Array acc = tensor::zeros({b, rvqDim, t});
  for (int k = 0; k < rows; ++k) {
    const Array row = tensor::reshape(tensor::slice(codes, {k, 0, 0}, {k + 1, b, t}), {b, t});
    const Array entries = tensor::astype(tensor::transpose(tensor::take(quantizers[k].codebook->weight, row, 0), {0, 2, 1}), Dtype::Float32);
    acc = acc + tensor::astype((*quantizers[k].out_proj)(entries), Dtype::Float32);
  }
  return tensor::astype((*output_proj)(acc), Dtype::Float32);
}

// ---- transformer stage

MossLayerScale::MossLayerScale(int dims, float value) : scale(tensor::full({dims}, Array(value))) {
  register_parameter("scale", scale);
}

MossAudioMultiheadAttention::MossAudioMultiheadAttention(int e, int h, bool c, std::optional<int> ctx, float period,
                                                         bool rope)
    : embedDim(e),
      numHeads(h),
      headDim(e / h),
      causal(c),
      context(ctx),
      maxPeriod(period),
      useRoPE(rope),
      scale(std::pow(static_cast<float>(e / h), -0.5f)),
      in_proj(e, 3 * e, tensor::nn::Linear::Bias::No),
      out_proj(e, e, tensor::nn::Linear::Bias::No) {
  register_module("in_proj", in_proj);
  register_module("out_proj", out_proj);
}

Array MossAudioMultiheadAttention::operator()(const Array& x, const Array& lengths) const {
  const int b = x.shape(0), t = x.shape(1);
  const Array qkv = tensor::reshape((*in_proj)(x), {b, t, 3, numHeads, headDim});
  auto part = [&](int i) {
    return tensor::transpose(tensor::reshape(tensor::slice(qkv, {0, 0, i, 0, 0}, {b, t, i + 1, numHeads, headDim}),
                                             {b, t, numHeads, headDim}),
                             {0, 2, 1, 3});
  };
  Array q = part(0), k = part(1), v = part(2);
  if (useRoPE) {
    q = tensor::fast::rope(q, headDim, true, maxPeriod, 1.0f, 0);
    k = tensor::fast::rope(k, headDim, true, maxPeriod, 1.0f, 0);
  }
  const Array valid = tensor::reshape(tensor::astype(lengths, Dtype::Int32), {b, 1}) >
                      tensor::reshape(tensor::arange(t), {1, t});  // [B, T]
  tensor::fast::AttentionMask mask;
  if (causal) {
    // Keys past an item's length lie after every valid query, so the causal window alone
    // hides them; padded queries are zeroed below.
    mask = context ? tensor::fast::AttentionMask::band(*context - 1, 0) : tensor::fast::AttentionMask::causal();
  } else {
    // Only the past side is bounded: the window joins the keys' validity in one boolean mask.
    const Array steps = tensor::arange(t);
    Array allowed = tensor::reshape(valid, {b, 1, 1, t});
    if (context) {
      const Array delta = tensor::reshape(steps, {t, 1}) - tensor::reshape(steps, {1, t});
      allowed = tensor::logical_and(allowed, tensor::reshape(delta < Array(*context), {1, 1, t, t}));
    }
    mask = tensor::fast::AttentionMask(allowed);
  }
  Array out = tensor::fast::scaled_dot_product_attention(q, k, v, scale, mask);
  out = out * tensor::astype(tensor::reshape(valid, {b, 1, t, 1}), out.dtype());
  return (*out_proj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, t, embedDim}));
}

MossAudioTransformerLayer::MossAudioTransformerLayer(int d, int heads, int ff, bool causal, std::optional<int> context,
                                                     float period, bool rope, std::optional<float> layerScale)
    : self_attn(d, heads, causal, context, period, rope), norm1(d, 1e-5f), norm2(d, 1e-5f) {
  ffn.push_back(tensor::nn::make<tensor::nn::Linear>(d, ff, tensor::nn::Linear::Bias::No));
  ffn.push_back(tensor::nn::make<MossAudioIdentity>());
  ffn.push_back(tensor::nn::make<tensor::nn::Linear>(ff, d, tensor::nn::Linear::Bias::No));
  if (layerScale) {
    layer_scale_1 = tensor::nn::make<MossLayerScale>(d, *layerScale);
    layer_scale_2 = tensor::nn::make<MossLayerScale>(d, *layerScale);
  } else {
    layer_scale_1 = tensor::nn::make<MossAudioIdentity>();
    layer_scale_2 = tensor::nn::make<MossAudioIdentity>();
  }
  register_module("self_attn", self_attn);
  register_module("norm1", norm1);
  register_module("norm2", norm2);
  register_module("ffn", ffn);
  register_module("layer_scale_1", layer_scale_1);
  register_module("layer_scale_2", layer_scale_2);
}

Array MossAudioTransformerLayer::operator()(const Array& x, const Array& lengths) const {
  auto scaled = [](const tensor::nn::Child<tensor::nn::Module>& slot, const Array& a) {
    auto* s = dynamic_cast<MossLayerScale*>(slot.get());
    return s ? a * s->scale : a;
  };
  const Array h = x + scaled(layer_scale_1, (*self_attn)((*norm1)(x), lengths));
  Array f = ffn[0]((*norm2)(h));
  f = ffn[2](tensor::nn::gelu(f));
  return h + scaled(layer_scale_2, f);
}

MossAudioTransformer::MossAudioTransformer() { register_module("layers", layers); }

Array MossAudioTransformer::operator()(const Array& x, const Array& lengths) const {
  Array h = x;
  if (positionalEmbedding == "sin" || positionalEmbedding == "sin_rope") {
    const int t = x.shape(1), d = x.shape(2), half = d / 2;
    const double n = d >= 6 ? half - 1 : 1;
    std::vector<float> table(static_cast<size_t>(t) * 2 * half);
    for (int p = 0; p < t; ++p) {
      for (int i = 0; i < half; ++i) {
        const float phase = static_cast<float>(p) / std::pow(maxPeriod, static_cast<float>(i / n));
        table[static_cast<size_t>(p) * 2 * half + i] = std::cos(phase);
        table[static_cast<size_t>(p) * 2 * half + half + i] = std::sin(phase);
      }
    }
    h = h + tensor::astype(Array(positionalScale) * Array(table, {1, t, 2 * half}), x.dtype());
  }
  for (const auto& layer : layers) h = (*layer)(h, lengths);
  return h;
}

namespace {

int stageInt(const MossKwargs& kwargs, const char* key, int64_t fallback, int64_t low, int64_t high) {
  const int64_t v = kwargInt(key, fallback, kwargs);
  if (v < low || v > high) {
    throw Error::invalidInput("Invalid MOSS audio tokenizer config: transformer " + std::string(key) + " " +
                              std::to_string(v) + " is outside [" + std::to_string(low) + ", " + std::to_string(high) + "]");
  }
  return static_cast<int>(v);
}

}  // namespace

MossProjectedTransformer::MossProjectedTransformer(const MossKwargs& kwargs, int64_t context) {
  constexpr int64_t kWidth = 1 << 16;
  const int in = stageInt(kwargs, "input_dimension", 0, 1, kWidth);
  const int out = stageInt(kwargs, "output_dimension", 0, 1, kWidth);
  const int d = stageInt(kwargs, "d_model", 0, 1, kWidth);
  const int heads = stageInt(kwargs, "num_heads", 1, 1, d);
  if (d % heads != 0) {
    throw Error::invalidInput("Invalid MOSS audio tokenizer config: transformer num_heads " + std::to_string(heads) +
                              " does not divide d_model " + std::to_string(d));
  }
  const int numLayers = stageInt(kwargs, "num_layers", 1, 0, 256);
  const int ff = stageInt(kwargs, "dim_feedforward", 4 * int64_t(d), 1, 4 * kWidth);
  const bool causal = kwargBool("causal", true, kwargs);
  const std::string positional = kwargString("positional_embedding", "rope", kwargs);
  const float period = kwargFloat("max_period", 10000.0f, kwargs);
  const float positionalScale = kwargFloat("positional_scale", 1.0f, kwargs);
  const std::optional<float> layerScale = kwargOptionalFloat("layer_scale", kwargs);
  const std::string norm = kwargString("norm", "layer_norm", kwargs);
  const std::string gating = kwargString("gating", "none", kwargs);
  if (gating != "none") throw Error::invalidInput("Unsupported MOSS audio tokenizer gating: " + gating);
  if (context < 1 || context > std::numeric_limits<int32_t>::max()) {
    throw Error::invalidInput("Invalid MOSS audio tokenizer config: context_duration gives a context of " +
                              std::to_string(context) + " steps");
  }
  const bool sinusoid = positional == "sin" || positional == "sin_rope";
  const bool rope = positional == "rope" || positional == "sin_rope";
  if ((sinusoid && d % 2 != 0) || (rope && (d / heads) % 2 != 0)) {
    throw Error::invalidInput("Invalid MOSS audio tokenizer config: transformer d_model " + std::to_string(d) +
                              " is odd for positional_embedding " + positional);
  }
  if (in == d) {
    input_proj = tensor::nn::make<MossAudioIdentity>();
  } else {
    input_proj = tensor::nn::make<tensor::nn::Linear>(in, d, tensor::nn::Linear::Bias::No);
  }
  transformer = tensor::nn::make<MossAudioTransformer>();
  transformer->positionalEmbedding = positional;
  transformer->maxPeriod = period;
  transformer->positionalScale = positionalScale;
  for (int i = 0; i < numLayers; ++i) {
    if (norm != "layer_norm") throw Error::invalidInput("Unsupported MOSS audio tokenizer norm: " + norm);
    transformer->layers.emplace_back(d, heads, ff, causal, static_cast<int>(context), period, rope, layerScale);
  }
  if (out == d) {
    output_proj = tensor::nn::make<MossAudioIdentity>();
  } else {
    output_proj = tensor::nn::make<tensor::nn::Linear>(d, out, tensor::nn::Linear::Bias::No);
  }
  register_module("input_proj", input_proj);
  register_module("transformer", transformer);
  register_module("output_proj", output_proj);
}

std::pair<Array, Array> MossProjectedTransformer::forward(const Array& x, const Array& lengths) const {
  Array h = (*input_proj)(tensor::transpose(x, {0, 2, 1}));
  h = (*output_proj)((*transformer)(h, lengths));
  return {tensor::transpose(h, {0, 2, 1}), lengths};
}

// ---- patch stages

std::pair<Array, Array> MossPatchedPretransform::forward(const Array& x, const Array& lengths) const {
  const int b = x.shape(0), c = x.shape(1), t = x.shape(2), p = patchSize;
  const Array steps = tensor::astype(lengths, Dtype::Int32);
  if (isDownsample) {
    if (t % p != 0) {
      throw Error::invalidInput("A patch of " + std::to_string(p) + " does not divide " + std::to_string(t) + " steps");
    }
    const Array y = tensor::reshape(tensor::transpose(tensor::reshape(x, {b, c, t / p, p}), {0, 1, 3, 2}), {b, c * p, t / p});
    // Integer division truncates as the true quotient would be, and stays exact past 2^24.
    return {y, tensor::floor_divide(steps, Array(p, Dtype::Int32))};
  }
  if (c % p != 0) {
    throw Error::invalidInput("A patch of " + std::to_string(p) + " does not divide " + std::to_string(c) + " channels");
  }
  const Array y = tensor::reshape(tensor::transpose(tensor::reshape(x, {b, c / p, p, t}), {0, 1, 3, 2}), {b, c / p, t * p});
  return {y, steps * Array(p, Dtype::Int32)};
}

// ---- tokenizer

namespace {

std::string shapeText(const tensor::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

int64_t configInt(const std::string& key, int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) {
    throw Error::invalidInput("Invalid MOSS audio tokenizer config: " + key + " " + std::to_string(value) +
                              " is outside [" + std::to_string(low) + ", " + std::to_string(high) + "]");
  }
  return value;
}

void checkCount(int numQuantizers) {
  if (numQuantizers < 0) {
    throw Error::invalidInput("numQuantizers=" + std::to_string(numQuantizers) + " must not be negative");
  }
}

const MossAudioTokenizerStage& stageOf(const tensor::nn::Module& m) {
  return dynamic_cast<const MossAudioTokenizerStage&>(m);
}

}  // namespace

MLXMossAudioTokenizer::MLXMossAudioTokenizer(const MossAudioTokenizerConfig& c) : config(c) {
  constexpr int64_t kRate = int64_t{1} << 24;
  sampleRate = configInt("sample_rate", c.sampleRate, 1, kRate);
  samplingRate = configInt("sampling_rate", c.samplingRate, 1, kRate);
  downsampleRate = configInt("downsample_rate", c.downsampleRate, 1, kRate);
  channels = static_cast<int>(configInt("number_channels", c.numberChannels, 1, 64));
  enableChannelInterleave = c.enableChannelInterleave;

  // Values per second on the stream a stage sees; it sets each transformer's window in steps.
  double rate = static_cast<double>(samplingRate) * (interleaves() ? channels : 1);
  auto build = [&](const std::vector<MossKwargs>& stages, bool down, tensor::nn::List<tensor::nn::Module>& into) {
    for (const MossKwargs& kwargs : stages) {
      const std::string type = kwargString("module_type", "", kwargs);
      if (type == "PatchedPretransform") {
        const int patch = static_cast<int>(configInt("patch_size", kwargInt("patch_size", 1, kwargs), 1, 1 << 16));
        into.push_back(tensor::nn::make<MossPatchedPretransform>(patch, down));
        rate = down ? rate / patch : rate * patch;
      } else if (type == "Transformer") {
        const double duration = kwargFloat("context_duration", c.causalTransformerContextDuration, kwargs);
        const double steps = std::round(rate * duration);
        if (!(steps > -9223372036854775808.0 && steps < 9223372036854775808.0)) {
          throw Error::invalidInput("Invalid MOSS audio tokenizer config: context_duration " + std::to_string(duration) +
                                    " gives a context beyond 64 bits");
        }
        into.push_back(tensor::nn::make<MossProjectedTransformer>(kwargs, static_cast<int64_t>(steps)));
      } else {
        throw Error::invalidInput("Unsupported MOSS audio tokenizer module_type: " + type);
      }
    }
  };
  build(c.encoderKwargs, true, encoder);
  const std::string type = kwargString("quantizer_type", c.quantizerType, c.quantizerKwargs);
  if (type != "rlfq" && type != "random_prefix_rlfq") throw Error::invalidInput("Unsupported MOSS quantizer_type: " + type);
  quantizer = tensor::nn::make<MossResidualLFQ>(c.quantizerKwargs);
  numQuantizers = quantizer->numQuantizers;
  build(c.decoderKwargs, false, decoder);
  register_module("encoder", encoder);
  register_module("quantizer", quantizer);
  register_module("decoder", decoder);
}

Array MLXMossAudioTokenizer::prepareWaveform(const Array& audio) const {
  const tensor::Shape& shape = audio.shape();
  int n = 1, samples = 0;
  bool channelMajor = false;
  if (shape.size() == 1) {
    samples = shape[0];
  } else if (shape.size() == 2) {
    const int a = shape[0], b = shape[1];
    channelMajor = a <= 8 && a < b;
    n = channelMajor ? a : b;
    samples = channelMajor ? b : a;
  } else {
    throw Error::invalidInput("Unsupported audio shape: " + shapeText(shape));
  }
  if (n != channels && !(n == 1 && channels > 1) && !(n >= 2 && channels == 1)) {
    throw Error::invalidInput("Unsupported reference audio channel conversion: " + std::to_string(n) + " -> " +
                              std::to_string(channels));
  }
  const std::vector<float> in = audio.to_vector<float>();
  auto at = [&](size_t ch, size_t s) { return channelMajor ? in[ch * samples + s] : in[s * n + ch]; };
  std::vector<float> out(static_cast<size_t>(channels) * samples);
  for (size_t s = 0; s < static_cast<size_t>(samples); ++s) {
    if (n == channels) {
      for (int ch = 0; ch < channels; ++ch) out[ch * samples + s] = at(ch, s);
    } else if (n == 1) {
      for (int ch = 0; ch < channels; ++ch) out[ch * samples + s] = at(0, s);
    } else {
      float sum = 0.0f;
      for (int ch = 0; ch < n; ++ch) sum += at(ch, s);
      out[s] = sum / static_cast<float>(n);
    }
  }
  return Array(out, {channels, samples});
}

std::pair<Array, Array> MLXMossAudioTokenizer::batchWaveforms(const std::vector<Array>& waveforms) const {
  if (waveforms.empty()) throw Error::invalidInput("waveforms must not be empty");
  int longest = 0;
  for (const Array& w : waveforms) longest = std::max(longest, w.ndim() ? w.shape(w.ndim() - 1) : 0);
  std::vector<Array> rows;
  std::vector<int32_t> lengths;
  for (const Array& w : waveforms) {
    const Array item = w.ndim() == 1 ? tensor::expand_dims(w, 0) : w;
    if (item.ndim() != 2 || item.shape(0) != channels) {
      throw Error::invalidInput("Expected waveform shape [" + std::to_string(channels) + ", samples], got " +
                                shapeText(w.shape()));
    }
    const int t = item.shape(1);
    lengths.push_back(t);
    rows.push_back(tensor::pad(tensor::astype(item, Dtype::Float32), {{0, 0}, {0, longest - t}}));
  }
  return {tensor::stack(rows, 0), Array(lengths)};
}

std::pair<Array, Array> MLXMossAudioTokenizer::padAndInterleave(const Array& x, const Array& lengths) const {
  const int b = x.shape(0), c = x.shape(1), t = x.shape(2);
  const int rest = static_cast<int>(t % downsampleRate);
  const Array padded = rest ? tensor::pad(x, {{0, 0}, {0, 0}, {0, static_cast<int>(downsampleRate) - rest}}) : x;
  if (!interleaves()) return {padded, lengths};
  const int steps = padded.shape(2);
  return {tensor::reshape(tensor::transpose(padded, {0, 2, 1}), {b, 1, steps * c}),
          tensor::astype(lengths, Dtype::Int32) * Array(c, Dtype::Int32)};
}

std::pair<Array, Array> MLXMossAudioTokenizer::batchEncode(const Array& input, const std::optional<Array>& givenLengths,
                                                           std::optional<int> count) const {
  if (count) checkCount(*count);
  Array x = input;
  if (x.ndim() == 1) {
    x = tensor::reshape(x, {1, 1, x.shape(0)});
  } else if (x.ndim() == 2) {
    x = tensor::expand_dims(x, channels == 1 ? 1 : 0);
  } else if (x.ndim() != 3) {
    throw Error::invalidInput("Unsupported audio shape: " + shapeText(input.shape()));
  }
  Array lengths = givenLengths ? *givenLengths : tensor::full({x.shape(0)}, Array(x.shape(2), Dtype::Int32));
  std::tie(x, lengths) = padAndInterleave(x, lengths);
  for (const auto& stage : encoder) std::tie(x, lengths) = stageOf(*stage).forward(x, lengths);
  auto [codes, frameLengths] = quantizer->encode(tensor::astype(x, Dtype::Float32), lengths, count);
  return {codes, frameLengths};
}

Array MLXMossAudioTokenizer::encodeAudio(const Array& audio, int count) const {
  checkCount(count);
  const auto [x, lengths] = batchWaveforms({prepareWaveform(audio)});
  const auto [codes, frameLengths] = batchEncode(x, lengths, count);
  const int q = codes.shape(0);
  const int frames = frameLengths.size() ? frameLengths.to_vector<int32_t>()[0] : codes.shape(2);
  const Array first = tensor::slice(codes, {0, 0, 0}, {q, 1, std::max(0, std::min(frames, codes.shape(2)))});
  return tensor::astype(tensor::transpose(tensor::reshape(first, {q, first.shape(2)}), {1, 0}), Dtype::Int32);
}

std::pair<Array, Array> MLXMossAudioTokenizer::batchCodes(const std::vector<Array>& codesList,
                                                          std::optional<int> count) const {
  if (codesList.empty()) throw Error::invalidInput("codesList must not be empty");
  for (const Array& codes : codesList) {
    if (codes.ndim() != 2) throw Error::invalidInput("Expected codes shape [nq, time], got " + shapeText(codes.shape()));
  }
  if (count) checkCount(*count);
  const int n = count ? *count : codesList[0].shape(0);
  int smallest = codesList[0].shape(0), longest = 0;
  for (const Array& codes : codesList) {
    smallest = std::min(smallest, codes.shape(0));
    longest = std::max(longest, codes.shape(1));
  }
  if (smallest < n) throw Error::invalidInput("numQuantizers=" + std::to_string(n) + " exceeds available quantizers");
  const int b = static_cast<int>(codesList.size());
  std::vector<int32_t> out(static_cast<size_t>(n) * b * longest, 0);
  std::vector<int32_t> lengths;
  for (int i = 0; i < b; ++i) {
    const Array& codes = codesList[i];
    const int t = codes.shape(1);
    const std::vector<int32_t> values = codes.to_vector<int32_t>();
    for (int k = 0; k < n; ++k) {
      std::copy_n(values.begin() + static_cast<size_t>(k) * t, t, out.begin() + (static_cast<size_t>(k) * b + i) * longest);
    }
    lengths.push_back(t);
  }
  return {Array(out, {n, b, longest}), Array(lengths)};
}

std::pair<Array, Array> MLXMossAudioTokenizer::batchDecode(const Array& codes, const std::optional<Array>& givenLengths) const {
  if (codes.ndim() != 3) throw Error::invalidInput("Expected codes shape [nq, batch, time], got " + shapeText(codes.shape()));
  Array lengths = givenLengths ? *givenLengths : tensor::full({codes.shape(1)}, Array(codes.shape(2), Dtype::Int32));
  Array x = quantizer->decodeCodes(tensor::astype(codes, Dtype::Int32));
  for (const auto& stage : decoder) std::tie(x, lengths) = stageOf(*stage).forward(x, lengths);
  if (!interleaves()) return {tensor::astype(x, Dtype::Float32), lengths};
  const int b = x.shape(0), t = x.shape(2);
  if (t % channels != 0) {
    throw Error::invalidInput("Cannot split " + std::to_string(t) + " interleaved values into " +
                              std::to_string(channels) + " channels");
  }
  const Array stream = tensor::reshape(tensor::slice(x, {0, 0, 0}, {b, 1, t}), {b, t / channels, channels});
  return {tensor::astype(tensor::transpose(stream, {0, 2, 1}), Dtype::Float32),
          tensor::floor_divide(tensor::astype(lengths, Dtype::Int32), Array(channels, Dtype::Int32))};
}

Array MLXMossAudioTokenizer::decodeAudioCodes(const Array& input, int count) const {
  checkCount(count);
  Array codes = input;
  if (codes.ndim() == 3) {
    if (codes.shape(0) != 1) throw Error::notImplemented("Batched MOSS audio-tokenizer decode is not implemented.");
    codes = tensor::reshape(codes, {codes.shape(1), codes.shape(2)});
  }
  if (codes.ndim() != 2) throw Error::invalidInput("Expected codes shape [frames, nq], got " + shapeText(codes.shape()));
  const int frames = codes.shape(0), q = std::min(codes.shape(1), count);
  if (frames < 1) return tensor::zeros({0, channels});
  // Codes that int32 cannot hold would wrap into range on conversion; the quantizer checks the rest.
  const std::vector<int64_t> values = tensor::slice(codes, {0, 0}, {frames, q}).to_vector<int64_t>();
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] > std::numeric_limits<int32_t>::max()) {
      throw Error::invalidInput("code " + std::to_string(values[i]) + " of quantizer " + std::to_string(i % q) +
                                " at item 0, step " + std::to_string(i / q) + " is outside [0, " +
                                std::to_string(quantizer->codebookSize) + ")");
    }
  }
  const Array rows = tensor::transpose(Array(std::vector<int32_t>(values.begin(), values.end()), {frames, q}), {1, 0});
  const auto [batch, batchLengths] = batchCodes({rows}, q);
  const auto [audio, lengths] = batchDecode(batch, batchLengths);
  const int samples = std::max(0, std::min(lengths.size() ? lengths.to_vector<int32_t>()[0] : audio.shape(2), audio.shape(2)));
  const Array first = tensor::slice(audio, {0, 0, 0}, {1, channels, samples});
  return tensor::astype(tensor::transpose(tensor::reshape(first, {channels, samples}), {1, 0}), Dtype::Float32);
}

// ---- weights

std::shared_ptr<MLXMossAudioTokenizer> MLXMossAudioTokenizer::fromModelDirectory(const std::filesystem::path& folder) {
  auto tokenizer = std::make_shared<MLXMossAudioTokenizer>(MossAudioTokenizerConfig::fromFile(folder / "config.json"));
  applyVerifiedWeights(*tokenizer, sanitizeWeightKeys(loadWeights(folder)));
  return tokenizer;
}

std::shared_ptr<MLXMossAudioTokenizer> MLXMossAudioTokenizer::fromPretrained(const std::string& pathOrRepo,
                                                                             const std::optional<std::string>& hfToken,
                                                                             const HubCache& cache) {
  const std::filesystem::path local = tokenizersupport::expandTilde(pathOrRepo);
  std::error_code ec;
  if (std::filesystem::is_regular_file(local / "config.json", ec)) return fromModelDirectory(local);
  // The module's rule for a repository id: two non-empty parts around the first "/".
  const auto repo = tokenizersupport::isRepositoryId(pathOrRepo) ? RepoID::parse(pathOrRepo) : std::nullopt;
  if (!repo) return fromModelDirectory(local);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {"*.json", "*.index.json", "*.md"}, hfToken, cache));
}

std::map<std::string, Array> MLXMossAudioTokenizer::loadWeights(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  std::map<std::string, Array> weights;
  for (const auto& file : files) {
    for (auto& [k, v] : tensor::load_safetensors(file.string()).arrays) weights.insert_or_assign(k, v);
  }
  return weights;
}

std::map<std::string, Array> MLXMossAudioTokenizer::sanitizeWeightKeys(const std::map<std::string, Array>& weights) {
  using tokenizersupport::replaceAll;
  auto contains = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
  std::map<std::string, Array> out;
  std::vector<std::pair<std::string, Array>> renamed;
  for (const auto& [key, value] : weights) {
    std::string name = key;
    if (contains(key, ".self_attn.in_projs.0.")) {
      name = replaceAll(key, ".self_attn.in_projs.0.", ".self_attn.in_proj.");
    } else if (contains(key, ".self_attn.out_projs.0.")) {
      name = replaceAll(key, ".self_attn.out_projs.0.", ".self_attn.out_proj.");
    } else if (contains(key, ".transformer.layers.") && contains(key, ".linear1.")) {
      name = replaceAll(key, ".linear1.", ".ffn.0.");
    } else if (contains(key, ".transformer.layers.") && contains(key, ".linear2.")) {
      name = replaceAll(key, ".linear2.", ".ffn.2.");
    }
    if (name == key) {
      out.insert_or_assign(key, value);
    } else {
      renamed.emplace_back(name, value);
    }
  }
  // Renamed arrays replace what stands under their new key, whichever order the keys sort in.
  for (auto& [name, value] : renamed) out.insert_or_assign(name, value);
  return out;
}

}  // namespace corvane
