#include "CorvaneVAD/FSMN/FSMNVADEncoder.h"

#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::nn::Linear;

/// h + a causal depthwise convolution of h: frame t sees itself and lorder - 1 earlier frames
/// lstride apart, zeros before the start.
class FSMNMemoryBlock : public tensor::nn::Module {
 public:
  FSMNMemoryBlock(int channels, int lorder, int lstride)
      : padLeft(static_cast<std::int64_t>(lorder - 1) * lstride),
        convLeft(channels, channels, lorder, 1, 0, lstride, channels, tensor::nn::Conv1d::Bias::No) {
    register_module("conv_left", convLeft);
  }

  Array operator()(const Array& h) {
    const Array history = tensor::zeros({h.shape(0), static_cast<int>(padLeft), h.shape(2)}, h.dtype());
    return h + convLeft(tensor::concatenate({history, h}, 1));
  }

  std::int64_t padLeft;
  tensor::nn::Child<tensor::nn::Conv1d> convLeft;
};

class FSMNLayer : public tensor::nn::Module {
 public:
  explicit FSMNLayer(const FSMNVADEncoderConfig& c)
      : linear(static_cast<int>(c.linearDim), static_cast<int>(c.projDim), Linear::Bias::No),
        fsmnBlock(static_cast<int>(c.projDim), static_cast<int>(c.lorder), static_cast<int>(c.lstride)),
        affine(static_cast<int>(c.projDim), static_cast<int>(c.linearDim)) {
    register_module("linear", linear);
    register_module("fsmn_block", fsmnBlock);
    register_module("affine", affine);
  }

  Array operator()(const Array& x) { return tensor::nn::relu(affine(fsmnBlock(linear(x)))); }

  tensor::nn::Child<Linear> linear;
  tensor::nn::Child<FSMNMemoryBlock> fsmnBlock;
  tensor::nn::Child<Linear> affine;
};

FSMNVADEncoder::FSMNVADEncoder(const FSMNVADEncoderConfig& config)
    : config_(config),
      inLinear1(static_cast<int>(config.inputDim), static_cast<int>(config.inputAffineDim)),
      inLinear2(static_cast<int>(config.inputAffineDim), static_cast<int>(config.linearDim)),
      outLinear1(static_cast<int>(config.linearDim), static_cast<int>(config.outputAffineDim)),
      outLinear2(static_cast<int>(config.outputAffineDim), static_cast<int>(config.outputDim)) {
  for (std::int64_t i = 0; i < config.fsmnLayers; ++i) fsmn.emplace_back(config);
  register_module("in_linear1", inLinear1);
  register_module("in_linear2", inLinear2);
  register_module("fsmn", fsmn);
  register_module("out_linear1", outLinear1);
  register_module("out_linear2", outLinear2);
}

FSMNVADEncoder::~FSMNVADEncoder() = default;

Array FSMNVADEncoder::operator()(const Array& input) {
  Array x = tensor::nn::relu(inLinear2(inLinear1(input)));
  for (auto& layer : fsmn) x = (*layer)(x);
  return tensor::softmax(outLinear2(outLinear1(x)), -1);
}

}  // namespace corvane
