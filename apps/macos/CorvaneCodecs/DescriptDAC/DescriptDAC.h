#pragma once

// The Descript audio codec: a snake-activated convolutional encoder, a residual vector quantizer
// with factorised, normalised codebooks and a mirror-image decoder. Waveforms are [batch,
// samples, 1]; latents [batch, latentDim, frames] and codes [batch, codebooks, frames] are
// channels-first.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCodecs/BigVGAN/BigVGANConv.h"
#include "CorvaneCodecs/Common/CodecCommon.h"
#include "CorvaneCodecs/DescriptDAC/DescriptDACConfig.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// A failure of the loaders: domain "DescriptDAC", code 1 for a refused repository identifier.
class DescriptDACError : public std::runtime_error {
 public:
  DescriptDACError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain() { return "DescriptDAC"; }
  int code() const { return code_; }

 private:
  int code_;
};

class DescriptSnake1d : public tensor::nn::UnaryLayer {
 public:
  explicit DescriptSnake1d(int channels);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array alpha;  // [1, 1, channels]
};

/// A list of layers applied in turn, under the key "block" (or "model").
class DescriptSequence : public tensor::nn::UnaryLayer {
 public:
  explicit DescriptSequence(const char* key = "block") { register_module(key, layers_); }
  tensor::Array operator()(const tensor::Array& x) override;

 protected:
  tensor::nn::List<tensor::nn::UnaryLayer> layers_;
};

class DescriptResidualUnit : public DescriptSequence {
 public:
  DescriptResidualUnit(int dim, int dilation);
  tensor::Array operator()(const tensor::Array& x) override;
};

class DescriptEncoderBlock : public DescriptSequence {
 public:
  DescriptEncoderBlock(int dim, int stride);
};

class DescriptDecoderBlock : public DescriptSequence {
 public:
  DescriptDecoderBlock(int inputDim, int outputDim, int stride);
};

/// [batch, samples, 1] → [batch, dLatent, frames].
class DescriptEncoder : public DescriptSequence {
 public:
  DescriptEncoder(int dModel, const std::vector<int>& strides, int dLatent);
  tensor::Array operator()(const tensor::Array& x) override;

  int encDim;
};

/// [batch, frames, inputChannel] → [batch, samples, dOut] in [−1, 1].
class DescriptDecoder : public DescriptSequence {
 public:
  DescriptDecoder(int inputChannel, int channels, const std::vector<int>& rates, int dOut);
};

class DescriptVectorQuantize : public tensor::nn::Module {
 public:
  struct Result {
    tensor::Array zQ, commitmentLoss, codebookLoss, indices, zE;
  };
  DescriptVectorQuantize(int inputDim, int codebookSize, int codebookDim);
  Result operator()(const tensor::Array& z);
  /// Latents [B, codebookDim, T] → the nearest raw entries [B, codebookDim, T] and their indices [B, T].
  std::pair<tensor::Array, tensor::Array> decodeLatents(const tensor::Array& latents);
  tensor::Array embedCode(const tensor::Array& indices);
  tensor::Array decodeCode(const tensor::Array& indices);
  /// A projection applied to channels-first [B, C, T].
  static tensor::Array project(BigVGANWNConv1d& conv, const tensor::Array& x);

  int codebookSize, codebookDim;
  tensor::nn::Child<BigVGANWNConv1d> inProj, outProj;
  tensor::nn::Child<tensor::nn::Embedding> codebook;
};

class DescriptResidualVectorQuantize : public tensor::nn::Module {
 public:
  struct Result {
    tensor::Array zQ, codes, latents, commitmentLoss, codebookLoss;
  };
  struct Decoded {
    tensor::Array zQ, zP, codes;
  };
  /// Throws std::invalid_argument for a codebook count below 1.
  DescriptResidualVectorQuantize(int inputDim, int nCodebooks, int codebookSize, int codebookDim);
  /// The first nQuantizers codebooks (all when absent or larger); std::invalid_argument below 1.
  Result operator()(const tensor::Array& z, std::optional<int> nQuantizers = std::nullopt);
  /// Throws std::invalid_argument naming the codebook and the value for codes outside a
  /// codebook, and for more codebooks than quantizers or none.
  Decoded fromCodes(const tensor::Array& codes);
  Decoded fromLatents(const tensor::Array& latents);

  int nCodebooks;
  std::vector<int> codebookDim;
  int codebookSize;
  tensor::nn::List<DescriptVectorQuantize> quantizers;
};

struct DescriptEncodedAudio {
  tensor::Array codes;  // [batch, nCodebooks, frames], integer
  std::int64_t originalLength = 0;
};

class DescriptDAC : public tensor::nn::Module, public AudioCodecModel<DescriptEncodedAudio> {
 public:
  struct RoundTrip {
    tensor::Array audio, z, codes, latents, commitmentLoss, codebookLoss;
  };

  /// Throws std::invalid_argument naming the field for widths, rates or counts below 1, sizes
  /// beyond int, or a decoder width halved to nothing; std::overflow_error beyond 64 bits.
  explicit DescriptDAC(const DescriptDACConfig& config);

  /// Audio [B, T, 1] padded with zeros to whole hops. Throws std::invalid_argument naming both
  /// rates when `sampleRate` is given and differs from the codec's.
  tensor::Array preprocess(const tensor::Array& audio, std::optional<std::int64_t> sampleRate = std::nullopt) const;
  DescriptResidualVectorQuantize::Result encode(const tensor::Array& audio, std::optional<int> nQuantizers = std::nullopt);
  tensor::Array decode(const tensor::Array& z);
  tensor::Array decodeFromCodes(const tensor::Array& codes);
  RoundTrip operator()(const tensor::Array& audio, std::optional<std::int64_t> sampleRate = std::nullopt,
                       std::optional<int> nQuantizers = std::nullopt, bool useRVQ = true);

  std::optional<double> codecSampleRate() const override { return static_cast<double>(sampleRate); }
  DescriptEncodedAudio encodeAudio(const tensor::Array& waveform) override;
  tensor::Array decodeAudio(const DescriptEncodedAudio& encoded) override;

  /// ".layers." → ".", ".in_proj." → ".inProj.", ".out_proj." → ".outProj." in every key.
  static std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights);
  static std::shared_ptr<DescriptDAC> fromModelDirectory(const std::filesystem::path& directory);
  static kestro::Future<std::shared_ptr<DescriptDAC>> fromPretrained(const std::string& repoID, const HubCache& cache);

  DescriptDACConfig config;
  std::int64_t encoderDim;
  std::vector<std::int64_t> encoderRates;
  std::int64_t latentDim, decoderDim;
  std::vector<std::int64_t> decoderRates;
  std::int64_t sampleRate, hopLength;
  tensor::nn::Child<DescriptEncoder> encoder;
  tensor::nn::Child<DescriptResidualVectorQuantize> quantizer;
  tensor::nn::Child<DescriptDecoder> decoder;
};

static_assert(isAudioCodecModel<DescriptDAC>);

}  // namespace corvane
