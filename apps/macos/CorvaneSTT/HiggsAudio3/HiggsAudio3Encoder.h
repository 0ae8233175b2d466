#pragma once

// The audio path of Higgs Audio 3: a Whisper-style log-mel front end, a Whisper-style encoder
// whose output is averaged over pairs of positions, and a projector into the text width.

#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Config.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

namespace HiggsAudio3Frontend {
/// The samples of one chunk (any shape, read flat; fewer than 640 padded with zeros to 640) ->
/// float32 log-mel [1, melBands, floor(n / 160)].
tensor::Array features(const tensor::Array& samples, int melBands, int sampleRate);
}  // namespace HiggsAudio3Frontend

class HiggsAudio3Attention : public tensor::nn::Module {
 public:
  explicit HiggsAudio3Attention(const HiggsAudio3EncoderConfig& config);
  /// Full self-attention over the chunk: [B, T, D] -> [B, T, D].
  tensor::Array operator()(const tensor::Array& x);

  int heads;
  int headDim;
  tensor::nn::Child<tensor::nn::Linear> q, k, v, out;
};

class HiggsAudio3EncoderLayer : public tensor::nn::Module {
 public:
  explicit HiggsAudio3EncoderLayer(const HiggsAudio3EncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsAudio3Attention> attention;
  tensor::nn::Child<tensor::nn::LayerNorm> attentionNorm;
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
  tensor::nn::Child<tensor::nn::LayerNorm> finalNorm;
};

class HiggsAudio3Encoder : public tensor::nn::Module {
 public:
  explicit HiggsAudio3Encoder(const HiggsAudio3EncoderConfig& config);
  /// Mel features [B, mels, F] -> pooled states [B, floor(ceil(F / 2) / 2), D]. Throws
  /// STTError::invalidInput when ceil(F / 2) exceeds the position table.
  tensor::Array operator()(const tensor::Array& features);

  HiggsAudio3EncoderConfig config;
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
  tensor::nn::Child<tensor::nn::Embedding> positions;
  tensor::nn::List<HiggsAudio3EncoderLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
};

class HiggsAudio3Projector : public tensor::nn::Module {
 public:
  explicit HiggsAudio3Projector(const HiggsAudio3Config& config);
  /// [B, T2, D] -> [B, T3, hidden]: the stride-2 depthwise convolution when present, then
  /// linear1, ReLU, linear2.
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Conv1d> temporal;
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

}  // namespace corvane
