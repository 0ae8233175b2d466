#pragma once

// The DACVAE decoder's audio watermarker: from the decoded features and a message of bits it
// computes a residual that the full decoder scales and adds to the clean waveform. Its down- and
// up-sampling stages live in the decoder blocks; its encoder block reads the full decoder's last
// snake and convolution through non-owning references, so loading the decoder updates them.

#include <memory>
#include <optional>

#include "CorvaneCodecs/DACVAELayers/DACVAELayers.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class DACVAEMsgProcessor : public tensor::nn::Module {
 public:
  DACVAEMsgProcessor(int nbits, int hiddenSize);
  /// Features [batch, hiddenSize, time] plus the sum of the message's bit vectors.
  tensor::Array operator()(const tensor::Array& h, const tensor::Array& msg);
  /// Throws std::invalid_argument unless msg is [batch, nbits] of 0s and 1s.
  void checkMessage(const tensor::Array& msg, int batch) const;

  int nbits, hiddenSize;
  tensor::nn::Child<tensor::nn::Embedding> msgProcessor;  // row 2i + v: bit i of value v
};

class DACVAEWatermarkEncoderBlock : public tensor::nn::UnaryLayer {
 public:
  DACVAEWatermarkEncoderBlock(int outDim, int wmChannels, int hidden, int lstmLayers);
  void setSharedLayers(const std::shared_ptr<DACVAESnake1d>& snakeOut, const std::shared_ptr<DACVAEWNConv1d>& convOut);
  /// Decoder features [B, T, C] → [B, T, wmChannels].
  tensor::Array operator()(const tensor::Array& x) override;
  /// The clean waveform tanh(convOut(snake(x))) [B, T, 1].
  tensor::Array forwardNoWMConv(const tensor::Array& x);
  tensor::Array postProcess(const tensor::Array& x);

  std::weak_ptr<DACVAESnake1d> sharedSnakeOut;
  std::weak_ptr<DACVAEWNConv1d> sharedConvOut;
  tensor::nn::Child<DACVAEWNConv1d> pre3;
  tensor::nn::Child<DACVAELSTMBlock> post0;
  tensor::nn::Child<DACVAEElu> post1;
  tensor::nn::Child<DACVAEWNConv1d> post2;
};

class DACVAEWatermarkDecoderBlock : public tensor::nn::UnaryLayer {
 public:
  DACVAEWatermarkDecoderBlock(int inDim, int outDim, int channels, int hidden, int lstmLayers);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array postProcess(const tensor::Array& x);

  tensor::nn::Child<DACVAEWNConv1d> pre0;
  tensor::nn::Child<DACVAELSTMBlock> pre1;
  tensor::nn::Child<DACVAEElu> post0;
  tensor::nn::Child<DACVAEWNConv1d> post1;
};

class DACVAEWatermarker : public tensor::nn::Module {
 public:
  DACVAEWatermarker(int dOut, int dLatent, int channels, int hidden, int nbits, int lstmLayers);
  void setSharedLayers(const std::shared_ptr<DACVAESnake1d>& snakeOut, const std::shared_ptr<DACVAEWNConv1d>& convOut) {
    encoderBlock->setSharedLayers(snakeOut, convOut);
  }
  /// Uniform random bits [batchSize, nbits] (int32) from the global generator.
  tensor::Array randomMessage(int batchSize) const;

  int nbits;
  tensor::nn::Child<DACVAEWatermarkEncoderBlock> encoderBlock;
  tensor::nn::Child<DACVAEMsgProcessor> msgProcessor;
  tensor::nn::Child<DACVAEWatermarkDecoderBlock> decoderBlock;
};

}  // namespace corvane
