#include "CorvaneCodecs/DACVAEWatermark/DACVAEWatermark.h"

#include <stdexcept>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
std::shared_ptr<DACVAEWNConv1d> causalConv(int in, int out) {
  return nn::make<DACVAEWNConv1d>(in, out, 7, 1, 1, true, true, "auto", "none");
}
}  // namespace

DACVAEMsgProcessor::DACVAEMsgProcessor(int nbits_, int hiddenSize_)
    : nbits(nbits_), hiddenSize(hiddenSize_), msgProcessor(2 * nbits_, hiddenSize_) {
  register_module("msg_processor", msgProcessor);
}

void DACVAEMsgProcessor::checkMessage(const Array& msg, int batch) const {
  if (msg.ndim() != 2 || msg.shape()[0] != batch || msg.shape()[1] != nbits) {
    throw std::invalid_argument("A watermark message must be [" + std::to_string(batch) + ", " +
                                std::to_string(nbits) + "], got " + dac::shapeText(msg.shape()));
  }
  const Array bits = tensor::astype(msg, tensor::Dtype::Float64);
  const bool binary = tensor::all((bits == Array(0.0)) | (bits == Array(1.0))).item<bool>();
  if (!binary) throw std::invalid_argument("Watermark message entries must be 0 or 1");
}

Array DACVAEMsgProcessor::operator()(const Array& h, const Array& msg) {
  dac::requireRank(h, 3, "The message processor's features [batch, hidden, time]");
  checkMessage(msg, h.shape()[0]);
  const Array offsets = tensor::reshape(tensor::arange(0, 2 * nbits, 2), {1, nbits});
  const Array idx = offsets + tensor::astype(msg, tensor::Dtype::Int32);
  const Array e = tensor::sum((*msgProcessor)(idx), 1);  // [B, hidden]
  return h + tensor::expand_dims(e, 2);
}

DACVAEWatermarkEncoderBlock::DACVAEWatermarkEncoderBlock(int outDim, int wmChannels, int hidden, int lstmLayers)
    : pre3(causalConv(1, wmChannels)),
      post0(hidden, hidden, lstmLayers, true),
      post1(1.0f),
      post2(causalConv(hidden, outDim)) {
  register_module("pre_3", pre3);
  register_module("post_0", post0);
  register_module("post_1", post1);
  register_module("post_2", post2);
}

void DACVAEWatermarkEncoderBlock::setSharedLayers(const std::shared_ptr<DACVAESnake1d>& snakeOut,
                                                  const std::shared_ptr<DACVAEWNConv1d>& convOut) {
  sharedSnakeOut = snakeOut;
  sharedConvOut = convOut;
}

Array DACVAEWatermarkEncoderBlock::forwardNoWMConv(const Array& x) {
  auto snakeOut = sharedSnakeOut.lock();
  auto convOut = sharedConvOut.lock();
  if (!snakeOut || !convOut) throw std::logic_error("Shared layers not set. Call setSharedLayers first.");
  return tensor::tanh((*convOut)(snake(x, snakeOut->alpha)));
}

Array DACVAEWatermarkEncoderBlock::operator()(const Array& x) { return pre3(forwardNoWMConv(x)); }

Array DACVAEWatermarkEncoderBlock::postProcess(const Array& x) { return post2(post1(post0(x))); }

DACVAEWatermarkDecoderBlock::DACVAEWatermarkDecoderBlock(int inDim, int outDim, int channels, int hidden,
                                                         int lstmLayers)
    : pre0(causalConv(inDim, hidden)),
      pre1(hidden, hidden, lstmLayers, true),
      post0(1.0f),
      post1(causalConv(channels, outDim)) {
  register_module("pre_0", pre0);
  register_module("pre_1", pre1);
  register_module("post_0", post0);
  register_module("post_1", post1);
}

Array DACVAEWatermarkDecoderBlock::operator()(const Array& x) { return pre1(pre0(x)); }

Array DACVAEWatermarkDecoderBlock::postProcess(const Array& x) { return post1(post0(x)); }

DACVAEWatermarker::DACVAEWatermarker(int dOut, int dLatent, int channels, int hidden, int nbits_, int lstmLayers)
    : nbits(nbits_),
      encoderBlock(dLatent, channels, hidden, lstmLayers),
      msgProcessor(nbits_, dLatent),
      decoderBlock(dLatent, dOut, channels, hidden, lstmLayers) {
  register_module("encoder_block", encoderBlock);
  register_module("msg_processor", msgProcessor);
  register_module("decoder_block", decoderBlock);
}

Array DACVAEWatermarker::randomMessage(int batchSize) const {
  return tensor::random::randint(Array(0), Array(2), {batchSize, nbits}, tensor::Dtype::Int32);
}

}  // namespace corvane
