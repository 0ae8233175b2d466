#include "CorvaneCodecs/Vocos/Vocos.h"

#include <algorithm>
#include <cmath>

#include "CorvaneCodecs/Common/CodeRange.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/FFT.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane::vocos {

using tensor::Array;
namespace nn = tensor::nn;

ISTFTHead::ISTFTHead(int dim, int nFft_, int hopLength_, const std::string&)
    : nFft(nFft_), hopLength(hopLength_) {
  if (nFft_ < 2 || nFft_ % 2 != 0 || nFft_ > (1 << 20)) {
    throw std::invalid_argument("[ISTFTHead] nFft must be even and positive, got " + std::to_string(nFft_));
  }
  if (hopLength_ < 1 || hopLength_ > (1 << 20)) throw std::invalid_argument("[ISTFTHead] The hop must be positive");
  out = nn::make<nn::Linear>(dim, nFft_ + 2);
  register_module("out", out);
}

std::vector<float> ISTFTHead::window() const {
  if (nFft == 1) return {1.0f};
  const float p = 3.1415925f;
  std::vector<float> w(nFft);
  for (int i = 0; i < nFft; ++i) {
    const float step = p / static_cast<float>(nFft - 1);
    w[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * (2.0f * step));
  }
  return w;
}

Array ISTFTHead::operator()(const Array& x) {
  const Array y = tensor::swapaxes((*out)(x), 1, 2);
  const int B = y.shape(0), T = y.shape(2), F = (nFft + 2) / 2;
  const Array mag = tensor::minimum(tensor::exp(tensor::slice(y, {0, 0, 0}, {B, F, T})), Array(100.0f));
  const Array phase = tensor::slice(y, {0, F, 0}, {B, nFft + 2, T});
  return istft(mag * tensor::cos(phase), mag * tensor::sin(phase));
}

Array ISTFTHead::istft(const Array& real, const Array& imag) const {
  if (real.ndim() != 3 || imag.ndim() != 3 || real.shape() != imag.shape()) {
    throw std::invalid_argument("[ISTFTHead] Expected spectra [batch, bins, frames] of one shape");
  }
  const int B = real.shape(0), T = real.shape(2);
  if (B == 0) throw std::invalid_argument("[ISTFTHead] The batch is empty");
  if (real.shape(1) != nFft / 2 + 1) throw std::invalid_argument("[ISTFTHead] Expected nFft / 2 + 1 bins");
  const std::vector<float> w = window();
  const Array windowArray(w);
  const int64_t L = static_cast<int64_t>(T - 1) * hopLength + nFft;
  const int half = nFft / 2;
  std::vector<Array> items;
  for (int b = 0; b < B; ++b) {
    const Array spectrum = tensor::astype(tensor::take(real, b, 0), tensor::Dtype::Complex64) +
                           tensor::astype(tensor::take(imag, b, 0), tensor::Dtype::Complex64) *
                               Array(tensor::complex64_t(0.0f, 1.0f));
    const Array frames = tensor::transpose(tensor::fft::irfft(spectrum, std::nullopt, 0)) * windowArray;  // [T, nFft]
    const std::vector<float> data = frames.to_vector<float>();
    std::vector<float> signal(L, 0.0f), envelope(L, 0.0f);
    for (int j = 0; j < T; ++j) {
      for (int k = 0; k < nFft; ++k) {
        signal[static_cast<size_t>(j) * hopLength + k] += data[static_cast<size_t>(j) * nFft + k];
        envelope[static_cast<size_t>(j) * hopLength + k] += w[k];
      }
    }
    for (int64_t i = 0; i < L; ++i) {
      if (envelope[i] != 0.0f) signal[i] /= envelope[i];
    }
    if (half < L - half) signal = std::vector<float>(signal.begin() + half, signal.end() - half);
    items.push_back(Array(signal));
  }
  return items.size() == 1 ? items.front() : tensor::stack(items, 0);
}

Vocos::Vocos(std::shared_ptr<VocosBackbone> backbone_, std::shared_ptr<ISTFTHead> head_)
    : backbone(std::move(backbone_)), head(std::move(head_)) {
  register_module("backbone", backbone);
  register_module("head", head);
}

Array Vocos::decode(const Array& features, const std::optional<Array>& bandwidthId) {
  return (*head)((*backbone)(features, bandwidthId));
}

std::shared_ptr<EncodecFeatures> EncodecFeatures::create(const std::string& encodecModel,
                                                         const std::vector<float>& bandwidths, bool,
                                                         const HubCache& cache) {
  std::string repo;
  if (encodecModel == "encodec_24khz") repo = "mlx-community/encodec-24khz-float32";
  else if (encodecModel == "encodec_48khz") repo = "mlx-community/encodec-48khz-float32";
  else throw EncodecFeaturesError(encodecModel);
  return std::make_shared<EncodecFeatures>(Encodec::fromPretrained(repo, cache), bandwidths);
}

EncodecFeatures::EncodecFeatures(std::shared_ptr<Encodec> model, const std::vector<float>& bandwidths_)
    : encodec(std::move(model)), bandwidths(bandwidths_) {
  const auto& rvq = *encodec->quantizer;
  const float largest = bandwidths.empty() ? 12.0f : *std::max_element(bandwidths.begin(), bandwidths.end());
  numQ = rvq.getNumQuantizersForBandwidth(largest);
  if (numQ > rvq.numQuantizers) {
    throw EncodecError(EncodecError::Code::invalidInput,
                       "The bandwidths need " + std::to_string(numQ) + " quantizer levels, but the model has " +
                           std::to_string(rvq.numQuantizers));
  }
  std::vector<Array> books;
  for (int i = 0; i < numQ; ++i) books.push_back(rvq.layers[i].codebook->embed);
  codebookWeights = tensor::concatenate(books, 0);
  register_module("encodec", encodec);
  register_parameter("codebook_weights", codebookWeights);
}

Array EncodecFeatures::getEncodecCodes(const Array& audioIn, int bandwidthId) {
  if (bandwidthId < 0 || bandwidthId >= static_cast<int>(bandwidths.size())) {
    throw EncodecError(EncodecError::Code::invalidInput, "Bandwidth id " + std::to_string(bandwidthId) +
                                                             " is not one of the " +
                                                             std::to_string(bandwidths.size()) + " bandwidths");
  }
  Array audio = audioIn;
  if (audio.ndim() == 1) audio = tensor::reshape(audio, {1, audio.shape(0), 1});
  else if (audio.ndim() == 2) audio = tensor::expand_dims(audio, 2);
  const Array codes = encodec->encode(audio, std::nullopt, bandwidths[bandwidthId]).first;
  if (codes.ndim() != 4 || codes.shape(0) != 1 || codes.shape(1) != 1) {
    throw EncodecError(EncodecError::Code::invalidInput, "Expected the codes of one chunk of one item");
  }
  return tensor::reshape(codes, {codes.shape(2), 1, codes.shape(3)});
}

Array EncodecFeatures::getFeaturesFromCodes(const Array& codes) const {
  const int K = encodec->quantizer->codebookSize;
  if (codes.ndim() != 3 || codes.shape(1) != 1 || codes.shape(0) < 1 || codes.shape(0) > numQ) {
    throw EncodecError(EncodecError::Code::invalidInput,
                       "Expected codes [1 ... " + std::to_string(numQ) + ", 1, frames]");
  }
  const int n = codes.shape(0);
  // A code of K or more would read the next level's codebook.
  for (int i = 0; i < n; ++i) {
    if (auto bad = findCodeOutOfRange(tensor::take(codes, i, 0), K)) {
      throw EncodecError(EncodecError::Code::invalidInput, codeOutOfRangeMessage(i, *bad, K));
    }
  }
  const Array offsets = tensor::reshape(tensor::arange(0, n * K, K), {n, 1, 1});
  const Array rows = tensor::take(codebookWeights, tensor::astype(codes, tensor::Dtype::Int32) + offsets, 0);
  return tensor::sum(rows, 0);
}

}  // namespace corvane::vocos
