#pragma once

// The ECAPA-TDNN speaker encoder of Qwen3-TTS (also built by Zonos2): log-mel frames of a
// reference recording to one speaker embedding per batch row. The blocks take channels-first
// activations [B, C, T]; their `forwardLast` forms take channels-last [B, T, C], which the
// encoder chains so that no block transposes.

#include <map>
#include <string>

#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Module.h"

namespace corvane {
namespace qwen3tts {

/// Dilated convolution keeping the length by reflect padding, then ReLU.
class TimeDelayNetBlock : public tensor::nn::Module {
 public:
  TimeDelayNetBlock(int inChannels, int outChannels, int kernelSize, int dilation);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);

  int pad;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class Res2NetBlock : public tensor::nn::Module {
 public:
  Res2NetBlock(int channels, int scale, int kernelSize, int dilation);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);

  int scale;
  int inChannel;
  int hiddenChannel;
  tensor::nn::List<TimeDelayNetBlock> blocks;
};

class SqueezeExcitationBlock : public tensor::nn::Module {
 public:
  SqueezeExcitationBlock(int channels, int seChannels);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Conv1d> conv1;
  tensor::nn::Child<tensor::nn::Conv1d> conv2;
};

class SqueezeExcitationRes2NetBlock : public tensor::nn::Module {
 public:
  SqueezeExcitationRes2NetBlock(int inChannels, int outChannels, int scale, int seChannels,
                                int kernelSize, int dilation);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);

  int outChannels;
  tensor::nn::Child<TimeDelayNetBlock> tdnn1;
  tensor::nn::Child<Res2NetBlock> res2netBlock;
  tensor::nn::Child<TimeDelayNetBlock> tdnn2;
  tensor::nn::Child<SqueezeExcitationBlock> seBlock;
};

/// Attention-weighted mean and deviation over time, with the global mean and deviation as
/// context: [B, C, T] -> [B, 2C, 1].
class AttentiveStatisticsPooling : public tensor::nn::Module {
 public:
  AttentiveStatisticsPooling(int channels, int attentionChannels);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);

  float eps = 1e-12f;
  tensor::nn::Child<TimeDelayNetBlock> tdnn;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

}  // namespace qwen3tts

class Qwen3TTSSpeakerEncoder : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument (Qwen3TTSSpeakerEncoderConfig::validate) before building.
  explicit Qwen3TTSSpeakerEncoder(const Qwen3TTSSpeakerEncoderConfig& config);
  /// Features [B, T, melDim] (floating) -> [B, encDim]. Throws AudioGenerationError
  /// (invalidInput) for another shape or fewer than `minimumFrames()` frames.
  tensor::Array operator()(const tensor::Array& features);
  /// The fewest frames every block keeps at its length: the largest reflect padding plus one.
  int minimumFrames() const;
  /// The fewest samples of a mono signal that `speakerEncoderMelSpectrogram` with nFft 1024 and
  /// hop 256 turns into `minimumFrames()` frames.
  long long minimumSamples() const;

  Qwen3TTSSpeakerEncoderConfig config;
  std::vector<int> channels;
  tensor::nn::List<tensor::nn::Module> blocks;
  tensor::nn::Child<qwen3tts::TimeDelayNetBlock> mfa;
  tensor::nn::Child<qwen3tts::AttentiveStatisticsPooling> asp;
  tensor::nn::Child<tensor::nn::Conv1d> fc;
};

/// Mono signal [N] -> natural-log mel [F, nMels]: reflect padding of (nFft - hop) / 2, a
/// symmetric Hann window, magnitudes, the slaney filterbank up to 12 kHz. Throws
/// AudioGenerationError (invalidInput) for a signal that is not one-dimensional, not finite, or
/// shorter than the minimum the padding and one frame need (named in samples).
tensor::Array speakerEncoderMelSpectrogram(const tensor::Array& signal, int sampleRate = 24000,
                                           int nFft = 1024, int hopLength = 256,
                                           int nMels = 128);

/// The speaker encoder's tensors of a whole model checkpoint, under encoder-relative keys, with
/// [out, in, kernel] kernels brought to [out, kernel, in].
std::map<std::string, tensor::Array> extractSpeakerEncoderWeights(
    const std::map<std::string, tensor::Array>& weights);

/// Whether a kernel [O, A, B] is already [out, kernel, in], assuming short kernels over wide
/// inputs.
bool isChannelsLastConvKernel(const tensor::Array& kernel);

}  // namespace corvane
