#include "CorvaneTTS/Spark/SparkFeatureCoders.h"

#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

std::shared_ptr<vocos::VocosBackbone> makeBackbone(int in, int dim, int inner, int layers,
                                                   std::optional<int> adanorm = std::nullopt) {
  return nn::make<vocos::VocosBackbone>(in, dim, inner, layers, std::nullopt, adanorm, true, 7, 7);
}

Array l2Rows(const Array& x) {
  return x / tensor::maximum(tensor::linalg::norm(x, {1}, true), Array(1e-12f));
}

}  // namespace

Array SparkSamplingBlock::operator()(const Array& x) {
  return x * Array(3.0f);
}

SparkSamplingStage::SparkSamplingStage(int dim, int intermediateDim)
    : sampling(nn::make<SparkSamplingBlock>()),
      backbone(makeBackbone(dim, dim, intermediateDim, 2)) {
  register_module("0", sampling);
  register_module("1", backbone);
}

Array SparkSamplingStage::operator()(const Array& x) {
  return (*backbone)((*sampling)(x));
}

SparkFeatEncoder::SparkFeatEncoder(int inputChannels, int vocosDim, int vocosIntermediateDim,
                                   int vocosNumLayers, int outChannels,
                                   const std::vector<int>& sampleRatios)
    : encoder(makeBackbone(inputChannels, vocosDim, vocosIntermediateDim, vocosNumLayers)),
      project(vocosDim, outChannels) {
  for (std::size_t i = 0; i < sampleRatios.size(); ++i)
    downsample.push_back(nn::make<SparkSamplingStage>(vocosDim, vocosIntermediateDim));
  register_module("encoder", encoder);
  register_module("downsample", downsample);
  register_module("project", project);
}

Array SparkFeatEncoder::operator()(const Array& x) {
  Array h = (*encoder)(tensor::swapaxes(x, 1, 2));
  for (const auto& stage : downsample) h = (*stage)(h);
  return tensor::swapaxes((*project)(h), 1, 2);
}

SparkFeatDecoder::SparkFeatDecoder(int inputChannels, int vocosDim, int vocosIntermediateDim,
                                   int vocosNumLayers, int outChannels,
                                   std::optional<int> conditionDim,
                                   const std::vector<int>& sampleRatios, bool useTanhAtFinal)
    : linearPre(inputChannels, vocosDim),
      vocosBackbone(
          makeBackbone(vocosDim, vocosDim, vocosIntermediateDim, vocosNumLayers, conditionDim)),
      linear(vocosDim, outChannels),
      useTanhAtFinal(useTanhAtFinal) {
  for (std::size_t i = 0; i < sampleRatios.size(); ++i)
    downsample.push_back(nn::make<SparkSamplingStage>(vocosDim, vocosIntermediateDim));
  register_module("linear_pre", linearPre);
  register_module("downsample", downsample);
  register_module("vocos_backbone", vocosBackbone);
  register_module("linear", linear);
}

Array SparkFeatDecoder::operator()(const Array& x, const std::optional<Array>& condition) {
  Array h = (*linearPre)(tensor::swapaxes(x, 1, 2));
  for (const auto& stage : downsample) h = (*stage)(h);
  h = (*vocosBackbone)(h, condition);
  h = tensor::swapaxes((*linear)(h), 1, 2);
  return useTanhAtFinal ? tensor::tanh(h) : h;
}

SparkFactorizedVectorQuantize::SparkFactorizedVectorQuantize(int inputDim, int codebookSize,
                                                             int codebookDim)
    : inputDim(inputDim),
      codebookSize(codebookSize),
      codebookDim(codebookDim),
      inProject(nn::make<WeightNormedConv>(inputDim, codebookDim, 1)),
      outProject(nn::make<WeightNormedConv>(codebookDim, inputDim, 1)),
      codebook(codebookSize, codebookDim) {
  register_module("in_project", inProject);
  register_module("out_project", outProject);
  register_module("codebook", codebook);
}

Array SparkFactorizedVectorQuantize::tokenize(const Array& z) {
  return nearestCodeIndices((*inProject)(tensor::swapaxes(z, 1, 2)));
}

Array SparkFactorizedVectorQuantize::nearestCodeIndices(const Array& e) {
  const int B = e.shape(0), T = e.shape(1), D = e.shape(2);
  const Array rows = l2Rows(tensor::reshape(e, {B * T, D}));
  const Array codes = l2Rows(codebook->weight);
  const Array distances = tensor::sum(rows * rows, 1, true) -
                          Array(2.0f) * tensor::matmul(rows, tensor::transpose(codes)) +
                          tensor::transpose(tensor::sum(codes * codes, 1, true));
  return tensor::reshape(tensor::argmax(-distances, 1), {B, T}).astype(tensor::Dtype::Int32);
}

Array SparkFactorizedVectorQuantize::detokenize(const Array& ids) {
  return (*outProject)(tensor::take(codebook->weight, ids, 0));
}

}  // namespace corvane
