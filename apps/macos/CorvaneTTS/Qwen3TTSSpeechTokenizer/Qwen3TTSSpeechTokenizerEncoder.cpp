#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizerEncoder.h"

#include <algorithm>
#include <string>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

const Qwen3TTSTokenizerEncoderConfig& validated(const Qwen3TTSTokenizerEncoderConfig& c) {
  c.validate();
  return c;
}

}  // namespace

SeanetConfig Qwen3TTSSpeechTokenizerEncoder::seanetConfig(const Qwen3TTSTokenizerEncoderConfig& c) {
  SeanetConfig s;
  s.dimension = c.hiddenSize;
  s.channels = c.audioChannels;
  s.causal = c.useCausalConv;
  s.nfilters = c.numFilters;
  s.nresidualLayers = c.numResidualLayers;
  s.ratios = c.upsamplingRatios;
  s.ksize = c.kernelSize;
  s.residualKsize = c.residualKernelSize;
  s.lastKsize = c.lastKernelSize;
  s.dilationBase = c.dilationGrowthRate;
  s.padMode = tensor::PadMode::Constant;
  s.trueSkip = !c.useConvShortcut;
  s.compress = c.compress;
  return s;
}

TransformerConfig Qwen3TTSSpeechTokenizerEncoder::transformerConfig(
    const Qwen3TTSTokenizerEncoderConfig& c) {
  TransformerConfig t;
  t.dModel = c.hiddenSize;
  t.numHeads = c.numAttentionHeads;
  t.numLayers = c.numHiddenLayers;
  t.causal = c.useCausalConv;
  t.normFirst = true;
  t.biasFF = false;
  t.biasAttn = false;
  t.layerScale = c.layerScaleInitialScale;
  t.positionalEmbedding = "rope";
  t.useConvBlock = false;
  t.crossAttention = false;
  t.convKernelSize = 3;
  t.useConvBias = true;
  t.gating = false;
  t.norm = "layer_norm";
  t.context = c.slidingWindow;
  t.maxPeriod = static_cast<int>(c.ropeTheta);
  t.maxSeqLen = c.maxPositionEmbeddings;
  t.kvRepeat = c.numAttentionHeads / c.numKeyValueHeads;
  t.dimFeedforward = c.intermediateSize;
  t.convLayout = true;
  t.gelu = "erf";
  return t;
}

Qwen3TTSSpeechTokenizerEncoder::Qwen3TTSSpeechTokenizerEncoder(
    const Qwen3TTSTokenizerEncoderConfig& config_, int validNumQuantizers_)
    : config(validated(config_)),
      validNumQuantizers(validNumQuantizers_),
      encoder(seanetConfig(config_)),
      encoderTransformer(transformerConfig(config_), config_.hiddenSize,
                         std::vector<int>{config_.hiddenSize}),
      downsample(config_.downsampleStride(), config_.hiddenSize, config_.useCausalConv),
      quantizer(config_.codebookDim, config_.hiddenSize, config_.hiddenSize, config_.numQuantizers,
                config_.codebookSize) {
  if (validNumQuantizers < 1)
    throw std::invalid_argument("\"encoder_valid_num_quantizers\" is " +
                                std::to_string(validNumQuantizers) + "; it must be at least 1");
  register_module("encoder", encoder);
  register_module("encoder_transformer", encoderTransformer);
  register_module("downsample", downsample);
  register_module("quantizer", quantizer);
  encoderCache = encoderTransformer->makeCache();
}

Array Qwen3TTSSpeechTokenizerEncoder::encode(const Array& audio) {
  if (audio.ndim() != 3 || audio.shape(1) != config.audioChannels ||
      !tensor::is_floating(audio.dtype()) || audio.shape(0) < 1)
    throw AudioGenerationError::invalidInput(
        "Speech tokenizer audio must be floating [batch, " + std::to_string(config.audioChannels) +
        ", samples], not " + tensor::shape_to_string(audio.shape()));
  if (audio.shape(2) < 1)
    throw AudioGenerationError::invalidInput("Speech tokenizer audio holds no samples");
  if (!tensor::all(tensor::isfinite(audio)).item<bool>())
    throw AudioGenerationError::invalidInput(
        "Speech tokenizer audio holds a value that is not finite");
  // The SEANet buffers and the caches are the encoder's own state: one encode at a time.
  std::lock_guard lock(mutex_);
  encoder->resetState();
  downsample->resetState();
  emptyCaches(encoderCache);
  Array h = (*encoder)(audio);
  h = (*encoderTransformer)(h, encoderCache).at(0);
  h = (*downsample)(h);
  const Array codes = quantizer->encode(h);
  const int keep = std::min(config.numQuantizers, validNumQuantizers);
  return tensor::slice(codes, {0, 0, 0}, {codes.shape(0), keep, codes.shape(2)});
}

}  // namespace corvane
