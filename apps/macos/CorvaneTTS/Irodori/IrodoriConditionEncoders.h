#pragma once

// The three encoders whose states the Irodori transformer attends to: the text (and caption)
// encoder trained with the model, the reference-latent (speaker) encoder, and the projector of a
// pretrained backbone's states. Masked positions come out exactly zero.

#include <optional>
#include <string>

#include "CorvaneTTS/Echo/EchoLayers.h"

namespace corvane {

class IrodoriTextEncoder : public tensor::nn::Module {
 public:
  IrodoriTextEncoder(int vocabSize, int width, int numLayers, int numHeads, float mlpRatio,
                     float eps);
  /// ids [B, S]; mask [B, S] bool -> [B, S, width].
  tensor::Array operator()(const tensor::Array& ids, const std::optional<tensor::Array>& mask);

  int headDim;
  tensor::nn::Child<tensor::nn::Embedding> textEmbedding;
  tensor::nn::List<EchoEncoderTransformerBlock> blocks;
};

class IrodoriReferenceLatentEncoder : public tensor::nn::Module {
 public:
  IrodoriReferenceLatentEncoder(int inputWidth, int width, int numLayers, int numHeads,
                                float mlpRatio, float eps);
  /// Patched latents [B, R, inputWidth]; mask [B, R] -> [B, R, width].
  tensor::Array operator()(const tensor::Array& latents, const std::optional<tensor::Array>& mask);

  int headDim;
  tensor::nn::Child<tensor::nn::Linear> inProj;
  tensor::nn::List<EchoEncoderTransformerBlock> blocks;
};

class IrodoriPretrainedConditionProjector : public tensor::nn::Module {
 public:
  /// Throws generation for a type other than "linear" and "residual_mlp".
  IrodoriPretrainedConditionProjector(int inputWidth, int outputWidth,
                                      const std::string& projectorType, float hiddenRatio,
                                      float eps);
  tensor::Array operator()(const tensor::Array& states, const std::optional<tensor::Array>& mask);

  bool isResidualMLP;
  tensor::nn::Child<tensor::nn::Linear> projector;
  tensor::nn::Child<EchoRMSNorm> residualNorm;
  tensor::nn::Child<tensor::nn::Linear> residualUp, residualDown;
};

/// ratio × width in single precision, truncated: the hidden width of an encoder block.
int irodoriHiddenWidth(float ratio, int width);

}  // namespace corvane
