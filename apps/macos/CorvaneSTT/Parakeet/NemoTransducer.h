#pragma once

// The prediction and joint networks of NeMo transducers.

#include <optional>
#include <string>
#include <tuple>

#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"
#include "Tensor/Array.h"
#include "Tensor/NN/LSTM.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// The recurrent state between steps: hidden and cell, each [layers, B, H], either absent.
struct NemoLSTMState {
  std::optional<tensor::Array> hidden;
  std::optional<tensor::Array> cell;
};

/// A step's output [B, T, H] and the new state.
struct NemoLSTMStep {
  tensor::Array output;
  NemoLSTMState state;
};

class NemoStackedLSTM : public tensor::nn::Module {
 public:
  NemoStackedLSTM(int inputSize, int hiddenSize, int numLayers);
  /// A state whose first dimension is not numLayers is ignored.
  NemoLSTMStep operator()(const tensor::Array& x, const NemoLSTMState& state = {});

  int numLayers;
  bool batchFirst = true;
  tensor::nn::List<tensor::nn::LSTM> layers;
};

class NemoRNNTPrediction : public tensor::nn::Module {
 public:
  explicit NemoRNNTPrediction(const NemoPredictConfig& config);
  tensor::nn::Child<tensor::nn::Embedding> embed;
  tensor::nn::Child<NemoStackedLSTM> decRnn;
};

class NemoPredictNetwork : public tensor::nn::Module {
 public:
  explicit NemoPredictNetwork(const NemoPredictConfig& config);
  /// Token ids [B, U] (absent: a zero input [B, 1, predHidden], B from the state).
  NemoLSTMStep operator()(const std::optional<tensor::Array>& ids, const NemoLSTMState& state = {});
  /// Ids [B, 1] where the blank id embeds as zeros, as the batched decoder needs.
  NemoLSTMStep operator()(const tensor::Array& ids, const NemoLSTMState& state, int blankID);

  int predHidden;
  tensor::nn::Child<NemoRNNTPrediction> prediction;
};

class NemoJointNetwork : public tensor::nn::Module {
 public:
  explicit NemoJointNetwork(const NemoJointConfig& config);
  /// Encoder frames [B, T, encoderHidden] and prediction output [B, U, predHidden] give logits
  /// [B, T, U, numClasses].
  tensor::Array operator()(const tensor::Array& encoderFrames, const tensor::Array& predictionOutput);
  /// Projected encoder frames [B, T, jointHidden] and projected predictions [B, U, jointHidden]
  /// joined, activated and projected: logits [B, T, U, numClasses].
  tensor::Array jointLogits(const tensor::Array& encProjected, const tensor::Array& predProjected);

  int numClasses;
  tensor::nn::Child<tensor::nn::Linear> pred;
  tensor::nn::Child<tensor::nn::Linear> enc;
  tensor::nn::Child<tensor::nn::Linear> outputProj;
  std::string activationName;
};

}  // namespace corvane
