#pragma once

// The Vocos vocoder: feature frames through the ConvNeXt backbone to one STFT frame each, then an
// inverse STFT; and Encodec features, the summed codebook vectors of audio's Encodec codes.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "CorvaneCodecs/Encodec/Encodec.h"
#include "CorvaneCodecs/Vocos/VocosBackbone.h"

namespace corvane {
struct HubCache;
}

namespace corvane::vocos {

class ISTFTHead : public tensor::nn::Module {
 public:
  /// `padding` is accepted and unused. Throws std::invalid_argument for an odd or non-positive
  /// nFft and a non-positive hop.
  ISTFTHead(int dim, int nFft, int hopLength, const std::string& padding = "same");
  /// Hidden frames [B, T, dim] -> [samples] for one item, else [B, samples].
  tensor::Array operator()(const tensor::Array& x);
  /// Spectra [B, nFft / 2 + 1, T] -> the overlap-added, envelope-divided, trimmed signals.
  tensor::Array istft(const tensor::Array& real, const tensor::Array& imag) const;
  /// The symmetric Hann window of nFft points.
  std::vector<float> window() const;

  int nFft;
  int hopLength;
  tensor::nn::Child<tensor::nn::Linear> out;
};

class Vocos : public tensor::nn::Module, public AudioDecoderModel<tensor::Array> {
 public:
  Vocos(std::shared_ptr<VocosBackbone> backbone, std::shared_ptr<ISTFTHead> head);
  tensor::Array decode(const tensor::Array& features,
                       const std::optional<tensor::Array>& bandwidthId = std::nullopt);
  tensor::Array operator()(const tensor::Array& features,
                           const std::optional<tensor::Array>& bandwidthId = std::nullopt) {
    return decode(features, bandwidthId);
  }
  std::optional<double> codecSampleRate() const override { return std::nullopt; }
  tensor::Array decodeAudio(const tensor::Array& features) override { return decode(features); }

  tensor::nn::Child<VocosBackbone> backbone;
  tensor::nn::Child<ISTFTHead> head;
};

static_assert(isAudioDecoderModel<Vocos>);

/// A model name EncodecFeatures does not know.
class EncodecFeaturesError : public std::runtime_error {
 public:
  enum class Kind { unsupportedModel };
  explicit EncodecFeaturesError(const std::string& model)
      : std::runtime_error("Unsupported Encodec model: " + model), model(model) {}
  Kind kind() const { return Kind::unsupportedModel; }
  std::string model;
};

class EncodecFeatures : public tensor::nn::Module {
 public:
  /// "encodec_24khz" or "encodec_48khz" from the Hub through `cache`; EncodecFeaturesError for
  /// any other name, before any request. `trainCodebooks` is accepted and unused.
  static std::shared_ptr<EncodecFeatures> create(const std::string& encodecModel,
                                                 const std::vector<float>& bandwidths,
                                                 bool trainCodebooks, const HubCache& cache);
  /// Throws EncodecError (code 2) when the largest bandwidth needs more levels than the model has.
  EncodecFeatures(std::shared_ptr<Encodec> encodec, const std::vector<float>& bandwidths);

  /// Audio [T], [B, T] or [B, T, C] -> codes [levels, 1, frames] of one chunk and item.
  tensor::Array getEncodecCodes(const tensor::Array& audio, int bandwidthId);
  /// Codes [n, 1, frames] -> features [1, frames, codebookDim]. Throws EncodecError (code 2)
  /// for codes outside their codebooks and more levels than are held.
  tensor::Array getFeaturesFromCodes(const tensor::Array& codes) const;
  tensor::Array operator()(const tensor::Array& audio, int bandwidthId) {
    return getFeaturesFromCodes(getEncodecCodes(audio, bandwidthId));
  }

  tensor::nn::Child<Encodec> encodec;
  std::vector<float> bandwidths;
  int numQ;
  tensor::Array codebookWeights;
};

}  // namespace corvane::vocos
