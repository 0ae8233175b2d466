#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCodecs/Common/TokenizerSupport.h"
#include "CorvaneCore/Audio/AudioPlatformError.h"
#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Audio/WavFile.h"
#include "Tensor/FFT.h"
#include "Tensor/Fast.h"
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
using tensor::Dtype;
namespace nn = tensor::nn;
namespace fs = std::filesystem;
using Int = std::int64_t;
using tokenizersupport::dotPieces;
using tokenizersupport::endsWith;
using tokenizersupport::isIntegerType;
using tokenizersupport::replaceAll;
using tokenizersupport::startsWith;

namespace {

[[noreturn]] void invalid(const std::string& message) { throw MiMoAudioTokenizerError::invalidInput(message); }

std::shared_ptr<nn::UnaryLayer> makeNorm(const MiMoAudioTokenizerConfig& c, int dims) {
  if (c.normalization == "RMSNorm") return nn::make<nn::RMSNorm>(dims, 1e-6f);
  return nn::make<nn::LayerNorm>(dims, 1e-5f);
}

Array frames(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
}

// Valid frames after the two stem convolutions (C division, truncating toward zero).
Int validEncoderLength(Int L, Int k, Int s) { return ((L - k + 3) - k + 2) / s + 1; }

}  // namespace

// ---------------------------------------------------------------- attention and layers

MiMoTokenizerAttention::MiMoTokenizerAttention(int dim, int heads_, float theta_, bool causal_,
                                               std::vector<Int> window_)
    : heads(heads_),
      headDim(dim / heads_),
      theta(theta_),
      causal(causal_),
      window(std::move(window_)),
      qProj(dim, dim),
      kProj(dim, dim, nn::Linear::Bias::No),
      vProj(dim, dim),
      outProj(dim, dim) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array MiMoTokenizerAttention::applyRotary(const Array& x) const {
  const int T = x.shape(2);
  Array inv = _inverseFrequencies
                  ? _inverseFrequencies->value
                  : tensor::power(Array(theta), tensor::arange(0.0, static_cast<double>(headDim), 2.0) /
                                                   Array(-static_cast<float>(headDim)));
  inv = tensor::astype(tensor::astype(inv, x.dtype()), Dtype::Float32);
  const Array angles = tensor::outer(tensor::arange(0.0, static_cast<double>(T), 1.0), inv);
  const Array cos = tensor::astype(tensor::cos(angles), x.dtype());
  const Array sin = tensor::astype(tensor::sin(angles), x.dtype());
  const auto halves = tensor::split(x, 2, -1);
  return tensor::concatenate({halves[0] * cos - halves[1] * sin, halves[1] * cos + halves[0] * sin}, -1);
}

Array MiMoTokenizerAttention::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), D = x.shape(2);
  auto split = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, T, heads, headDim}), {0, 2, 1, 3});
  };
  const Array q = applyRotary(split(qProj(x)));
  const Array k = applyRotary(split(kProj(x)));
  const Array v = split(vProj(x));
  tensor::fast::AttentionMask mask;
  const Int left = window.at(0), right = window.at(1);
  if (left < 0 && right < 0) {
    if (causal) mask = tensor::fast::AttentionMask::causal();
  } else {
    // A band needs both widths; T frames cover an unbounded side.
    const int l = left >= 0 ? static_cast<int>(std::min<Int>(left, T)) : T;
    int r = right >= 0 ? static_cast<int>(std::min<Int>(right, T)) : T;
    if (causal) r = 0;
    mask = tensor::fast::AttentionMask::band(l, r);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  const Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scale, mask);
  return outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, D}));
}

MiMoTokenizerTransformerLayer::MiMoTokenizerTransformerLayer(const MiMoAudioTokenizerConfig& c, int dim, int h,
                                                             int ffn, bool causal, const std::vector<Int>& window)
    : attention(dim, h, c.ropeTheta, causal, window), fc1(dim, ffn), fc2(ffn, dim) {
  attentionNorm = makeNorm(c, dim);
  finalNorm = makeNorm(c, dim);
  register_module("self_attn", attention);
  register_module("self_attn_layer_norm", attentionNorm);
  register_module("final_layer_norm", finalNorm);
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array MiMoTokenizerTransformerLayer::operator()(const Array& x) {
  const Array h = x + attention(attentionNorm(x));
  return h + fc2(nn::gelu(fc1(finalNorm(h))));
}

// ---------------------------------------------------------------- quantizer

MiMoTokenizerRVQ::MiMoTokenizerRVQ(const MiMoAudioTokenizerConfig& c) {
  for (Int rows : c.codebookSize) {
    codebooks.push_back(nn::make<nn::Embedding>(static_cast<int>(rows), static_cast<int>(c.dModel)));
  }
  register_module("codebooks", codebooks);
}

Array MiMoTokenizerRVQ::encode(const Array& x, int numQuantizers) {
  Array residual = tensor::astype(x, Dtype::Float32);
  std::vector<Array> codes;
  const int levels = std::min<int>(numQuantizers, static_cast<int>(codebooks.size()));
  for (int l = 0; l < levels; ++l) {
    const Array table = tensor::astype(codebooks[l].weight, Dtype::Float32);
    const Array distance = tensor::sum(table * table, -1) - Array(2.0f) * tensor::matmul(residual, tensor::transpose(table));
    const Array index = tensor::argmin(distance, -1);
    residual = residual - tensor::take(table, index, 0);
    codes.push_back(tensor::astype(index, Dtype::Int32));
  }
  return tensor::stack(codes, 0);
}

Array MiMoTokenizerRVQ::decode(const Array& codes) {
  Array sum;
  for (int l = 0; l < codes.shape(0); ++l) {
    const Array row = tensor::reshape(tensor::slice(codes, {l, 0}, {l + 1, codes.shape(1)}), {codes.shape(1)});
    const Array part = tensor::take(tensor::astype(codebooks[l].weight, Dtype::Float32), tensor::astype(row, Dtype::Int32), 0);
    sum = l == 0 ? part : sum + part;
  }
  return sum;
}

// ---------------------------------------------------------------- encoder

MiMoTokenizerEncoder::MiMoTokenizerEncoder(const MiMoAudioTokenizerConfig& c)
    : config(c),
      conv1(static_cast<int>(c.nMels), static_cast<int>(c.dModel), static_cast<int>(c.kernelSize), 1, 1),
      conv2(static_cast<int>(c.dModel), static_cast<int>(c.dModel), static_cast<int>(c.kernelSize),
            static_cast<int>(c.strideSize), 1),
      quantizer(c) {
  const int d = static_cast<int>(c.dModel);
  for (Int i = 0; i < c.encoderLayers; ++i) {
    layers.push_back(nn::make<MiMoTokenizerTransformerLayer>(c, d, static_cast<int>(c.encoderAttentionHeads),
                                                             static_cast<int>(c.encoderFFNDim), c.encoderCausal,
                                                             c.encoderAttentionWindow));
  }
  layerNorm = makeNorm(c, d);
  if (c.avgPooler != 1) {
    const int p = static_cast<int>(c.avgPooler);
    downSample = nn::make<nn::Sequential>(std::vector<std::shared_ptr<nn::UnaryLayer>>{
        nn::make<nn::Conv1d>(d, d, p, p, 0, 1, 1, nn::Conv1d::Bias::No), nn::make<nn::GELU>()});
    downSampleNorm = makeNorm(c, d);
  }
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("layers", layers);
  register_module("layer_norm", layerNorm);
  register_module("down_sample_layer", downSample);
  register_module("down_sample_norm", downSampleNorm);
  register_module("quantizer", quantizer);
}

Array MiMoTokenizerEncoder::operator()(const Array& mels, std::optional<int> validLength) {
  const Int L = validLength.value_or(mels.shape(1));
  const int v = static_cast<int>(validEncoderLength(L, config.kernelSize, config.strideSize));
  Array x = tensor::astype(mels, conv1->weight.dtype());
  x = nn::gelu(conv1(x));
  x = nn::gelu(conv2(x));
  const int U = x.shape(1);
  x = frames(x, 0, std::min(v, U));
  std::optional<Array> skip;
  for (size_t i = 0; i < layers.size(); ++i) {
    x = layers[i](x);
    if (config.encoderSkipLayerID && *config.encoderSkipLayerID == static_cast<Int>(i + 1)) skip = x;
  }
  if (skip) x = x + *skip;
  x = layerNorm(x);
  if (!downSample || !downSampleNorm) return x;
  if (v < U) {
    const Array last = frames(x, v - 1, v);
    x = tensor::concatenate({x, tensor::repeat(last, U - v, 1)}, 1);
  }
  const int p = static_cast<int>(config.avgPooler);
  const int padded = (x.shape(1) + p - 1) / p * p;
  if (padded > x.shape(1)) x = tensor::pad(x, {{0, 0}, {0, padded - x.shape(1)}, {0, 0}});
  x = downSampleNorm(downSample(x));
  return frames(x, 0, (v + p - 1) / p);
}

// ---------------------------------------------------------------- decoder and vocoder

MiMoTokenizerCausalUpsample::MiMoTokenizerCausalUpsample(int in, int out, int kernel, int stride, int trim_)
    : trim(trim_), conv(in, out, kernel, stride), norm(1, out, 1e-5f, nn::GroupNorm::Affine::Yes, true) {
  register_module("conv", conv);
  register_module("norm", norm);
}

Array MiMoTokenizerCausalUpsample::operator()(const Array& x) {
  Array y = norm(conv(x));
  if (trim >= 1) y = frames(y, 0, y.shape(1) - trim);
  return y;
}

MiMoTokenizerISTFT::MiMoTokenizerISTFT(int n, int hop) : nFFT(n), hopLength(hop), window(periodicHannWindow(n)) {
  register_parameter("window", window);
}

MiMoTokenizerISTFTHead::MiMoTokenizerISTFTHead(int dim, int nFFT, int hop) : out(dim, nFFT + 2), istft(nFFT, hop) {
  register_module("out", out);
  register_module("istft", istft);
}

Array MiMoTokenizerISTFTHead::operator()(const Array& x) {
  const auto parts = tensor::split(out(x), 2, -1);
  const Array magnitude = tensor::astype(tensor::minimum(tensor::exp(parts[0]), Array(100.0f)), Dtype::Float32);
  const Array phase = tensor::astype(parts[1], Dtype::Float32);
  const Array i(std::complex<float>(0.0f, 1.0f));
  const Array spectrum = magnitude * (tensor::astype(tensor::cos(phase), Dtype::Complex64) +
                                      i * tensor::astype(tensor::sin(phase), Dtype::Complex64));
  return tensor::astype(istftSamePadding(spectrum, istft->nFFT, istft->hopLength,
                                         tensor::astype(istft->window, Dtype::Float32)),
                        x.dtype());
}

MiMoTokenizerVocos::MiMoTokenizerVocos(const MiMoAudioTokenizerConfig& c)
    : embeddings(static_cast<int>(c.nMels), static_cast<int>(c.vocoderDim), nn::Linear::Bias::No),
      head(static_cast<int>(c.vocoderDim), static_cast<int>(c.nFFT), static_cast<int>(c.hopLength)) {
  for (Int i = 0; i < c.vocoderNumLayers; ++i) {
    layers.push_back(nn::make<MiMoTokenizerTransformerLayer>(c, static_cast<int>(c.vocoderDim),
                                                             static_cast<int>(c.vocoderAttentionHeads),
                                                             static_cast<int>(c.vocoderIntermediateDim), false,
                                                             c.vocoderAttentionWindow));
  }
  layerNorm = makeNorm(c, static_cast<int>(c.vocoderDim));
  register_module("embeddings", embeddings);
  register_module("layers", layers);
  register_module("layer_norm", layerNorm);
  register_module("head", head);
}

Array MiMoTokenizerVocos::operator()(const Array& x) {
  Array y = embeddings(x);
  for (auto& layer : layers) y = (*layer)(y);
  return head(layerNorm(y));
}

MiMoTokenizerDecoder::MiMoTokenizerDecoder(const MiMoAudioTokenizerConfig& c)
    : dconv2(static_cast<int>(c.dModel), static_cast<int>(c.nMels), static_cast<int>(c.decoderKernelSize),
             static_cast<int>(c.decoderStrideSize),
             static_cast<int>(std::max<Int>(c.decoderKernelSize - c.decoderStrideSize, 0))),
      vocoder(c) {
  const int d = static_cast<int>(c.dModel);
  if (c.avgPooler != 1) {
    const int p = static_cast<int>(c.avgPooler);
    dconv1 = nn::make<MiMoTokenizerCausalUpsample>(d, d, p, p, 0);
  }
  for (Int i = 0; i < c.decoderLayers; ++i) {
    layers.push_back(nn::make<MiMoTokenizerTransformerLayer>(c, d, static_cast<int>(c.decoderAttentionHeads),
                                                             static_cast<int>(c.decoderFFNDim), c.decoderCausal,
                                                             c.decoderAttentionWindow));
  }
  layerNorm = makeNorm(c, d);
  register_module("dconv1", dconv1);
  register_module("layers", layers);
  register_module("layer_norm", layerNorm);
  register_module("dconv2", dconv2);
  register_module("vocoder", vocoder);
}

Array MiMoTokenizerDecoder::operator()(const Array& input) {
  Dtype type = input.dtype();
  if (auto* ln = dynamic_cast<nn::LayerNorm*>(layerNorm.get()); ln && ln->weight) type = ln->weight->dtype();
  if (auto* rms = dynamic_cast<nn::RMSNorm*>(layerNorm.get())) type = rms->weight.dtype();
  Array x = tensor::astype(input, type);
  if (dconv1) x = dconv1(x);
  for (auto& layer : layers) x = (*layer)(x);
  return vocoder(dconv2(layerNorm(x)));
}

// ---------------------------------------------------------------- front end and transforms

Array melFilterBank(const MiMoAudioTokenizerConfig& c) {
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const int bins = static_cast<int>(c.nFFT / 2 + 1), bands = static_cast<int>(c.nMels);
  const double low = mel(c.fMin), high = mel(c.fMax ? *c.fMax : static_cast<double>(c.samplingRate) / 2.0);
  const double top = static_cast<double>(c.samplingRate / 2);
  std::vector<double> freq(bins), edge(bands + 2);
  for (int i = 0; i < bins; ++i) freq[i] = bins == 1 ? 0.0 : top * i / (bins - 1);
  for (int j = 0; j < bands + 2; ++j) {
    const double m = low + (high - low) * j / (bands + 1);
    edge[j] = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
  }
  std::vector<float> bank(static_cast<size_t>(bins) * bands);
  for (int i = 0; i < bins; ++i) {
    for (int j = 0; j < bands; ++j) {
      const double down = -(edge[j] - freq[i]) / (edge[j + 1] - edge[j]);
      const double up = (edge[j + 2] - freq[i]) / (edge[j + 2] - edge[j + 1]);
      bank[static_cast<size_t>(i) * bands + j] = static_cast<float>(std::max(0.0, std::min(down, up)));
    }
  }
  return Array(bank, {bins, bands});
}

Array logMelFeatures(const Array& waveform, const MiMoAudioTokenizerConfig& c) {
  const int n = static_cast<int>(c.nFFT), W = static_cast<int>(c.windowSize);
  Array audio = tensor::astype(tensor::reshape(waveform, {-1}), Dtype::Float32);
  if (audio.shape(0) <= n / 2) audio = tensor::pad(audio, {{0, n / 2 + 1 - audio.shape(0)}});
  Array window = periodicHannWindow(W);
  if (W < n) window = tensor::pad(window, {{(n - W) / 2, n - W - (n - W) / 2}});
  const Array magnitude = tensor::abs(stft(audio, window, n, static_cast<int>(c.hopLength), PadMode::reflect));
  return tensor::log(tensor::maximum(tensor::matmul(magnitude, melFilterBank(c)), Array(1e-7f)));
}

Array istftSamePadding(const Array& spectrum, int n, int h, const Array& window) {
  const int B = spectrum.shape(0), T = spectrum.shape(1);
  const Array framesOut = tensor::fft::irfft(spectrum, n, -1) * window;
  const int E = n + h * (T - 1);
  Array signal = tensor::zeros({B, E});
  Array envelope = tensor::zeros({E});
  const Array square = window * window;
  for (int o = 0; o < n; o += h) {
    const int m = std::min(h, n - o);
    Array block = tensor::slice(framesOut, {0, 0, o}, {B, T, o + m});
    Array weight = tensor::broadcast_to(tensor::slice(square, {o}, {o + m}), {T, m});
    if (m < h) {
      block = tensor::pad(block, {{0, 0}, {0, 0}, {0, h - m}});
      weight = tensor::pad(weight, {{0, 0}, {0, h - m}});
    }
    const int Q = m + h * (T - 1);
    block = tensor::slice(tensor::reshape(block, {B, T * h}), {0, 0}, {B, Q});
    weight = tensor::slice(tensor::reshape(weight, {T * h}), {0}, {Q});
    signal = tensor::slice_update(signal, tensor::slice(signal, {0, o}, {B, o + Q}) + block, {0, o}, {B, o + Q});
    envelope = tensor::slice_update(envelope, tensor::slice(envelope, {o}, {o + Q}) + weight, {o}, {o + Q});
  }
  Array out = signal / tensor::where(envelope > Array(1e-10f), envelope, Array(1.0f));
  const int p = n - h;
  if (p >= 2) out = tensor::slice(out, {0, p / 2}, {B, E - p / 2});
  return out;
}

// ---------------------------------------------------------------- tokenizer

MiMoAudioTokenizer::MiMoAudioTokenizer(const MiMoAudioTokenizerConfig& c, bool loadDecoder)
    : encoder((c.validate(), c)), config_(c) {
  if (loadDecoder) decoder = nn::make<MiMoTokenizerDecoder>(c);
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

Array MiMoAudioTokenizer::encode(const Array& waveform, std::optional<Int> sampleRate, std::optional<Int> numQuantizers) {
  if (!sampleRate || *sampleRate <= 0) invalid("A positive sampleRate is required for waveform arrays");
  if (!((waveform.ndim() == 1 || (waveform.ndim() == 2 && waveform.shape(1) >= 1)) && waveform.size() >= 1)) {
    invalid("Expected nonempty (samples,) or (samples, channels) audio");
  }
  Array audio = tensor::astype(waveform, Dtype::Float32);
  if (audio.ndim() == 2) audio = tensor::mean(audio, -1);
  if (!tensor::all(tensor::isfinite(audio)).item<bool>()) invalid("Audio contains non-finite samples");
  if (*sampleRate > std::numeric_limits<int>::max()) invalid("A positive sampleRate is required for waveform arrays");
  const Array resampled = resampleAudio(audio, static_cast<int>(*sampleRate), static_cast<int>(config_.samplingRate));
  if (resampled.size() == 0) invalid("Resampled audio is empty");
  return encodeMels(logMelFeatures(resampled, config_), numQuantizers, 6000);
}

Array MiMoAudioTokenizer::encode(const fs::path& file, std::optional<Int> numQuantizers) {
  auto opened = kestro::AudioFileReader::open(file);
  if (!opened.ok()) throw AudioPlatformError(opened.error());
  auto& reader = opened.value();
  const Int length = reader.length();
  if (length < 1 || length > static_cast<Int>(UINT32_MAX)) invalid("Expected a nonempty audio file that fits in memory");
  auto buffer = kestro::PcmBuffer::create(reader.processingFormat(), static_cast<std::uint32_t>(length));
  if (!buffer.ok()) invalid("Expected a nonempty audio file that fits in memory");
  if (auto read = reader.read(buffer.value()); !read.ok()) throw AudioPlatformError(read.error());
  const auto& pcm = buffer.value();
  const std::uint32_t channels = pcm.format().channelCount;
  if (channels == 0 || pcm.floatChannelData(0) == nullptr) invalid("Cannot read floating-point audio samples");
  const std::uint32_t count = pcm.frameLength();
  std::vector<float> mono(count, 0.0f);
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    const float* data = pcm.floatChannelData(ch);
    if (!data) invalid("Cannot read floating-point audio samples");
    for (std::uint32_t i = 0; i < count; ++i) mono[i] += data[i];
  }
  if (channels > 1) {
    for (float& s : mono) s /= static_cast<float>(channels);
  }
  return encode(Array(mono, {static_cast<int>(count)}), static_cast<Int>(reader.fileFormat().sampleRate), numQuantizers);
}

Array MiMoAudioTokenizer::encodeMels(const Array& mels, std::optional<Int> numQuantizers, Int segmentSize) {
  const Int q = numQuantizers.value_or(config_.numQuantizers);
  if (q < 1 || q > config_.numQuantizers) invalid("numQuantizers is outside the codec's codebook range");
  if (mels.ndim() != 2 || mels.shape(0) < 1 || mels.shape(1) != config_.nMels || segmentSize <= 0 ||
      !tensor::all(tensor::isfinite(mels)).item<bool>()) {
    invalid("Expected nonempty finite (frames, nMels) features and positive segmentSize");
  }
  const Int F = mels.shape(0);
  const Int D = std::min(segmentSize, F);
  std::vector<Array> parts;
  for (Int start = 0; start < F; start += segmentSize) {
    const Int L = std::min(segmentSize, F - start);
    if (validEncoderLength(L, config_.kernelSize, config_.strideSize) <= 0) {
      invalid("Too few mel frames for the configured encoder");
    }
    Array segment = tensor::slice(mels, {static_cast<int>(start), 0},
                                  {static_cast<int>(start + L), static_cast<int>(config_.nMels)});
    if (L < D) segment = tensor::pad(segment, {{0, static_cast<int>(D - L)}, {0, 0}});
    const Array encoded = (*encoder)(tensor::expand_dims(segment, 0), static_cast<int>(L));
    parts.push_back(encoder->quantizer->encode(tensor::squeeze(encoded, 0), static_cast<int>(q)));
  }
  return tensor::concatenate(parts, 1);
}

Array MiMoAudioTokenizer::decode(const Array& codes, Int segmentSize, std::optional<Int> length) {
  if (!decoder) invalid("This MiMo tokenizer was loaded without a decoder");
  if (codes.ndim() != 2 || codes.shape(0) < 1 || codes.shape(0) > config_.numQuantizers || !isIntegerType(codes.dtype())) {
    invalid("Expected integer codes with shape (codebooks, frames)");
  }
  if (segmentSize <= 0 || (length && *length < 0)) invalid("Invalid segment size or output length");
  const int levels = codes.shape(0), T = codes.shape(1);
  if (T == 0) return tensor::zeros({0});
  // take() wraps a negative index, so padding markers must be caught before any lookup.
  const Array wide = tensor::astype(codes, Dtype::Int64);
  for (int l = 0; l < levels; ++l) {
    const Array row = tensor::slice(wide, {l, 0}, {l + 1, T});
    if (tensor::any(tensor::logical_or(row < Array(static_cast<Int>(0)), row >= Array(config_.codebookSize[l]))).item<bool>()) {
      invalid("Audio code is outside its codebook (padding is not audio)");
    }
  }
  std::vector<Array> pieces;
  for (Int start = 0; start < T; start += segmentSize) {
    const int stop = static_cast<int>(std::min<Int>(T, start + segmentSize));
    const Array segment = tensor::slice(codes, {0, static_cast<int>(start)}, {levels, stop});
    const Array latent = tensor::expand_dims(encoder->quantizer->decode(segment), 0);
    pieces.push_back(tensor::astype(tensor::squeeze((*decoder)(latent), 0), Dtype::Float32));
  }
  Array out = tensor::concatenate(pieces, 0);
  if (length && *length < out.shape(0)) out = tensor::slice(out, {0}, {static_cast<int>(*length)});
  return out;
}

// ---------------------------------------------------------------- loading

std::map<std::string, Array> MiMoAudioTokenizer::sanitize(const std::map<std::string, Array>& weights) const {
  if (config_.weightsFormat != "pytorch") return weights;
  const bool prefixed = weights.count("conv1.weight") > 0;
  std::map<std::string, Array> out;
  for (const auto& [original, value] : weights) {
    std::string name = prefixed ? "encoder." + original : original;
    if (name.find("position_embedding.") != std::string::npos) continue;
    const std::vector<std::string> pieces = dotPieces(name);
    Array array = value;
    if (pieces.size() == 7 && pieces[0] == "encoder" && pieces[1] == "quantizer" && pieces[2] == "vq" &&
        pieces[3] == "layers" && (pieces[5] == "_codebook" || pieces[5] == "codebook")) {
      if (pieces[6] == "cluster_size" || pieces[6] == "embed_avg" || pieces[6] == "inited") continue;
      if (pieces[6] == "embed") name = "encoder.quantizer.codebooks." + pieces[4] + ".weight";
    } else if (!prefixed && array.ndim() == 3 && endsWith(name, "weight")) {
      array = tensor::transpose(array, name.find(".dconv") != std::string::npos ? std::vector<int>{1, 2, 0}
                                                                                 : std::vector<int>{0, 2, 1});
    }
    name = replaceAll(name, "encoder.down_sample_layer.0.", "encoder.down_sample_layer.layers.0.");
    name = replaceAll(name, "encoder.down_sample.", "encoder.down_sample_layer.layers.0.");
    if (!out.emplace(name, array).second) {
      throw MiMoAudioTokenizerError::invalidConfiguration("duplicate checkpoint tensor " + name);
    }
  }
  return out;
}

std::shared_ptr<MiMoAudioTokenizer> MiMoAudioTokenizer::fromModelDirectory(const fs::path& folder,
                                                                           std::optional<Dtype> dtype, bool loadDecoder) {
  if (dtype && *dtype != Dtype::Float32 && *dtype != Dtype::Float16 && *dtype != Dtype::BFloat16) {
    throw MiMoAudioTokenizerError::invalidConfiguration("inference dtype must be floating point");
  }
  std::ifstream in(folder / "config.json");
  if (!in) {
    throw fs::filesystem_error("Cannot read the MiMo tokenizer configuration", folder / "config.json",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto config = MiMoAudioTokenizerConfig::decode(nlohmann::json::parse(text.str()));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  if (files.empty()) throw MiMoAudioTokenizerError::missingWeights(folder);
  std::map<std::string, Array> merged;
  for (const auto& file : files) {
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays) {
      if (!merged.emplace(name, array).second) {
        throw MiMoAudioTokenizerError::invalidConfiguration("duplicate checkpoint tensor " + name);
      }
    }
  }
  auto tokenizer = std::make_shared<MiMoAudioTokenizer>(config, loadDecoder);
  std::map<std::string, Array> weights = tokenizer->sanitize(merged);
  if (!loadDecoder) {
    std::erase_if(weights, [](const auto& entry) { return !startsWith(entry.first, "encoder."); });
  }
  for (auto& [name, array] : weights) {
    if (dtype) array = tensor::astype(array, *dtype);
    if (name.find(".quantizer.") != std::string::npos) array = tensor::astype(array, Dtype::Float32);
    // Laid out once here, so no layer re-copies a transposed view at every call.
    array = tensor::contiguous(array);
  }
  tokenizer->update(nn::unflatten(weights), nn::Verify::Strict);
  if (auto it = merged.find("position_embedding.inv_freq"); it != merged.end()) {
    const Int expected = config.dModel / config.encoderAttentionHeads / 2;
    if (it->second.shape() != tensor::Shape{static_cast<int>(expected)}) {
      throw MiMoAudioTokenizerError::invalidConfiguration("invalid encoder rotary-frequency shape");
    }
    for (auto& layer : tokenizer->encoder->layers) {
      layer->attention->_inverseFrequencies = MiMoRotaryFrequencies{tensor::contiguous(it->second)};
    }
  }
  tokenizer->train(false);
  return tokenizer;
}

std::shared_ptr<MiMoAudioTokenizer> MiMoAudioTokenizer::fromPretrained(const std::string& pathOrRepo,
                                                                       std::optional<Dtype> dtype,
                                                                       const std::optional<std::string>& hfToken,
                                                                       const HubCache& cache) {
  const fs::path local = tokenizersupport::expandTilde(pathOrRepo);
  if (fs::exists(local)) {
    if (!fs::is_directory(local)) throw MiMoAudioTokenizerError::missingDirectory(local);
    return fromModelDirectory(local, dtype, true);
  }
  if (local.string().rfind('/', 0) == 0 || pathOrRepo.rfind('.', 0) == 0 || pathOrRepo.rfind('~', 0) == 0) {
    throw MiMoAudioTokenizerError::missingDirectory(local);
  }
  if (!tokenizersupport::isRepositoryId(pathOrRepo)) return fromModelDirectory(local, dtype, true);
  const auto repo = RepoID::parse(pathOrRepo);
  if (!repo) return fromModelDirectory(local, dtype, true);
  return fromModelDirectory(ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, hfToken, cache), dtype, true);
}

}  // namespace corvane
