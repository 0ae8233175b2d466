#pragma once

// HiFT: 80-band mel frames to a 24 kHz waveform. An F0 contour predicted from the mel drives a
// harmonic-plus-noise excitation whose spectrogram is fused into a transposed-convolution
// upsampler; the upsampler predicts an STFT magnitude and phase that an inverse STFT turns into
// samples. Signals are channels-first [B, C, T] between blocks.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace hift {
/// The last axis resampled to `length` points, corner-aligned (end points map onto end points).
tensor::Array linearInterpolate(const tensor::Array& x, int length);
/// x reversed along `axis`.
tensor::Array flip(const tensor::Array& x, int axis);
}  // namespace hift

/// Holds one channels-last convolution under `conv`; `forward` runs it on a channels-first signal.
class HiFiConv1d : public tensor::nn::Module {
 public:
  HiFiConv1d(int in, int out, int kernel, int stride = 1, int padding = 0, int dilation = 1);
  tensor::Array forward(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class HiFiConvTranspose1d : public tensor::nn::Module {
 public:
  HiFiConvTranspose1d(int in, int out, int kernel, int stride, int padding);
  tensor::Array forward(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
};

/// x + sin(a x)^2 / a per channel, with |a| kept at 1e-4 or more (a zero alpha acts as +1e-4).
class Snake : public tensor::nn::Module {
 public:
  Snake(int channels, bool alphaLogscale = false, float alpha = 1.0f);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array alpha;
  bool alphaLogscale;
};

class HiFiResBlock : public tensor::nn::Module {
 public:
  HiFiResBlock(int channels, int kernel, const std::vector<int>& dilations);
  tensor::Array operator()(const tensor::Array& x);
  int channels;
  int numDilations;
  tensor::nn::List<Snake> activations1;
  tensor::nn::List<HiFiConv1d> convs1;
  tensor::nn::List<Snake> activations2;
  tensor::nn::List<HiFiConv1d> convs2;
};

class ConvRNNF0Predictor : public tensor::nn::Module {
 public:
  ConvRNNF0Predictor(int numClass = 1, int inChannels = 80, int condChannels = 512);
  /// mel [B, C, T] -> non-negative F0 [B, T].
  tensor::Array operator()(const tensor::Array& mel);
  int numClass;
  int numCondNets = 5;
  tensor::nn::List<HiFiConv1d> condnets;
  tensor::nn::Child<tensor::nn::Linear> classifier;
};

/// Sine harmonics of an F0 contour with voicing and noise. Its draws go through two overridable
/// hooks on the global generator.
class SineGen : public tensor::nn::Module {
 public:
  SineGen(float sineAmp, float noiseStd, int harmonicNum, int samplingRate, float voicedThreshold,
          bool useInterpolation, int upsampleScale);
  /// Frequencies [B, N, H] in Hz -> sin of the frame-rate accumulated phase, [B, N, H].
  virtual tensor::Array f0ToSine(const tensor::Array& fn);
  /// f0 [B, 1, N] -> (sine waves [B, H, N], uv [B, 1, N], noise [B, H, N]).
  virtual std::tuple<tensor::Array, tensor::Array, tensor::Array> operator()(const tensor::Array& f0);

  virtual tensor::Array drawUniform(float low, float high, const tensor::Shape& shape);
  virtual tensor::Array drawNormal(const tensor::Shape& shape);

  float sineAmp, noiseStd;
  int harmonicNum;
  int samplingRate;
  float voicedThreshold;
  bool useInterpolation;
  int upsampleScale;
};

class SourceModuleHnNSF : public tensor::nn::Module {
 public:
  SourceModuleHnNSF(float sineAmp, float noiseStd, std::shared_ptr<SineGen> sineGen);
  /// f0 [B, 1, N] -> (merged excitation, noise, uv), each [B, 1, N].
  std::tuple<tensor::Array, tensor::Array, tensor::Array> operator()(const tensor::Array& f0);
  float sineAmp, noiseStd;
  tensor::nn::Child<SineGen> l_sin_gen;
  tensor::nn::Child<tensor::nn::Linear> l_linear;
};

/// Real and imaginary parts [B, n/2 + 1, F] of the reflect-padded STFT of x [B, N]. Refuses fewer
/// than n/2 + 1 samples.
std::pair<tensor::Array, tensor::Array> hiftSTFT(const tensor::Array& x, int nFft, int hopLength,
                                                 const tensor::Array& window);
/// Windowed overlap-add of magnitude (capped at 100) and phase [B, n/2 + 1, F] -> [B, h (F - 1)].
tensor::Array hiftISTFT(const tensor::Array& magnitude, const tensor::Array& phase, int nFft,
                        int hopLength, const tensor::Array& window);

/// The 24 kHz vocoder: 480 samples per mel frame.
class HiFTGenerator : public tensor::nn::Module, public AudioDecoderModel<tensor::Array> {
 public:
  explicit HiFTGenerator(bool useInterpolation = false);
  /// mel [B, 80, T] and the excitation [B, 1, N] -> waveform [B, 480 T] within +-0.99. Refuses an
  /// empty mel and a source too short for one STFT frame.
  virtual tensor::Array decode(const tensor::Array& mel, const tensor::Array& source);
  /// (waveform, the excitation used); the first K samples of a cached source [B, 1, K] replace
  /// the new excitation's.
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& mel, const std::optional<tensor::Array>& cacheSource = std::nullopt);

  std::optional<double> codecSampleRate() const override { return samplingRate; }
  tensor::Array decodeAudio(const tensor::Array& mel) override { return (*this)(mel).first; }

  int outChannels = 1;
  int nbHarmonics = 8;
  int samplingRate = 24000;
  std::map<std::string, int> istftParams{{"n_fft", 16}, {"hop_len", 4}};
  float lreluSlope = 0.1f;
  float audioLimit = 0.99f;
  int numKernels = 3;
  int numUpsamples = 3;
  int f0UpsampleScale = 480;
  tensor::nn::Child<SourceModuleHnNSF> m_source;
  tensor::nn::Child<HiFiConv1d> conv_pre;
  tensor::nn::Child<HiFiConv1d> conv_post;
  tensor::nn::Child<ConvRNNF0Predictor> f0_predictor;
  tensor::nn::List<HiFiConvTranspose1d> ups;
  tensor::nn::List<HiFiConv1d> source_downs;
  tensor::nn::List<HiFiResBlock> source_resblocks;
  tensor::nn::List<HiFiResBlock> resblocks;
  tensor::Array stftWindow;

 protected:
  /// The excitation spectrogram [B, 18, t] of the source, refusing what cannot be framed.
  tensor::Array sourceSpectrogram(const tensor::Array& mel, const tensor::Array& source);
  /// The upsampling stack's stage i on x, fused with the spectrogram.
  tensor::Array stage(int i, tensor::Array x, const tensor::Array& sStft, bool reflectPad, bool cut);
  tensor::Array synthesize(tensor::Array x, float slope);
};
static_assert(isAudioDecoderModel<HiFTGenerator>);

/// The Step-Audio-2 vocoder: interpolated source phase, a reflected last-stage pad, no length cut
/// and a 0.01 slope before the output convolution.
class StepAudio2HiFTGenerator : public HiFTGenerator {
 public:
  StepAudio2HiFTGenerator() : HiFTGenerator(true) {}
  tensor::Array decode(const tensor::Array& mel, const tensor::Array& source) override;
};

}  // namespace corvane
