#include "CorvaneCodecs/Mimi/ResidualVectorQuantizer.h"

#include <stdexcept>
#include <string>

#include "CorvaneCodecs/Mimi/MimiError.h"
#include "Tensor/Linalg.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;

EuclideanCodebook::EuclideanCodebook(int dim_, int codebookSize)
    : dim(dim_),
      initialized(tensor::zeros({1})),
      embedding_sum(tensor::zeros({codebookSize, dim_})),
      cluster_usage(tensor::zeros({codebookSize})) {
  register_parameter("initialized", initialized);
  register_parameter("embedding_sum", embedding_sum);
  register_parameter("cluster_usage", cluster_usage);
  register_parameter("_embedding", _embedding);
  register_parameter("_c2", _c2);
  updateInPlace();
}

void EuclideanCodebook::updateInPlace() {
  Array usage = tensor::maximum(cluster_usage, Array(epsilon));
  _embedding = embedding_sum / tensor::reshape(usage, {usage.shape(0), 1});
  _c2 = tensor::sum(tensor::square(_embedding), -1) / Array(2.0f);
}

void EuclideanCodebook::update(const tensor::nn::NestedArrays& parameters,
                               tensor::nn::Verify verify) {
  tensor::nn::Module::update(parameters, verify);
  updateInPlace();
}

Array EuclideanCodebook::encode(const Array& x) const {
  tensor::Shape lead(x.shape().begin(), x.shape().end() - 1);
  Array flat = tensor::reshape(x, {-1, dim});
  Array dots = tensor::matmul(flat, tensor::transpose(_embedding));
  Array distance = _c2 - dots;
  return tensor::reshape(tensor::astype(tensor::argmin(distance, -1), tensor::Dtype::Int32), lead);
}

Array EuclideanCodebook::decode(const Array& indices) const {
  tensor::Shape shape = indices.shape();
  shape.push_back(dim);
  return tensor::reshape(tensor::take(_embedding, tensor::flatten(indices), 0), shape);
}

void updateCodebooks(tensor::nn::Module& root) {
  for (auto& [path, module] : root.named_modules()) {
    if (auto* codebook = dynamic_cast<EuclideanCodebook*>(module)) codebook->updateInPlace();
  }
}

VectorQuantization::VectorQuantization(int dim, int codebookSize, std::optional<int> codebookDim)
    : codebook(tensor::nn::make<EuclideanCodebook>(codebookDim.value_or(dim), codebookSize)) {
  const int inner = codebookDim.value_or(dim);
  if (inner != dim) {
    project_in =
        tensor::nn::make<tensor::nn::Linear>(tensor::zeros({inner, dim}), tensor::zeros({inner}));
    project_out =
        tensor::nn::make<tensor::nn::Linear>(tensor::zeros({dim, inner}), tensor::zeros({dim}));
  }
  register_module("project_in", project_in);
  register_module("project_out", project_out);
  register_module("codebook", codebook);
}

Array VectorQuantization::encode(const Array& x) const {
  Array y = tensor::swapaxes(x, -1, -2);
  if (project_in) y = project_in(y);
  return codebook->encode(y);
}

Array VectorQuantization::decode(const Array& indices) const {
  Array y = codebook->decode(indices);
  if (project_out) y = project_out(y);
  return tensor::swapaxes(y, -1, -2);
}

ResidualVectorQuantization::ResidualVectorQuantization(int nq, int dim, int codebookSize,
                                                       std::optional<int> codebookDim) {
  if (nq < 0) {
    throw std::invalid_argument("[ResidualVectorQuantization] nq must not be negative, got " +
                                std::to_string(nq) + ".");
  }
  for (int i = 0; i < nq; ++i) {
    layers.push_back(tensor::nn::make<VectorQuantization>(dim, codebookSize, codebookDim));
  }
  register_module("layers", layers);
}

Array ResidualVectorQuantization::encode(const Array& x) const {
  Array residual = x;
  std::vector<Array> codes;
  for (const auto& stage : layers) {
    Array indices = stage->encode(residual);
    residual = residual - stage->decode(indices);
    codes.push_back(indices);
  }
  if (codes.empty()) return tensor::zeros({0, x.shape(0), x.shape(2)}, tensor::Dtype::Int32);
  return tensor::stack(codes, 0);
}

Array ResidualVectorQuantization::decode(const Array& codes) const {
  const int n = codes.shape(0);
  if (n < 1 || n > static_cast<int>(layers.size())) {
    throw MimiError(MimiError::Code::invalidCodes, "Codes hold " + std::to_string(n) +
                                                       " codebooks; the quantizer decodes 1 to " +
                                                       std::to_string(layers.size()));
  }
  Array result = layers[0].decode(tensor::take(codes, 0, 0));
  for (int i = 1; i < n; ++i) result = result + layers[i].decode(tensor::take(codes, i, 0));
  return result;
}

ResidualVectorQuantizer::ResidualVectorQuantizer(int dim, std::optional<int> inputDim,
                                                 std::optional<int> outputDim, int nq, int bins,
                                                 bool forceProjection)
    : vq(tensor::nn::make<ResidualVectorQuantization>(nq, dim, bins)) {
  const int in = inputDim.value_or(dim);
  const int out = outputDim.value_or(dim);
  if (in != dim || forceProjection) {
    input_proj = tensor::nn::make<MimiConv1d>(in, dim, 1, 1, 0, 1, 1, false);
  }
  if (out != dim || forceProjection) {
    output_proj = tensor::nn::make<MimiConv1d>(dim, out, 1, 1, 0, 1, 1, false);
  }
  register_module("input_proj", input_proj);
  register_module("output_proj", output_proj);
  register_module("vq", vq);
}

Array ResidualVectorQuantizer::encode(const Array& x) const {
  Array y = input_proj ? input_proj(x) : x;
  return tensor::swapaxes(vq->encode(y), 0, 1);
}

Array ResidualVectorQuantizer::decode(const Array& codes) const {
  Array q = vq->decode(tensor::swapaxes(codes, 0, 1));
  return output_proj ? output_proj(q) : q;
}

SplitResidualVectorQuantizer::SplitResidualVectorQuantizer(int dim, std::optional<int> inputDim,
                                                           std::optional<int> outputDim, int nq_,
                                                           int bins_)
    : nq(nq_), bins(bins_) {
  if (nq < 0) {
    throw std::invalid_argument("[SplitResidualVectorQuantizer] nq must not be negative, got " +
                                std::to_string(nq) + ".");
  }
  rvq_first = tensor::nn::make<ResidualVectorQuantizer>(dim, inputDim, outputDim, 1, bins, true);
  rvq_rest = tensor::nn::make<ResidualVectorQuantizer>(dim, inputDim, outputDim,
                                                       nq > 1 ? nq - 1 : 0, bins, true);
  register_module("rvq_first", rvq_first);
  register_module("rvq_rest", rvq_rest);
}

Array SplitResidualVectorQuantizer::encode(const Array& x) const {
  Array first = rvq_first->encode(x);
  if (nq < 2) return first;
  return tensor::concatenate({first, rvq_rest->encode(x)}, 1);
}

Array SplitResidualVectorQuantizer::decode(const Array& codes) const {
  // Codes come from other families' language models: check them before any lookup.
  if (codes.ndim() != 3) {
    throw MimiError(MimiError::Code::invalidCodes,
                    "Codes must be [B, K, T], got " + std::to_string(codes.ndim()) + " axes");
  }
  const int k = codes.shape(1);
  const int most = std::max(nq, 1);
  if (k < (nq >= 2 ? 2 : 1) || k > most) {
    throw MimiError(MimiError::Code::invalidCodes,
                    "Codes hold " + std::to_string(k) + " codebooks; the quantizer decodes " +
                        (nq >= 2 ? "2" : "1") + " to " + std::to_string(most));
  }
  if (codes.size() > 0) {
    Array asInt = tensor::astype(codes, tensor::Dtype::Int64);
    Array bad = tensor::logical_or(asInt < Array(int64_t{0}), asInt >= Array(int64_t{bins}));
    if (tensor::any(bad).item<bool>()) {
      const int64_t first =
          tensor::argmax(tensor::astype(tensor::flatten(bad), tensor::Dtype::Int32))
              .item<uint32_t>();
      const int64_t value = tensor::flatten(asInt)[first].item<int64_t>();
      throw MimiError(MimiError::Code::invalidCodes, "Code index " + std::to_string(value) +
                                                         " lies outside [0, " +
                                                         std::to_string(bins) + ")");
    }
  }
  Array q = rvq_first->decode(tensor::slice(codes, {0, 0, 0}, {codes.shape(0), 1, codes.shape(2)}));
  if (nq < 2) return q;
  return q + rvq_rest->decode(tensor::slice(codes, {0, 1, 0}, {codes.shape(0), k, codes.shape(2)}));
}

}  // namespace corvane
