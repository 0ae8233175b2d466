#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribePerception.h"

#include <cmath>
#include <numbers>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneVAD/Sortformer/SortformerModel.h"
#include "Tensor/FFT.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

int nemotronInt(int64_t v) {
  return static_cast<int>(v);
}

// Frames [from, to) of axis 1.
Array nemotronFrames(const Array& a, int64_t from, int64_t to) {
  tensor::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
  lo[1] = nemotronInt(from);
  hi[1] = nemotronInt(to);
  return tensor::slice(a, lo, hi);
}

int64_t nemotronCeilDiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

std::shared_ptr<nn::LayerNorm> nemotronLayerNorm(int64_t dims) {
  return nn::make<nn::LayerNorm>(nemotronInt(dims), 1e-5f);
}

}  // namespace

// ---------------------------------------------------------------- front end

NemotronMelFeatures::NemotronMelFeatures(const NemotronMelConfiguration& c) : config(c) {
  const int64_t N = c.windowLength;
  std::vector<float> w(static_cast<std::size_t>(N));
  for (int64_t i = 0; i < N; ++i)
    w[static_cast<std::size_t>(i)] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(N - 1))));
  window = Array(w, {nemotronInt(N)});
  const Array filters = melFilters(nemotronInt(c.sampleRate), nemotronInt(c.fftSize), nemotronInt(c.features), 0.0f,
                                   std::nullopt, std::string("slaney"), MelScale::slaney);
  fb = tensor::expand_dims(tensor::transpose(filters, {1, 0}), 0);
  register_parameter("window", window);
  register_parameter("fb", fb);
}

Array NemotronMelFeatures::operator()(const Array& audio) const {
  const int n = nemotronInt(config.fftSize), hop = nemotronInt(config.hopLength);
  const int wl = nemotronInt(config.windowLength), bands = nemotronInt(config.features);
  const Array x = tensor::astype(tensor::flatten(audio), tensor::float32);
  const int S = x.shape(0);
  const int F = S / hop;
  if (F == 0) return tensor::zeros({1, bands, 0}, tensor::float32);
  // The sample before the first reads as zero, so an impulse at 0 is not smeared backwards.
  const Array previous = tensor::concatenate(
      {tensor::zeros({1}, tensor::float32), tensor::slice(x, {0}, {S - 1})}, 0);
  const Array y = x - previous * config.preemphasis;
  const Array padded = tensor::pad(y, {{n / 2, n / 2}});
  // Overlapping frames as a view: no index array over the whole recording.
  const Array frames = tensor::as_strided(padded, {F, n}, {hop, 1});
  const int before = (n - wl) / 2;
  const Array w = tensor::pad(tensor::astype(window, tensor::float32), {{before, n - wl - before}});
  const Array spectrum = tensor::fft::rfft(frames * w, n, -1);
  const Array power = tensor::square(tensor::abs(spectrum));
  const Array filters = tensor::transpose(
      tensor::reshape(tensor::astype(fb, tensor::float32), {fb.shape(-2), fb.shape(-1)}), {1, 0});
  const Array mel = tensor::matmul(power, filters);
  const Array logMel = tensor::log(mel + std::ldexp(1.0f, -24));
  return tensor::expand_dims(tensor::transpose(logMel, {1, 0}), 0);
}

Array nemotronPerFeatureNormalize(const Array& mel) {
  const int T = mel.shape(-1);
  const Array x0 = tensor::slice(mel, {0, 0, 0}, {mel.shape(0), mel.shape(1), 1});
  const Array mean = x0 + tensor::mean(mel - x0, std::vector<int>{-1}, true);
  const Array c = mel - mean;
  const Array variance = tensor::sum(tensor::square(c), std::vector<int>{-1}, true) /
                         static_cast<float>(std::max(T - 1, 1));
  return c / (tensor::sqrt(variance) + 1e-5f);
}

NemotronFeatureStacking::NemotronFeatureStacking(int64_t features, int64_t k, int64_t width) : factor(k) {
  proj = nn::make<nn::Linear>(nemotronInt(features * k), nemotronInt(width), nn::Linear::Bias::No);
  register_module("proj", proj);
}

Array NemotronFeatureStacking::operator()(const Array& mel) {
  Array x = tensor::transpose(mel, {0, 2, 1});
  const int B = x.shape(0), T = x.shape(1), bands = x.shape(2), k = nemotronInt(factor);
  const int p = (k - T % k) % k;
  if (p > 0) x = tensor::pad(x, {{0, 0}, {0, p}, {0, 0}});
  return proj(tensor::reshape(x, {B, (T + p) / k, k * bands}));
}

// ---------------------------------------------------------------- speech encoder

NemotronSpeechAttention::NemotronSpeechAttention(const NemotronSpeechEncoderConfiguration& c) : config(c) {
  const int width = nemotronInt(c.width);
  qkv = nn::make<nn::Linear>(width, 3 * width, c.qkvBias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No);
  output = nn::make<nn::Linear>(width, width);
  if (c.qkNorm) {
    qNorm = nemotronLayerNorm(c.headSize());
    kNorm = nemotronLayerNorm(c.headSize());
  }
  register_module("w_qkv", qkv);
  register_module("out_proj", output);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array NemotronSpeechAttention::operator()(const Array& x, const Array& mask) {
  const int B = x.shape(0), T = x.shape(1);
  const int heads = nemotronInt(config.heads), hd = nemotronInt(config.headSize());
  const Array p = tensor::reshape(qkv(x), {B, T, 3, heads, hd});
  auto part = [&](int i) {
    return tensor::transpose(tensor::squeeze(tensor::slice(p, {0, 0, i, 0, 0}, {B, T, i + 1, heads, hd}), 2),
                             {0, 2, 1, 3});
  };
  Array q = part(0), k = part(1);
  const Array v = part(2);
  if (qNorm && kNorm) {
    q = qNorm(q);
    k = kNorm(k);
  }
  const int d = nemotronInt(config.rotaryDimensions());
  q = tensor::fast::rope(q, d, false, config.rotaryBase, 1.0f, 0);
  k = tensor::fast::rope(k, d, false, config.rotaryBase, 1.0f, 0);
  const Array o = tensor::fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(hd)),
                                                             tensor::fast::AttentionMask(mask));
  return output(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, heads * hd}));
}

NemotronSpeechFeedForward::NemotronSpeechFeedForward(const NemotronSpeechEncoderConfiguration& c) {
  linear1 = nn::make<nn::Linear>(nemotronInt(c.width), nemotronInt(c.hiddenSize()));
  linear2 = nn::make<nn::Linear>(nemotronInt(c.hiddenSize()), nemotronInt(c.width));
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array NemotronSpeechFeedForward::operator()(const Array& x) {
  return linear2(nn::gelu(linear1(x)));
}

NemotronSpeechBlock::NemotronSpeechBlock(const NemotronSpeechEncoderConfiguration& c) {
  norm1 = nemotronLayerNorm(c.width);
  attn = nn::make<NemotronSpeechAttention>(c);
  norm2 = nemotronLayerNorm(c.width);
  ffn = nn::make<NemotronSpeechFeedForward>(c);
  register_module("norm1", norm1);
  register_module("attn", attn);
  register_module("norm2", norm2);
  register_module("ffn", ffn);
}

Array NemotronSpeechBlock::operator()(const Array& x, const Array& mask) {
  const Array h = x + (*attn)(norm1(x), mask);
  return h + (*ffn)(norm2(h));
}

NemotronSpeechEncoder::NemotronSpeechEncoder(const NemotronSpeechEncoderConfiguration& c, Stacking stacking)
    : config(c) {
  if (stacking == Stacking::Yes) featureStacking = nn::make<NemotronFeatureStacking>(c.features, c.factor, c.width);
  if (c.preBlockNorm) embeddingNorm = nemotronLayerNorm(c.width);
  for (int64_t i = 0; i < c.layers; ++i) layers.push_back(nn::make<NemotronSpeechBlock>(c));
  finalNorm = nemotronLayerNorm(c.width);
  register_module("pre_encode", featureStacking);
  register_module("embed_norm", embeddingNorm);
  register_module("layers", layers);
  register_module("final_norm", finalNorm);
}

Array NemotronSpeechEncoder::operator()(const Array& input, int64_t length) {
  const int T = input.shape(1);
  const Array mask = tensor::reshape(
      tensor::less(tensor::arange(0, T, 1, tensor::int32), Array(static_cast<int32_t>(std::min<int64_t>(length, T)))),
      {1, 1, 1, T});
  Array x = input;
  if (config.scaleInput) x = x * std::sqrt(static_cast<float>(config.width));
  if (embeddingNorm) x = embeddingNorm(x);
  for (std::size_t i = 0; i < layers.size(); ++i) x = layers[i](x, mask);
  return finalNorm(x);
}

// ---------------------------------------------------------------- speaker encoder

NemotronSpeakerHead::NemotronSpeakerHead(const ModulesConfig& m) : factor(m.subsamplingFactor) {
  const int fc = nemotronInt(m.fcDModel), tf = nemotronInt(m.tfDModel), spk = nemotronInt(m.numSpeakers);
  projection = nn::make<nn::Linear>(fc, tf);
  hidden = nn::make<nn::Linear>(tf, tf);
  speakers = nn::make<nn::Linear>(tf, spk);
  pairedSpeakers = nn::make<nn::Linear>(2 * tf, spk);
  upsample = nn::make<nn::Conv1d>(tf, tf * nemotronInt(factor), 3, 1, 1);
  silence = tensor::zeros({fc}, tensor::float32);
  register_module("encoder_proj", projection);
  register_module("first_hidden_to_hidden", hidden);
  register_module("single_hidden_to_spks", speakers);
  register_module("hidden_to_spks", pairedSpeakers);
  register_module("subpixel_upsample", upsample);
  register_parameter("learnable_sil_emb", silence);
}

Array NemotronSpeakerHead::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  const Array u = upsample(projection(x));
  const int tf = u.shape(2) / nemotronInt(factor);
  const Array r = tensor::reshape(u, {B, T * nemotronInt(factor), tf});
  return tensor::sigmoid(speakers(nn::relu(hidden(nn::relu(r)))));
}

NemotronSpeakerState::NemotronSpeakerState(int64_t width, int64_t numSpeakers, tensor::Dtype dtype)
    : cache(tensor::zeros({1, 0, nemotronInt(width)}, dtype)),
      cachePredictions(tensor::zeros({1, 0, nemotronInt(numSpeakers)}, tensor::float32)),
      fifo(tensor::zeros({1, 0, nemotronInt(width)}, dtype)),
      fifoPredictions(tensor::zeros({1, 0, nemotronInt(numSpeakers)}, tensor::float32)) {}

NemotronSpeakerEncoder::NemotronSpeakerEncoder(const NemotronSpeakerConfiguration& c) : config(c) {
  encoder = nn::make<NemotronSpeechEncoder>(c.encoder, NemotronSpeechEncoder::Stacking::Yes);
  head = nn::make<NemotronSpeakerHead>(c.modules);
  preprocessor = nn::make<NemotronMelFeatures>(c.preprocessor);
  register_module("encoder", encoder);
  register_module("sortformer_modules", head);
  register_module("preprocessor", preprocessor);
}

tensor::Dtype NemotronSpeakerEncoder::dtype() const {
  return encoder->featureStacking->proj->weight.dtype();
}

Array NemotronSpeakerEncoder::step(const Array& mel, NemotronSpeakerState& state, int64_t coreFrames,
                                   int64_t windowFrames, int64_t leftFrames) {
  const ModulesConfig& m = config.modules;
  const int64_t k = config.encoder.factor;
  const Array e = (*encoder->featureStacking)(tensor::astype(mel, dtype()));
  const int64_t n = nemotronCeilDiv(windowFrames, k);
  const int64_t c = state.cache.shape(1), f = state.fifo.shape(1);
  const Array u = tensor::concatenate({state.cache, state.fifo, e}, 1);
  const int64_t A = c + f + n;
  const Array h = (*encoder)(u, A);
  Array p = (*head)(h);
  const int L = p.shape(1), S = p.shape(2);
  const Array valid = tensor::less(tensor::arange(0, L, 1, tensor::int32), Array(static_cast<int32_t>(k * A)));
  p = p * tensor::astype(tensor::reshape(valid, {1, L, 1}), p.dtype());
  const Array q = tensor::mean(tensor::reshape(tensor::astype(p, tensor::float32), {1, L / nemotronInt(k), nemotronInt(k), S}),
                               std::vector<int>{2});
  const int64_t lf = leftFrames / k, H = c + f + lf;
  const Array result = tensor::astype(
      tensor::reshape(nemotronFrames(p, k * H, k * H + coreFrames), {nemotronInt(coreFrames), S}), tensor::float32);

  const int64_t E = nemotronCeilDiv(coreFrames, k);
  state.fifo = tensor::concatenate({state.fifo, nemotronFrames(e, lf, lf + E)}, 1);
  state.fifoPredictions = tensor::concatenate({nemotronFrames(q, c, c + f), nemotronFrames(q, H, H + E)}, 1);
  const int64_t fifoLength = state.fifo.shape(1);
  if (fifoLength > m.fifoLen) {
    const int64_t pop = std::min(std::max(m.spkcacheUpdatePeriod, fifoLength - m.fifoLen), fifoLength);
    state.cache = tensor::concatenate({state.cache, nemotronFrames(state.fifo, 0, pop)}, 1);
    // Until the first compression the cache's predictions are refreshed from this step.
    state.cachePredictions = tensor::concatenate(
        {state.compressed ? state.cachePredictions : nemotronFrames(q, 0, c), nemotronFrames(state.fifoPredictions, 0, pop)},
        1);
    state.fifo = nemotronFrames(state.fifo, pop, fifoLength);
    state.fifoPredictions = nemotronFrames(state.fifoPredictions, pop, fifoLength);
    if (state.cache.shape(1) > m.spkcacheLen) {
      auto [embeddings, probabilities] = SortformerModel::compressSpeakerCache(
          state.cache, state.cachePredictions, tensor::expand_dims(head->silence, 0), m);
      state.cache = tensor::astype(embeddings, state.cache.dtype());
      state.cachePredictions = tensor::astype(probabilities, tensor::float32);
      state.compressed = true;
    }
  }
  tensor::eval({result, state.cache, state.cachePredictions, state.fifo, state.fifoPredictions});
  return result;
}

// ---------------------------------------------------------------- parallel encoder

NemotronParallelEncoder::NemotronParallelEncoder(const NemotronTranscribeConfiguration& c) : config(c) {
  speech = nn::make<NemotronSpeechEncoder>(c.speech, NemotronSpeechEncoder::Stacking::Yes);
  speaker = nn::make<NemotronSpeakerEncoder>(c.speaker);
  speechNorm = nemotronLayerNorm(c.speech.width);
  speakerNorm = nemotronLayerNorm(c.speaker.modules.numSpeakers);
  register_module("asr_encoder", speech);
  register_module("diarization_model", speaker);
  register_module("asr_norm", speechNorm);
  register_module("diar_norm", speakerNorm);
  const int64_t W = c.speech.width, S = c.speaker.modules.numSpeakers;
  const float step = -9.2103405f / static_cast<float>(W);
  std::vector<float> kernel(static_cast<std::size_t>(S * W));
  for (int64_t s = 0; s < S; ++s)
    for (int64_t j = 0; j < W / 2; ++j) {
      const float omega = std::exp(static_cast<float>(2 * j) * step);
      const float angle = static_cast<float>(s) * omega;
      kernel[static_cast<std::size_t>(s * W + 2 * j)] = std::sin(angle);
      kernel[static_cast<std::size_t>(s * W + 2 * j + 1)] = std::cos(angle);
    }
  speakerKernel_ = Array(kernel, {nemotronInt(S), nemotronInt(W)});
}

Array NemotronParallelEncoder::fusion(const Array& speechFrames, const Array& activity) {
  Array a = tensor::astype(activity, speechFrames.dtype());
  if (config.speakerMode == "thresholded")
    a = tensor::astype(tensor::greater(a, Array(config.speakerThreshold.value_or(0.5f))), speechFrames.dtype());
  const Array normalised = speakerNorm(a);
  const Array term = tensor::matmul(normalised, tensor::astype(speakerKernel_, normalised.dtype()));
  return speechNorm(speechFrames) + term * config.speakerScale;
}

NemotronParallelEncoder::Output NemotronParallelEncoder::operator()(const Array& mel, bool branchOutputs) {
  const int64_t k = config.speech.factor, T = mel.shape(-1);
  const int64_t win = k * config.windowLength, lc = k * config.leftContext, rc = k * config.rightContext;
  const Array normalised = tensor::astype(nemotronPerFeatureNormalize(mel), speechNorm->weight->dtype());
  NemotronSpeakerState state(config.speaker.encoder.width, config.speaker.modules.numSpeakers, speaker->dtype());
  auto melFrames = [](const Array& a, int64_t from, int64_t to) {
    return tensor::slice(a, {0, 0, nemotronInt(from)}, {a.shape(0), a.shape(1), nemotronInt(to)});
  };
  std::vector<Array> outputs, speechList, speakerList;
  for (int64_t t = 0; t < T; t += win) {
    const int64_t v = std::min(T, t + win), w = std::max<int64_t>(0, t - lc), A = std::min(T, v + rc);
    const Array stacked = (*speech->featureStacking)(melFrames(normalised, w, A));
    const Array s = (*speech)(stacked, nemotronCeilDiv(A - w, k));
    const int64_t n = nemotronCeilDiv(v, k) - t / k;
    const Array p = speaker->step(melFrames(mel, w, A), state, n * k, A - w, t - w);
    const int S = p.shape(1);
    const Array ps = tensor::mean(tensor::reshape(p, {1, nemotronInt(n), nemotronInt(k), S}), std::vector<int>{2});
    const Array core = nemotronFrames(s, (t - w) / k, (t - w) / k + n);
    const Array y = fusion(core, ps);
    tensor::eval(y);
    outputs.push_back(y);
    if (branchOutputs) {
      speechList.push_back(core);
      speakerList.push_back(tensor::expand_dims(p, 0));
    }
  }
  Output out{tensor::concatenate(outputs, 1), std::nullopt, std::nullopt};
  if (branchOutputs) {
    out.speech = tensor::concatenate(speechList, 1);
    out.speaker = tensor::concatenate(speakerList, 1);
  }
  return out;
}

NemotronPerception::NemotronPerception(const NemotronTranscribeConfiguration& c) {
  preprocessor = nn::make<NemotronMelFeatures>(c.preprocessor);
  encoder = nn::make<NemotronParallelEncoder>(c);
  proj = nn::make<nn::Linear>(nemotronInt(c.speech.width), nemotronInt(c.outputDimension));
  register_module("preprocessor", preprocessor);
  register_module("encoder", encoder);
  register_module("proj", proj);
}

NemotronParallelEncoder::Output NemotronPerception::operator()(const Array& audio, bool branchOutputs) {
  NemotronParallelEncoder::Output out = (*encoder)((*preprocessor)(audio), branchOutputs);
  out.embeddings = proj(out.embeddings);
  return out;
}

}  // namespace corvane
