#include "CorvaneCodecs/HiFT/HiFT.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "CorvaneCodecs/Common/SpeechCodecHelpers.h"
#include "Tensor/FFT.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument("[HiFT] " + message);
}

Array channelsFirst(nn::UnaryLayer& layer, const Array& x) {
  return tensor::swapaxes(layer(tensor::swapaxes(x, 1, 2)), 1, 2);
}

/// x[:, lo:hi, :] of a channels-first signal's channel axis (or of any [B, C, T]).
Array channels(const Array& x, int lo, int hi) {
  return tensor::slice(x, {0, lo, 0}, {x.shape(0), hi, x.shape(2)});
}

Array framesOf(const Array& x, int lo, int hi) {
  return tensor::slice(x, {0, 0, lo}, {x.shape(0), x.shape(1), hi});
}

/// [F, n] sample indices f h + k of overlapping frames.
Array frameIndices(int frames, int n, int hop) {
  return tensor::expand_dims(tensor::arange(0, frames) * Array(hop), 1) +
         tensor::expand_dims(tensor::arange(0, n), 0);
}

}  // namespace

namespace hift {

Array flip(const Array& x, int axis) {
  const int a = axis < 0 ? axis + x.ndim() : axis;
  const int m = x.shape(a);
  return tensor::take(x, tensor::arange(m - 1, -1, -1), a);
}

Array linearInterpolate(const Array& x, int length) {
  const int axis = x.ndim() - 1;
  const int m = x.shape(axis);
  if (length == m) return x;
  if (length < 1 || m < 1) refuse("Interpolation needs at least one point on each side.");
  const Array p = length == 1 ? tensor::zeros({1})
                              : tensor::linspace(0.0, static_cast<double>(m - 1), length);
  const Array i0 = tensor::astype(tensor::floor(p), tensor::Dtype::Int32);
  const Array i1 = tensor::minimum(i0 + Array(1), Array(m - 1));
  const Array w = tensor::astype(p - tensor::astype(i0, tensor::Dtype::Float32), x.dtype());
  const Array x0 = tensor::take(x, i0, axis);
  return x0 + w * (tensor::take(x, i1, axis) - x0);
}

}  // namespace hift

HiFiConv1d::HiFiConv1d(int in, int out, int kernel, int stride, int padding, int dilation)
    : conv(in, out, kernel, stride, padding, dilation) {
  register_module("conv", conv);
}

Array HiFiConv1d::forward(const Array& x) { return channelsFirst(*conv, x); }

HiFiConvTranspose1d::HiFiConvTranspose1d(int in, int out, int kernel, int stride, int padding)
    : conv(in, out, kernel, stride, padding) {
  register_module("conv", conv);
}

Array HiFiConvTranspose1d::forward(const Array& x) { return channelsFirst(*conv, x); }

Snake::Snake(int channels, bool alphaLogscale_, float alpha_)
    : alpha((alphaLogscale_ ? tensor::zeros({channels}) : tensor::ones({channels})) * Array(alpha_)),
      alphaLogscale(alphaLogscale_) {
  register_parameter("alpha", alpha);
}

Array Snake::operator()(const Array& x) {
  Array a = tensor::reshape(alpha, {1, -1, 1});
  if (alphaLogscale) a = tensor::exp(a);
  const Array magnitude = tensor::abs(a);
  Array s = tensor::sign(a) * tensor::maximum(magnitude, Array(1e-4f));
  s = tensor::where(magnitude < Array(1e-9f), Array(1e-4f), s);
  return x + tensor::reciprocal(s) * tensor::square(tensor::sin(s * x));
}

HiFiResBlock::HiFiResBlock(int channels_, int kernel, const std::vector<int>& dilations)
    : channels(channels_), numDilations(static_cast<int>(dilations.size())) {
  for (int d : dilations) {
    convs1.emplace_back(channels_, channels_, kernel, 1, (kernel * d - d) / 2, d);
    convs2.emplace_back(channels_, channels_, kernel, 1, (kernel - 1) / 2, 1);
    activations1.emplace_back(channels_, false, 1.0f);
    activations2.emplace_back(channels_, false, 1.0f);
  }
  register_module("activations1", activations1);
  register_module("convs1", convs1);
  register_module("activations2", activations2);
  register_module("convs2", convs2);
}

Array HiFiResBlock::operator()(const Array& x0) {
  Array x = x0;
  for (int i = 0; i < numDilations; ++i) {
    const auto k = static_cast<size_t>(i);
    Array t = convs1[k].forward(activations1[k](x));
    t = convs2[k].forward(activations2[k](t));
    x = t + x;
  }
  return x;
}

ConvRNNF0Predictor::ConvRNNF0Predictor(int numClass_, int inChannels, int condChannels)
    : numClass(numClass_), classifier(condChannels, numClass_) {
  for (int i = 0; i < numCondNets; ++i) {
    condnets.emplace_back(i == 0 ? inChannels : condChannels, condChannels, 3, 1, 1);
  }
  register_module("condnet", condnets);
  register_module("classifier", classifier);
}

Array ConvRNNF0Predictor::operator()(const Array& mel) {
  Array x = tensor::swapaxes(mel, 1, 2);
  for (auto& net : condnets) x = nn::elu((*net->conv)(x), 1.0f);
  return tensor::abs(tensor::squeeze(classifier(x), -1));
}

SineGen::SineGen(float sineAmp_, float noiseStd_, int harmonicNum_, int samplingRate_,
                 float voicedThreshold_, bool useInterpolation_, int upsampleScale_)
    : sineAmp(sineAmp_),
      noiseStd(noiseStd_),
      harmonicNum(harmonicNum_),
      samplingRate(samplingRate_),
      voicedThreshold(voicedThreshold_),
      useInterpolation(useInterpolation_),
      upsampleScale(upsampleScale_) {}

Array SineGen::drawUniform(float low, float high, const tensor::Shape& shape) {
  return tensor::random::uniform(Array(low), Array(high), shape);
}

Array SineGen::drawNormal(const tensor::Shape& shape) { return tensor::random::normal(shape); }

Array SineGen::f0ToSine(const Array& fn) {
  const int B = fn.shape(0), N = fn.shape(1), H = fn.shape(2);
  Array rad = tensor::remainder(fn / Array(static_cast<float>(samplingRate)), Array(1.0f));
  Array r = drawUniform(0.0f, 1.0f, {B, H});
  r = tensor::concatenate({tensor::zeros({B, 1}, r.dtype()), tensor::slice(r, {0, 1}, {B, H})}, 1);
  const Array first = tensor::slice(rad, {0, 0, 0}, {B, 1, H}) + tensor::expand_dims(r, 1);
  rad = N < 2 ? first : tensor::concatenate({first, tensor::slice(rad, {0, 1, 0}, {B, N, H})}, 1);
  rad = tensor::swapaxes(hift::linearInterpolate(tensor::swapaxes(rad, 1, 2),
                                                 std::max(N / upsampleScale, 1)),
                         1, 2);
  Array phase = tensor::cumsum(rad, 1) * Array(6.283185f);
  phase = tensor::swapaxes(phase, 1, 2) * Array(static_cast<float>(upsampleScale));
  phase = tensor::swapaxes(hift::linearInterpolate(phase, N), 1, 2);
  return tensor::sin(phase);
}

std::tuple<Array, Array, Array> SineGen::operator()(const Array& f0) {
  const int H = harmonicNum + 1;
  const Array h = tensor::astype(tensor::arange(1, H + 1), f0.dtype());
  Array sines;
  if (useInterpolation) {
    const Array fn = tensor::swapaxes(f0, 1, 2) * h;
    sines = tensor::swapaxes(f0ToSine(fn) * Array(sineAmp), 1, 2);
  } else {
    const Array F = f0 * tensor::reshape(h, {1, -1, 1}) / Array(static_cast<float>(samplingRate));
    const Array theta = Array(6.283185f) * tensor::remainder(tensor::cumsum(F, -1), Array(1.0f));
    Array phase = drawUniform(-3.1415925f, 3.1415925f, {f0.shape(0), H, 1});
    phase = phase * tensor::reshape(tensor::astype(tensor::arange(0, H) > Array(0), tensor::Dtype::Float32),
                                    {1, H, 1});
    sines = Array(sineAmp) * tensor::sin(theta + phase);
  }
  const Array uv = tensor::astype(f0 > Array(voicedThreshold), tensor::Dtype::Float32);
  const Array amplitude = uv * Array(noiseStd) + (Array(1.0f) - uv) * Array(sineAmp / 3.0f);
  const Array noise = amplitude * drawNormal(sines.shape());
  return {sines * uv + noise, uv, noise};
}

SourceModuleHnNSF::SourceModuleHnNSF(float sineAmp_, float noiseStd_, std::shared_ptr<SineGen> sineGen)
    : sineAmp(sineAmp_), noiseStd(noiseStd_), l_linear(sineGen->harmonicNum + 1, 1) {
  l_sin_gen = std::move(sineGen);
  register_module("l_sin_gen", l_sin_gen);
  register_module("l_linear", l_linear);
}

std::tuple<Array, Array, Array> SourceModuleHnNSF::operator()(const Array& f0) {
  auto [sines, uv, unused] = (*l_sin_gen)(f0);
  const Array merged = tensor::swapaxes(tensor::tanh(l_linear(tensor::swapaxes(sines, 1, 2))), 1, 2);
  const Array noise = l_sin_gen->drawNormal(uv.shape()) * Array(sineAmp / 3.0f);
  return {merged, noise, uv};
}

std::pair<Array, Array> hiftSTFT(const Array& x, int n, int hop, const Array& window) {
  const int B = x.shape(0), N = x.shape(1), p = n / 2;
  if (N < p + 1) {
    refuse("The source needs at least " + std::to_string(p + 1) + " samples, got " + std::to_string(N) + ".");
  }
  const Array left = hift::flip(tensor::slice(x, {0, 1}, {B, p + 1}), 1);
  const Array right = hift::flip(tensor::slice(x, {0, N - p - 1}, {B, N - 1}), 1);
  const Array padded = tensor::concatenate({left, x, right}, 1);
  const int frames = (padded.shape(1) - n) / hop + 1;
  Array cut = tensor::swapaxes(tensor::take(padded, frameIndices(frames, n, hop), 1), 1, 2);
  const Array spectrum = tensor::fft::rfft(cut * tensor::reshape(window, {1, -1, 1}), n, 1);
  return {tensor::real(spectrum), tensor::imag(spectrum)};
}

Array hiftISTFT(const Array& magnitude0, const Array& phase, int n, int hop, const Array& window) {
  const int B = magnitude0.shape(0), F = magnitude0.shape(2);
  const Array magnitude = tensor::minimum(magnitude0, Array(100.0f));
  const Array spectrum =
      tensor::astype(magnitude * tensor::cos(phase), tensor::Dtype::Complex64) +
      tensor::astype(magnitude * tensor::sin(phase), tensor::Dtype::Complex64) *
          Array(tensor::complex64_t(0.0f, 1.0f));
  const Array frames = tensor::fft::irfft(spectrum, n, 1) * tensor::reshape(window, {1, -1, 1});
  const int L = n + hop * (F - 1);
  const Array index = tensor::reshape(frameIndices(F, n, hop), {F * n});
  Array envelope = tensor::scatter_add(tensor::zeros({L}), index,
                                       tensor::tile(tensor::square(window), {F}), 0);
  envelope = tensor::maximum(envelope, Array(1e-8f));
  const Array flat = tensor::reshape(tensor::swapaxes(frames, 1, 2), {B, F * n});
  const Array y = tensor::scatter_add(tensor::zeros({B, L}), index, flat, 1) / envelope;
  return tensor::slice(y, {0, n / 2}, {B, L - n / 2});
}

HiFTGenerator::HiFTGenerator(bool useInterpolation) {
  m_source = nn::make<SourceModuleHnNSF>(
      0.1f, 0.003f, nn::make<SineGen>(0.1f, 0.003f, 8, 24000, 10.0f, useInterpolation, 480));
  conv_pre = nn::make<HiFiConv1d>(80, 512, 7, 1, 3);
  const int rates[3] = {8, 5, 3}, kernels[3] = {16, 11, 7};
  const int downRates[3] = {15, 3, 1}, sourceKernels[3] = {7, 7, 11}, resKernels[3] = {3, 7, 11};
  const int spectrumChannels = istftParams.at("n_fft") + 2;
  for (int i = 0; i < 3; ++i) {
    const int c = 256 >> i;
    ups.emplace_back(512 >> i, c, kernels[i], rates[i], (kernels[i] - rates[i]) / 2);
    const int r = downRates[i];
    if (r == 1) {
      source_downs.emplace_back(spectrumChannels, c, 1);
    } else {
      source_downs.emplace_back(spectrumChannels, c, 2 * r, r, r / 2);
    }
    source_resblocks.emplace_back(c, sourceKernels[i], std::vector<int>{1, 3, 5});
    for (int j = 0; j < 3; ++j) resblocks.emplace_back(c, resKernels[j], std::vector<int>{1, 3, 5});
  }
  conv_post = nn::make<HiFiConv1d>(64, spectrumChannels, 7, 1, 3);
  f0_predictor = nn::make<ConvRNNF0Predictor>(1, 80, 512);
  stftWindow = periodicHannWindow(istftParams.at("n_fft"));
  register_module("m_source", m_source);
  register_module("conv_pre", conv_pre);
  register_module("conv_post", conv_post);
  register_module("f0_predictor", f0_predictor);
  register_module("ups", ups);
  register_module("source_downs", source_downs);
  register_module("source_resblocks", source_resblocks);
  register_module("resblocks", resblocks);
}

Array HiFTGenerator::sourceSpectrogram(const Array& mel, const Array& source) {
  if (mel.ndim() != 3 || mel.shape(1) != 80 || mel.shape(2) < 1) {
    refuse("The vocoder takes a mel [B, 80, T] of at least one frame.");
  }
  auto [re, im] = hiftSTFT(tensor::squeeze(source, 1), istftParams.at("n_fft"),
                           istftParams.at("hop_len"), stftWindow);
  return tensor::concatenate({re, im}, 1);
}

Array HiFTGenerator::stage(int i, Array x, const Array& sStft, bool reflectPad, bool cut) {
  const auto k = static_cast<size_t>(i);
  x = ups[k].forward(nn::leaky_relu(x, lreluSlope));
  if (i == numUpsamples - 1) {
    x = reflectPad ? tensor::concatenate({framesOf(x, 1, 2), x}, 2)
                   : tensor::pad(x, {{0, 0}, {0, 0}, {1, 0}}, Array(0.0f));
  }
  Array si = source_resblocks[k](source_downs[k].forward(sStft));
  if (cut) {
    const int n = std::min(x.shape(2), si.shape(2));
    x = framesOf(x, 0, n);
    si = framesOf(si, 0, n);
  }
  x = x + si;
  Array sum = resblocks[k * numKernels](x);
  for (int j = 1; j < numKernels; ++j) sum = sum + resblocks[k * numKernels + j](x);
  return sum / Array(static_cast<float>(numKernels));
}

Array HiFTGenerator::synthesize(Array x, float slope) {
  const int n = istftParams.at("n_fft"), bins = n / 2 + 1;
  x = conv_post->forward(nn::leaky_relu(x, slope));
  const Array magnitude = tensor::exp(channels(x, 0, bins));
  const Array phase = tensor::sin(channels(x, bins, x.shape(1)));
  const Array y = hiftISTFT(magnitude, phase, n, istftParams.at("hop_len"), stftWindow);
  return tensor::clip(y, Array(-audioLimit), Array(audioLimit));
}

Array HiFTGenerator::decode(const Array& mel, const Array& source) {
  const Array sStft = sourceSpectrogram(mel, source);
  Array x = conv_pre->forward(mel);
  for (int i = 0; i < numUpsamples; ++i) x = stage(i, x, sStft, false, true);
  return synthesize(x, lreluSlope);
}

Array StepAudio2HiFTGenerator::decode(const Array& mel, const Array& source) {
  const Array sStft = sourceSpectrogram(mel, source);
  Array x = conv_pre->forward(mel);
  for (int i = 0; i < numUpsamples; ++i) x = stage(i, x, sStft, true, false);
  return synthesize(x, 0.01f);
}

std::pair<Array, Array> HiFTGenerator::operator()(const Array& mel, const std::optional<Array>& cacheSource) {
  if (mel.ndim() != 3 || mel.shape(1) != 80 || mel.shape(2) < 1) {
    refuse("The vocoder takes a mel [B, 80, T] of at least one frame.");
  }
  const Array f0 = (*f0_predictor)(mel);
  const Array sourceF0 = tensor::repeat(tensor::expand_dims(f0, 1), f0UpsampleScale, 2);
  Array s = std::get<0>((*m_source)(sourceF0));
  if (cacheSource && cacheSource->ndim() == 3 && cacheSource->shape(2) > 0) {
    const int K = cacheSource->shape(2);
    s = tensor::concatenate({*cacheSource, framesOf(s, std::min(K, s.shape(2)), s.shape(2))}, 2);
  }
  return {decode(mel, s), s};
}

}  // namespace corvane
