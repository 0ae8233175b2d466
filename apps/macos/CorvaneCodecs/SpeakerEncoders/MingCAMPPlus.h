#pragma once

// The Ming voices' CAM++ speaker encoder: a fixed-size CAM++ variant with biased convolutions and
// fewer normalisations, channels-last after its 2-D front, loaded from an ONNX-exported
// checkpoint. Includes its own 16 kHz filterbank.

#include <map>
#include <memory>
#include <string>

#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

class MingCAMPResidual : public tensor::nn::Module {
 public:
  explicit MingCAMPResidual(int stride);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv2d> conv1, conv2;
  tensor::nn::List<tensor::nn::Conv2d> shortcut;
};

class MingCAMPFront : public tensor::nn::Module {
 public:
  MingCAMPFront();
  /// [B, 80, T] -> [B, T, 320].
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv2d> conv1, conv2;
  tensor::nn::List<MingCAMPResidual> layer1, layer2;
};

class MingCAMPTimeDelay : public tensor::nn::Module {
 public:
  MingCAMPTimeDelay();
  tensor::nn::Child<tensor::nn::Conv1d> linear;
};

class MingCAMPContext : public tensor::nn::Module {
 public:
  explicit MingCAMPContext(int dilation);
  tensor::Array operator()(const tensor::Array& x);
  /// Per-frame means of 100-frame segments of x [B, T, C], each over its real frame count.
  static tensor::Array segmentMeans(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> linear_local, linear1, linear2;
};

class MingCAMPLayer : public tensor::nn::Module {
 public:
  MingCAMPLayer(int in, int dilation);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<tensor::nn::BatchNorm> nonlinear1;
  tensor::nn::Child<tensor::nn::Conv1d> linear1;
  tensor::nn::Child<MingCAMPContext> cam_layer;
};

class MingCAMPBlock : public tensor::nn::Module {
 public:
  MingCAMPBlock(int in, int layers, int dilation);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<MingCAMPLayer> layers;
};

class MingCAMPTransit : public tensor::nn::Module {
 public:
  MingCAMPTransit(int in, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<tensor::nn::BatchNorm> nonlinear;
  tensor::nn::Child<tensor::nn::Conv1d> linear;
};

class MingCAMPDense : public tensor::nn::Module {
 public:
  MingCAMPDense();
  tensor::nn::Child<tensor::nn::Conv1d> linear;
  tensor::nn::List<tensor::nn::BatchNorm> nonlinear;
};

class MingCAMPPlus : public tensor::nn::Module {
 public:
  MingCAMPPlus();
  /// x [B, T, 80] -> [B, 192]; refuses fewer than three frames (the pooling needs two).
  virtual tensor::Array operator()(const tensor::Array& x);

  /// [frames, 80] mean-normalised log filterbank of 16 kHz samples; refuses input that is not
  /// one-dimensional or holds fewer than 720 samples.
  static tensor::Array features(const tensor::Array& audio);
  /// ONNX-exported names and channels-first kernels to module keys and layouts; a dictionary
  /// without "onnx::Conv_4423" comes back unchanged.
  static std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights);
  /// The fixed network with every parameter loaded strictly, in inference mode.
  static std::shared_ptr<MingCAMPPlus> fromWeights(const std::map<std::string, tensor::Array>& weights);

  tensor::nn::Child<MingCAMPFront> head;
  tensor::nn::Child<MingCAMPTimeDelay> tdnn;
  tensor::nn::List<MingCAMPBlock> blocks;
  tensor::nn::List<MingCAMPTransit> transits;
  tensor::nn::Child<MingCAMPDense> dense;
};

}  // namespace corvane
