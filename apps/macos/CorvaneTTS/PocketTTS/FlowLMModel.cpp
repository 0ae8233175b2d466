#include "CorvaneTTS/PocketTTS/FlowLMModel.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

FlowLMModel::FlowLMModel(std::shared_ptr<LUTConditioner> conditionerIn,
                         std::shared_ptr<SimpleMLPAdaLN> flowNet,
                         std::shared_ptr<PocketStreamingTransformer> transformerIn, int dim, int ldim,
                         std::shared_ptr<SpeakerCountConditioner> numSpeakers,
                         std::shared_ptr<ContinuousConditioner> durationDelta)
    : conditioner(std::move(conditionerIn)),
      flow_net(std::move(flowNet)),
      emb_std(tensor::ones({ldim})),
      emb_mean(tensor::zeros({ldim})),
      bos_emb(tensor::random::normal({ldim})),
      input_linear(nn::make<nn::Linear>(tensor::zeros({dim, ldim}))),
      transformer(std::move(transformerIn)),
      out_norm(nn::make<PocketLayerNorm>(dim, 1e-5f, true)),
      out_eos(nn::make<nn::Linear>(tensor::zeros({1, dim}), tensor::zeros({1}))),
      ldim(ldim),
      dim(dim),
      randomState(std::make_shared<tensor::random::RandomState>()) {
  if (numSpeakers) num_speakers = numSpeakers;
  if (durationDelta) duration_delta = durationDelta;
  register_module("conditioner", conditioner);
  register_module("flow_net", flow_net);
  register_parameter("emb_std", emb_std);
  register_parameter("emb_mean", emb_mean);
  register_parameter("bos_emb", bos_emb);
  register_module("input_linear", input_linear);
  register_module("transformer", transformer);
  register_module("out_norm", out_norm);
  register_module("out_eos", out_eos);
  register_module("num_speakers", num_speakers);
  register_module("duration_delta", duration_delta);
}

std::shared_ptr<FlowLMModel> FlowLMModel::fromConfig(
    const PocketTTSFlowLMConfig& config, int latentDim, const std::filesystem::path& modelFolder,
    const std::optional<std::string>& tokenizerPath,
    std::shared_ptr<SpeakerCountConditioner> numSpeakers,
    std::shared_ptr<ContinuousConditioner> durationDelta) {
  const auto& t = config.transformer;
  const int dModel = static_cast<int>(t.dModel);
  auto flowNet = nn::make<SimpleMLPAdaLN>(latentDim, static_cast<int>(config.flow.dim), latentDim,
                                          dModel, static_cast<int>(config.flow.depth), 2,
                                          config.timeRmsNorm);
  auto conditioner = nn::make<LUTConditioner>(
      static_cast<int>(config.lookupTable.nBins), modelFolder,
      static_cast<int>(config.lookupTable.dim), dModel,
      tokenizerPath ? tokenizerPath : std::optional<std::string>(config.lookupTable.tokenizerPath));
  const double ff = t.hiddenScale * static_cast<double>(t.dModel);
  if (!std::isfinite(ff) || ff < 0 || ff > static_cast<double>(std::numeric_limits<int>::max()))
    throw std::invalid_argument("Invalid feed-forward width");
  auto transformer = nn::make<PocketStreamingTransformer>(
      dModel, static_cast<int>(t.numHeads), static_cast<int>(t.numLayers), static_cast<int>(ff),
      t.maxPeriod, std::nullopt, t.gelu);
  return std::make_shared<FlowLMModel>(conditioner, flowNet, transformer, dModel, latentDim,
                                       std::move(numSpeakers), std::move(durationDelta));
}

void FlowLMModel::cacheConditioning() {
  std::optional<Array> e;
  if (num_speakers) e = num_speakers(Array({std::int32_t(1)}, {1}));
  if (duration_delta) {
    const Array d = duration_delta(Array({0.0f}, {1}));
    e = e ? *e + d : d;
  }
  _conditioningEmbedding = e;
}

FlowLMModel::Step FlowLMModel::operator()(const Array& sequenceIn, const Array& textEmbeddings,
                                          const PocketCacheList& cache, int lsdDecodeSteps,
                                          float temperature, std::optional<float> noiseClamp,
                                          float eosThreshold) {
  if (lsdDecodeSteps < 1) throw std::invalid_argument("lsd_decode_steps must be at least 1");
  const Array sequence = tensor::where(sequenceIn != sequenceIn,
                                       tensor::reshape(bos_emb, {1, 1, ldim}), sequenceIn);
  Array u = input_linear(sequence);
  if (num_speakers || duration_delta) {
    if (!_conditioningEmbedding) cacheConditioning();
    u = u + *_conditioningEmbedding;
  }
  const int S = sequence.shape(1);
  Array h = transformer(tensor::concatenate({textEmbeddings.astype(u.dtype()), u}, 1), &cache);
  h = out_norm(h);
  const int B = h.shape(0), L = h.shape(1);
  if (S > 0) h = tensor::slice(h, {0, L - S, 0}, {B, L, dim});
  h = h.astype(Dtype::Float32);
  const int last = h.shape(1);
  const Array c = tensor::reshape(tensor::slice(h, {0, last - 1, 0}, {B, last, dim}), {B, dim});
  const Array eos = out_eos(c) > Array(eosThreshold);

  const tensor::Shape shape{B, ldim};
  Array noise = noiseSource ? noiseSource(shape)
                            : tensor::random::normal(shape, Dtype::Float32, 0.0f, 1.0f,
                                                     randomState->next());
  Array x = noise.astype(Dtype::Float32) * Array(std::sqrt(temperature));
  if (noiseClamp)
    x = tensor::minimum(tensor::maximum(x, Array(-*noiseClamp)), Array(*noiseClamp));
  const float n = static_cast<float>(lsdDecodeSteps);
  for (int i = 0; i < lsdDecodeSteps; ++i) {
    if (kestro::currentTaskIsCancelled()) break;
    const Array s = tensor::full({B, 1}, Array(static_cast<float>(i) / n));
    const Array t = tensor::full({B, 1}, Array(static_cast<float>(i + 1) / n));
    x = x + flow_net(c, s, t, x) / Array(n);
  }
  return {x, eos};
}

}  // namespace corvane
