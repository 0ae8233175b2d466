#include "CorvaneSTT/Parakeet/NemoTransducer.h"

#include "CorvaneSTT/Registry/STTModelType.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

NemoStackedLSTM::NemoStackedLSTM(int inputSize, int hiddenSize, int numLayers_)
    : numLayers(numLayers_) {
  for (int i = 0; i < numLayers; ++i) layers.emplace_back(i == 0 ? inputSize : hiddenSize, hiddenSize);
  register_module("lstm", layers);
}

NemoLSTMStep NemoStackedLSTM::operator()(const Array& input, const NemoLSTMState& state) {
  const auto perLayer = [&](const std::optional<Array>& s) {
    std::vector<std::optional<Array>> parts(static_cast<size_t>(numLayers));
    if (s && s->ndim() >= 1 && s->shape(0) == numLayers)
      for (int i = 0; i < numLayers; ++i) parts[static_cast<size_t>(i)] = tensor::take(*s, i, 0);
    return parts;
  };
  const auto hidden = perLayer(state.hidden);
  const auto cell = perLayer(state.cell);
  Array x = input;
  std::vector<Array> hs, cs;
  for (int i = 0; i < numLayers; ++i) {
    auto [h, c] = layers[static_cast<size_t>(i)](x, hidden[static_cast<size_t>(i)],
                                                 cell[static_cast<size_t>(i)]);
    const int last = h.shape(-2) - 1;
    hs.push_back(tensor::take(h, last, -2));
    cs.push_back(tensor::take(c, last, -2));
    x = h;
  }
  NemoLSTMStep step{x, {}};
  if (numLayers > 0) {
    step.state.hidden = tensor::stack(hs, 0);
    step.state.cell = tensor::stack(cs, 0);
  }
  return step;
}

NemoRNNTPrediction::NemoRNNTPrediction(const NemoPredictConfig& config)
    : embed(static_cast<int>(config.blankAsPad ? config.vocabSize + 1 : config.vocabSize),
            static_cast<int>(config.prednet.predHidden)),
      decRnn(static_cast<int>(config.prednet.predHidden),
             static_cast<int>(config.prednet.rnnHiddenSize.value_or(config.prednet.predHidden)),
             static_cast<int>(config.prednet.predRnnLayers)) {
  register_module("embed", embed);
  register_module("dec_rnn", decRnn);
}

NemoPredictNetwork::NemoPredictNetwork(const NemoPredictConfig& config)
    : predHidden(static_cast<int>(config.prednet.predHidden)), prediction(config) {
  register_module("prediction", prediction);
}

NemoLSTMStep NemoPredictNetwork::operator()(const std::optional<Array>& ids,
                                            const NemoLSTMState& state) {
  Array x = ids ? (*prediction->embed)(*ids)
                : tensor::zeros({state.hidden ? state.hidden->shape(1) : 1, 1, predHidden});
  return (*prediction->decRnn)(x, state);
}

NemoLSTMStep NemoPredictNetwork::operator()(const Array& ids, const NemoLSTMState& state,
                                            int blankID) {
  const int B = ids.shape(0);
  const Array isBlank = tensor::reshape(ids, {B, 1, 1}) == Array(blankID, tensor::Dtype::Int32);
  const Array lookup = tensor::astype(
      tensor::where(tensor::reshape(isBlank, {B, 1}), Array(0, tensor::Dtype::Int32), ids),
      tensor::Dtype::Int32);
  Array e = tensor::reshape((*prediction->embed)(lookup), {B, 1, predHidden});
  e = tensor::where(isBlank, Array(0.0f, e.dtype()), e);
  return (*prediction->decRnn)(e, state);
}

NemoJointNetwork::NemoJointNetwork(const NemoJointConfig& config)
    : numClasses(static_cast<int>(config.numClasses + 1 + config.numExtraOutputs)),
      pred(static_cast<int>(config.jointnet.predHidden), static_cast<int>(config.jointnet.jointHidden)),
      enc(static_cast<int>(config.jointnet.encoderHidden), static_cast<int>(config.jointnet.jointHidden)),
      outputProj(static_cast<int>(config.jointnet.jointHidden), numClasses),
      activationName(unicodeLowercase(config.jointnet.activation)) {
  register_module("pred", pred);
  register_module("enc", enc);
  register_module("joint_net", outputProj);
}

Array NemoJointNetwork::operator()(const Array& encoderFrames, const Array& predictionOutput) {
  return jointLogits(enc(encoderFrames), pred(predictionOutput));
}

Array NemoJointNetwork::jointLogits(const Array& encProjected, const Array& predProjected) {
  Array s = tensor::expand_dims(encProjected, 2) + tensor::expand_dims(predProjected, 1);
  if (activationName == "relu")
    s = nn::relu(s);
  else if (activationName == "sigmoid")
    s = tensor::sigmoid(s);
  else
    s = tensor::tanh(s);
  return outputProj(s);
}

}  // namespace corvane
