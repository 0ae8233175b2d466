#pragma once

// Granite Speech's Q-Former projector: the encoder frames cut into windows, a learned set of
// queries attending to each window (self-attention, cross-attention, feed-forward, each closed
// by a residual post-norm), every query projected to the language model's width.

#include <optional>

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class GraniteSpeechQFormerMultiHeadAttention : public tensor::nn::Module {
 public:
  /// Keys and values read encoderWidth features (the hidden width for self-attention).
  GraniteSpeechQFormerMultiHeadAttention(const GraniteSpeechProjectorConfig& config,
                                         int encoderWidth);
  /// hidden [B, Tq, H], optional encoder states [B, Tk, E] (absent: self-attention) ->
  /// [B, Tq, H], unmasked.
  tensor::Array operator()(const tensor::Array& hidden,
                           const std::optional<tensor::Array>& encoderHiddenStates = std::nullopt);

  int numHeads, headDim;
  tensor::nn::Child<tensor::nn::Linear> query, key, value;
};

/// LayerNorm(dense(x) + residual).
class GraniteSpeechQFormerSelfOutput : public tensor::nn::Module {
 public:
  GraniteSpeechQFormerSelfOutput(const GraniteSpeechProjectorConfig& config, int inputWidth);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& residual);

  tensor::nn::Child<tensor::nn::Linear> dense;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
};

/// The feed-forward's closing block has the same form.
using GraniteSpeechQFormerOutput = GraniteSpeechQFormerSelfOutput;

class GraniteSpeechQFormerAttention : public tensor::nn::Module {
 public:
  GraniteSpeechQFormerAttention(const GraniteSpeechProjectorConfig& config, int encoderWidth);
  /// output(attention(x, states), residual x).
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& encoderHiddenStates = std::nullopt);

  tensor::nn::Child<GraniteSpeechQFormerMultiHeadAttention> attention;
  tensor::nn::Child<GraniteSpeechQFormerSelfOutput> output;
};

class GraniteSpeechQFormerIntermediate : public tensor::nn::Module {
 public:
  explicit GraniteSpeechQFormerIntermediate(const GraniteSpeechProjectorConfig& config);
  /// The exact (erf) GELU of dense(x).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> dense;
};

class GraniteSpeechQFormerLayer : public tensor::nn::Module {
 public:
  explicit GraniteSpeechQFormerLayer(const GraniteSpeechProjectorConfig& config);
  /// queries [B, Tq, H] over window states [B, Tk, E] -> [B, Tq, H].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& encoderHiddenStates);

  tensor::nn::Child<GraniteSpeechQFormerAttention> attention, crossattention;
  tensor::nn::Child<GraniteSpeechQFormerIntermediate> intermediateQuery;
  tensor::nn::Child<GraniteSpeechQFormerOutput> outputQuery;
};

class GraniteSpeechQFormerEncoder : public tensor::nn::Module {
 public:
  explicit GraniteSpeechQFormerEncoder(const GraniteSpeechProjectorConfig& config);
  tensor::nn::List<GraniteSpeechQFormerLayer> layer;
};

class GraniteSpeechQFormerModel : public tensor::nn::Module {
 public:
  explicit GraniteSpeechQFormerModel(const GraniteSpeechProjectorConfig& config);
  /// layernorm(queries), then every layer over the states; no final norm.
  tensor::Array operator()(const tensor::Array& queryEmbeds,
                           const tensor::Array& encoderHiddenStates);

  tensor::nn::Child<tensor::nn::LayerNorm> layernorm;
  tensor::nn::Child<GraniteSpeechQFormerEncoder> encoder;
};

class GraniteSpeechEncoderProjector : public tensor::nn::Module {
 public:
  /// Built from the whole configuration, expected to have passed its validate().
  explicit GraniteSpeechEncoderProjector(const GraniteSpeechModelConfig& config);
  /// Encoder output [B, T, E] -> [B, ceil(T / windowSize) · numQueries, text hiddenSize]; the
  /// last window is padded with zero frames, which are attended like real ones.
  tensor::Array operator()(const tensor::Array& x);

  int hiddenSize, downsampleRate, windowSize, numQueries;
  tensor::Array query;
  tensor::nn::Child<GraniteSpeechQFormerModel> qformer;
  tensor::nn::Child<tensor::nn::Linear> linear;
};

}  // namespace corvane
