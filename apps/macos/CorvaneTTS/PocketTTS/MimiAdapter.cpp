#include "CorvaneTTS/PocketTTS/MimiAdapter.h"

#include <cmath>
#include <stdexcept>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

DummyQuantizer::Projection::Projection(int dimension, int outputDimension)
    : weight(tensor::zeros({outputDimension, 1, dimension})) {
  register_parameter("weight", weight);
}

Array DummyQuantizer::Projection::operator()(const Array& x) {
  const Array w = tensor::reshape(weight, {weight.shape(0), weight.shape(2)});
  return tensor::matmul(x, tensor::transpose(w.astype(x.dtype())));
}

DummyQuantizer::DummyQuantizer(int dimension, int outputDimension)
    : output_proj(nn::make<Projection>(dimension, outputDimension)) {
  register_module("output_proj", output_proj);
}

MimiAdapter::MimiAdapter(std::shared_ptr<SeanetEncoder> encoderIn,
                         std::shared_ptr<SeanetDecoder> decoderIn,
                         std::shared_ptr<DummyQuantizer> quantizerIn, double frameRate,
                         double encoderFrameRate, int sampleRate, int channels,
                         std::shared_ptr<ProjectedTransformer> encoderTransformer,
                         std::shared_ptr<ProjectedTransformer> decoderTransformer, int dimension)
    : decoder(std::move(decoderIn)),
      decoder_transformer(std::move(decoderTransformer)),
      quantizer(std::move(quantizerIn)),
      frameRate(frameRate),
      sampleRate(sampleRate),
      channels(channels),
      encoderFrameRate(encoderFrameRate),
      dimension(dimension) {
  if (encoderIn) encoder = encoderIn;
  if (encoderTransformer) encoder_transformer = encoderTransformer;
  if (frameRate != encoderFrameRate) {
    const double ratio = encoderFrameRate / frameRate;
    if (!std::isfinite(ratio) || ratio < 1 || ratio > 1024 || std::floor(ratio) != ratio)
      throw std::invalid_argument("The encoder frame rate must be a whole multiple of frame_rate");
    const int stride = static_cast<int>(ratio);
    if (encoder) downsample = nn::make<ConvDownsample1d>(stride, dimension, true);
    upsample = nn::make<ConvTrUpsample1d>(stride, dimension, true);
  }
  if (encoder_transformer) encoderCache = encoder_transformer->makeCache();
  decoderCache = decoder_transformer->makeCache();
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  register_module("encoder_transformer", encoder_transformer);
  register_module("decoder_transformer", decoder_transformer);
  register_module("quantizer", quantizer);
  register_module("downsample", downsample);
  register_module("upsample", upsample);
}

std::shared_ptr<MimiAdapter> MimiAdapter::fromConfig(const PocketTTSMimiConfig& c,
                                                     std::optional<bool> encoderEnabled) {
  const bool withEncoder = encoderEnabled.value_or(c.encoderEnabled);
  SeanetConfig s;
  s.dimension = static_cast<int>(c.seanet.dimension);
  s.channels = static_cast<int>(c.seanet.channels);
  s.causal = true;
  s.nfilters = static_cast<int>(c.seanet.nFilters);
  s.nresidualLayers = static_cast<int>(c.seanet.nResidualLayers);
  s.ratios = c.seanet.ratios;
  s.ksize = static_cast<int>(c.seanet.kernelSize);
  s.residualKsize = static_cast<int>(c.seanet.residualKernelSize);
  s.lastKsize = static_cast<int>(c.seanet.lastKernelSize);
  s.dilationBase = static_cast<int>(c.seanet.dilationBase);
  s.padMode = c.seanet.padMode == "constant" ? tensor::PadMode::Constant : tensor::PadMode::Edge;
  s.trueSkip = true;
  s.compress = static_cast<int>(c.seanet.compress);

  TransformerConfig t;
  t.dModel = static_cast<int>(c.transformer.dModel);
  t.numHeads = static_cast<int>(c.transformer.numHeads);
  t.numLayers = static_cast<int>(c.transformer.numLayers);
  t.causal = true;
  t.normFirst = true;
  t.biasFF = false;
  t.biasAttn = false;
  t.layerScale = static_cast<float>(c.transformer.layerScale);
  t.positionalEmbedding = "rope";
  t.useConvBlock = false;
  t.crossAttention = false;
  t.convKernelSize = 3;
  t.useConvBias = false;
  t.gating = false;
  t.norm = "layer_norm";
  t.context = static_cast<int>(c.transformer.context);
  t.maxPeriod = static_cast<int>(c.transformer.maxPeriod);
  t.maxSeqLen = 8192;
  t.kvRepeat = 1;
  t.dimFeedforward = static_cast<int>(c.transformer.dimFeedforward);
  t.convLayout = true;
  t.gelu = c.gelu;

  const int inputDim = static_cast<int>(c.transformer.inputDimension);
  const auto& outputs = c.transformer.outputDimensions;
  auto encoder = withEncoder ? nn::make<SeanetEncoder>(s) : nullptr;
  auto decoder = nn::make<SeanetDecoder>(s);
  auto encoderTransformer =
      withEncoder ? nn::make<ProjectedTransformer>(t, inputDim, outputs) : nullptr;
  auto decoderTransformer = nn::make<ProjectedTransformer>(t, inputDim, outputs);
  auto quantizer = nn::make<DummyQuantizer>(static_cast<int>(c.quantizer.dimension),
                                            static_cast<int>(c.quantizer.outputDimension));
  double hop = 1;
  for (int r : c.seanet.ratios) hop *= r;
  const double encoderFrameRate = static_cast<double>(c.sampleRate) / hop;
  return std::make_shared<MimiAdapter>(encoder, decoder, quantizer, c.frameRate, encoderFrameRate,
                                       static_cast<int>(c.sampleRate), static_cast<int>(c.channels),
                                       encoderTransformer, decoderTransformer, t.dModel);
}

void MimiAdapter::resetState() {
  if (encoder) encoder->resetState();
  decoder->resetState();
  if (downsample) downsample->resetState();
  if (upsample) upsample->resetState();
  emptyCaches(encoderCache);
  emptyCaches(decoderCache);
}

Array MimiAdapter::encodeToLatent(const Array& audio) {
  if (!hasEncoder()) throw std::logic_error("This adapter has no encoder");
  encoder->resetState();
  emptyCaches(encoderCache);
  if (downsample) downsample->resetState();
  const double L = audio.shape(2), F = frameSize();
  const auto n = static_cast<std::int64_t>(std::ceil(std::max(0.0, L - F) / F + 1));
  Array x = audio;
  if (n * frameSize() > audio.shape(2))
    x = tensor::pad(x, {{0, 0}, {0, 0}, {0, static_cast<int>(n * frameSize() - audio.shape(2))}});
  Array y = (*encoder)(x);
  y = (*encoder_transformer)(y, encoderCache).front();
  if (downsample) y = downsample(y);
  return y;
}

Array MimiAdapter::decodeFromLatent(const Array& latents) {
  decoder->resetState();
  emptyCaches(decoderCache);
  if (upsample) upsample->resetState();
  Array x = upsample ? upsample(latents) : latents;
  x = (*decoder_transformer)(x, decoderCache).front();
  return (*decoder)(x);
}

Array MimiAdapter::decodeStep(const Array& latent) {
  Array x = upsample ? upsample->step(latent) : latent;
  x = (*decoder_transformer)(x, decoderCache).front();
  return decoder->step(x);
}

}  // namespace corvane
