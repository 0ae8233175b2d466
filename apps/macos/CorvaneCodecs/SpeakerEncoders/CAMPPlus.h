#pragma once

// CAM++: log-mel filterbank sequences to speaker embeddings. A 2-D convolutional front over
// frequency and time, a strided time-delay layer, three densely connected time-delay blocks with
// context-aware masking, statistics pooling and a dense layer. Channels-first [B, C, T] inside.

#include <map>
#include <string>
#include <vector>

#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// A parameterless marker for a ReLU in a nonlinear list.
class ReLUModule : public tensor::nn::Module {};

/// The normalisation/activation chain of `configStr` for c channels: "batchnorm", "batchnorm_"
/// (no affine parameters) and "relu", case-insensitive, "-"-separated; other pieces are skipped.
void buildNonlinear(tensor::nn::List<tensor::nn::Module>& list, const std::string& configStr, int channels);
/// Applies the list to a channels-first [B, C, T] signal.
tensor::Array applyNonlinear(tensor::nn::List<tensor::nn::Module>& list, const tensor::Array& x);

class BasicResBlock : public tensor::nn::Module {
 public:
  BasicResBlock(int in, int out, int stride);
  /// x [B, F, T, C] channels-last.
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv2d> conv1, conv2;
  tensor::nn::Child<tensor::nn::BatchNorm> bn1, bn2;
  tensor::nn::List<tensor::nn::Module> shortcut;
  bool hasShortcut;
};

class FCM : public tensor::nn::Module {
 public:
  FCM(int featDim, int mChannels);
  /// x [B, F, T] -> [B, m F', T], channel-major.
  tensor::Array operator()(const tensor::Array& x);
  int mChannels, featDim;
  tensor::nn::Child<tensor::nn::Conv2d> conv1, conv2;
  tensor::nn::Child<tensor::nn::BatchNorm> bn1, bn2;
  tensor::nn::List<BasicResBlock> layer1, layer2;
};

class TDNNLayer : public tensor::nn::Module {
 public:
  TDNNLayer(int in, int out, const std::string& configStr);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> linear;
  tensor::nn::List<tensor::nn::Module> nonlinear;
};

class CAMLayer : public tensor::nn::Module {
 public:
  CAMLayer(int bottleneck, int out, int kernel, int dilation, bool referenceCompatible);
  tensor::Array operator()(const tensor::Array& x);
  /// Per-frame segment means of x [B, C, T] over segments of `segLen` frames.
  tensor::Array segmentPooling(const tensor::Array& x) const;
  tensor::nn::Child<tensor::nn::Conv1d> linear_local, linear1, linear2;
  tensor::nn::Child<tensor::nn::BatchNorm> bn1, bn2;
  bool referenceCompatible;
  int segLen = 100;
  int outChannels;
};

class CAMDenseTDNNLayer : public tensor::nn::Module {
 public:
  CAMDenseTDNNLayer(int in, int growth, int bottleneck, int kernel, int dilation,
                    const std::string& configStr, bool referenceCompatible);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<tensor::nn::Module> nonlinear1, nonlinear2;
  tensor::nn::Child<tensor::nn::Conv1d> linear1;
  tensor::nn::Child<CAMLayer> cam_layer;
};

class CAMDenseTDNNBlock : public tensor::nn::Module {
 public:
  CAMDenseTDNNBlock(int layers, int in, int growth, int bottleneck, int kernel, int dilation,
                    const std::string& configStr, bool referenceCompatible);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<CAMDenseTDNNLayer> layers;
};

class TransitLayer : public tensor::nn::Module {
 public:
  TransitLayer(int in, const std::string& configStr, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<tensor::nn::Module> nonlinear;
  tensor::nn::Child<tensor::nn::Conv1d> linear;
};

class StatsPool : public tensor::nn::Module {
 public:
  /// [B, C, T] -> [B, 2C]: the mean and sqrt(population variance + 1e-5) over frames.
  tensor::Array operator()(const tensor::Array& x);
};

class DenseLayer : public tensor::nn::Module {
 public:
  DenseLayer(int in, int out, bool affine);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> linear;
  tensor::nn::List<tensor::nn::Module> nonlinear;
};

class CAMPPlus : public tensor::nn::Module {
 public:
  /// Refuses a featDim that is not a positive multiple of 8 and sizes beyond 65536.
  CAMPPlus(int featDim, int embeddingSize, int growthRate, int bnSize, int initChannels,
           int mChannels, const std::string& configStr, bool referenceCompatible);
  /// x [B, T, featDim] -> [B, embeddingSize]; refuses another feature width.
  virtual tensor::Array operator()(const tensor::Array& x);
  /// One embedding per waveform (each 1-D) at `sampleRate` Hz, from mean-normalised 80-bin
  /// Kaldi-style filterbanks padded to a common length. Refuses an empty list, a rate below
  /// 100 Hz and a waveform shorter than one 25 ms frame.
  virtual tensor::Array inference(const std::vector<tensor::Array>& waveforms, int sampleRate);
  /// Reference checkpoint names and channels-first kernels to this tree's keys and layouts.
  static std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights,
                                                       const CAMPPlus& model);

  int embeddingSize;
  int featDim;
  tensor::nn::Child<FCM> head;
  tensor::nn::Child<TDNNLayer> tdnn;
  tensor::nn::List<CAMDenseTDNNBlock> blocks;
  tensor::nn::List<TransitLayer> transits;
  tensor::nn::List<tensor::nn::Module> out_nonlinear;
  tensor::nn::Child<StatsPool> pool;
  tensor::nn::Child<DenseLayer> dense;
};

/// Kaldi-style log-mel filterbank [frames, numMels] of one waveform: frames of frameLength
/// seconds every frameShift seconds, DC removal, pre-emphasis, Povey window, power spectrum, HTK
/// mel filters from 20 Hz, natural log floored at `floor`.
tensor::Array campplusFilterbank(const tensor::Array& waveform, int sampleRate, int numMels,
                                 float frameLength, float frameShift, float preemphasis, float floor);

}  // namespace corvane
