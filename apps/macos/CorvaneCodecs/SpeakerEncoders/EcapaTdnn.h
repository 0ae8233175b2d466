#pragma once

// ECAPA-TDNN: feature frames to one speaker embedding per item. A time-delay block, three
// squeeze-and-excitation Res2Net blocks, aggregation of their outputs, attentive statistics
// pooling, a batch norm and a 1x1 convolution. Sequences are channels-last [B, T, C].

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

struct EcapaTdnnConfig {
  int inputSize = 60;
  int channels = 1024;
  int embedDim = 256;
  std::vector<int> kernelSizes{5, 3, 3, 3, 1};
  std::vector<int> dilations{1, 2, 3, 4, 1};
  int attentionChannels = 128;
  int res2netScale = 8;
  int seChannels = 128;
  bool globalContext = false;
  bool reflectPadding = false;

  EcapaTdnnConfig() = default;
  /// The lists keep five entries: the given ones first, the defaults after them.
  EcapaTdnnConfig(int inputSize, int channels, int embedDim, const std::vector<int>& kernelSizes,
                  const std::vector<int>& dilations, int attentionChannels, int res2netScale, int seChannels,
                  bool globalContext, bool reflectPadding);
  /// lowerCamelCase keys, each optional; the lists merge with the defaults. Throws DecodingError
  /// for a value of the wrong type or out of range.
  static EcapaTdnnConfig fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

class TDNNBlock : public tensor::nn::Module {
 public:
  TDNNBlock(int in, int out, int kernel, int dilation, bool reflectPadding);
  tensor::Array operator()(const tensor::Array& x);
  int padding;
  bool reflectPadding;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
  tensor::nn::Child<tensor::nn::BatchNorm> norm;
};

class Res2NetBlock : public tensor::nn::Module {
 public:
  Res2NetBlock(int channels, int scale, int kernel, int dilation, bool reflectPadding);
  tensor::Array operator()(const tensor::Array& x);
  int scale;
  tensor::nn::List<TDNNBlock> blocks;
};

class SEBlock : public tensor::nn::Module {
 public:
  SEBlock(int channels, int seChannels);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
};

class SERes2NetBlock : public tensor::nn::Module {
 public:
  SERes2NetBlock(int channels, int scale, int seChannels, int kernel, int dilation, bool reflectPadding);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<TDNNBlock> tdnn1;
  tensor::nn::Child<Res2NetBlock> res2net_block;
  tensor::nn::Child<TDNNBlock> tdnn2;
  tensor::nn::Child<SEBlock> se_block;
};

class AttentiveStatisticsPooling : public tensor::nn::Module {
 public:
  AttentiveStatisticsPooling(int channels, int attentionChannels, bool globalContext);
  /// [B, T, C] -> [B, 2C]: attention-weighted mean and standard deviation.
  tensor::Array operator()(const tensor::Array& x);
  bool globalContext;
  tensor::nn::Child<TDNNBlock> tdnn;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class EcapaTdnnBackbone : public tensor::nn::Module {
 public:
  /// Refuses sizes below 1 (or beyond 65536) and channels not divisible by res2netScale.
  explicit EcapaTdnnBackbone(const EcapaTdnnConfig& config);
  /// x [B, T, inputSize] -> [B, embedDim]; refuses another feature width.
  virtual tensor::Array operator()(const tensor::Array& x);
  EcapaTdnnConfig config;
  tensor::nn::Child<TDNNBlock> block0;
  tensor::nn::Child<SERes2NetBlock> block1, block2, block3;
  tensor::nn::Child<TDNNBlock> mfa;
  tensor::nn::Child<AttentiveStatisticsPooling> asp;
  tensor::nn::Child<tensor::nn::BatchNorm> asp_bn;
  tensor::nn::Child<tensor::nn::Conv1d> fc;
};

}  // namespace corvane
