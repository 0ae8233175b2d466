#pragma once

// The DACVAE continuous-latent codec (48 kHz mono with the defaults): encoding gives one
// codebookDim-wide latent per hop of samples, decoding turns latents back into audio in [−1, 1],
// whole or chunk by chunk with cross-faded overlaps. Its decoder also carries the watermarker,
// which only decodeWithWatermark with a message applies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "CorvaneCodecs/DACVAEDecoder/DACVAEConfig.h"
#include "CorvaneCodecs/DACVAELayers/DACVAELayers.h"
#include "CorvaneCodecs/DACVAEWatermark/DACVAEWatermark.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// A failure of the loaders: domain "DACVAE", code 1 for a refused repository identifier.
class DACVAEError : public std::runtime_error {
 public:
  DACVAEError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain() { return "DACVAE"; }
  int code() const { return code_; }

 private:
  int code_;
};

/// A weight-normalised 1×1 projection [B, T, inDim] → [B, T, outDim].
class DACVAEQuantizerProj : public tensor::nn::UnaryLayer {
 public:
  DACVAEQuantizerProj(int inDim, int outDim);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array weightG, weightV, biasParam;
};

/// inDim → 2 · outDim: the latent and the half that encoding drops.
class DACVAEQuantizerInProj : public DACVAEQuantizerProj {
 public:
  DACVAEQuantizerInProj(int inDim, int outDim) : DACVAEQuantizerProj(inDim, 2 * outDim) {}
};

class DACVAEQuantizerOutProj : public DACVAEQuantizerProj {
 public:
  DACVAEQuantizerOutProj(int inDim, int outDim) : DACVAEQuantizerProj(inDim, outDim) {}
};

class DACVAEFullDecoder : public tensor::nn::Module {
 public:
  /// At most as many rates as watermark rates (default 8, 5, 4, 2) are paired with them.
  DACVAEFullDecoder(int inputChannel, int channels, const std::vector<int>& rates,
                    const std::optional<std::vector<int>>& wmRates, int wmChannels, int nbits, int dOut, int dWmOut);

  /// Latents [B, frames, inputChannel] → the last block's features; the message is not used.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& message = std::nullopt);
  /// The waveform [B, samples, 1] of features h, watermarked when a message is given. Throws
  /// std::logic_error while the watermark weights are missing (see missingWatermarkKeys), and
  /// std::invalid_argument for a message that is not [B, nbits] of 0s and 1s or a length that
  /// is not a multiple of the watermark strides' product.
  tensor::Array decodeWithWatermark(const tensor::Array& h, const std::optional<tensor::Array>& message);
  tensor::Array applyWatermark(const tensor::Array& h, const tensor::Array& message);

  float alpha;
  tensor::nn::Child<DACVAEWNConv1d> convIn;
  tensor::nn::List<DACVAEDecoderBlock> blocks;
  tensor::nn::Child<DACVAESnake1d> snakeOut;
  tensor::nn::Child<DACVAEWNConv1d> convOut;
  tensor::nn::Child<DACVAEWatermarker> wmModel;
  /// Watermark parameters a loaded checkpoint lacked; while any is listed the watermark is refused.
  std::vector<std::string> missingWatermarkKeys;
};

class DACVAE;

/// The pieces of a chunked decode as soon as each is final; the concatenation of all pieces
/// equals decodeChunked of the same arguments.
class DACVAEStreamingDecoder {
 public:
  struct Piece {
    tensor::Array audio;
    bool isLast;
  };
  DACVAEStreamingDecoder(std::shared_ptr<DACVAE> codec, const tensor::Array& latents, std::int64_t chunkSize,
                         std::int64_t overlap);
  /// The next piece, or absent once the last one was given.
  std::optional<Piece> next();

 private:
  std::shared_ptr<DACVAE> codec_;
  std::optional<tensor::Array> timeMajor_;
  std::int64_t frames_ = 0, chunkSize_, overlap_, fadeLength_ = 0;
  bool finished_ = false;
  std::int64_t position_ = 0, chunkIndex_ = 0;
  std::optional<tensor::Array> pendingTail_;
};

class DACVAE : public tensor::nn::Module,
               public AudioCodecModel<tensor::Array>,
               public std::enable_shared_from_this<DACVAE> {
 public:
  /// Throws std::invalid_argument naming the field for a configuration that cannot be built:
  /// widths or rates below 1, more than four decoder rates, a halved decoder width below 1 or a
  /// watermark width (block width / 3) below 2, sizes beyond int; std::overflow_error for a hop
  /// length or width beyond 64-bit integers.
  explicit DACVAE(const DACVAEConfig& config);

  /// [B, samples, C] extended with zeros to a whole number of hops.
  tensor::Array padToHopLength(const tensor::Array& audio) const;
  /// Audio [B, samples, 1] → latents [B, codebookDim, ceil(samples / hop)].
  tensor::Array encode(const tensor::Array& audio);
  /// Channels-first audio [B, 1, samples] → latents.
  tensor::Array operator()(const tensor::Array& audio);
  /// Latents [B, codebookDim, frames] → audio [B, samples, 1]; with a chunk size, decodeChunked
  /// with overlap 4.
  tensor::Array decode(const tensor::Array& latents, std::optional<std::int64_t> chunkSize = std::nullopt);
  /// Time-major latents [B, frames, codebookDim] → audio [B, samples, 1].
  tensor::Array decodeLatents(const tensor::Array& latents);

  /// Chunks of chunkSize frames sharing `overlap` frames, each decoded alone and cross-faded.
  /// An overlap of at least half the chunk size (which the cross-fade cannot serve) is lowered to
  /// floor((chunkSize − 1) / 2). Throws std::invalid_argument for a chunk size below 1, a
  /// negative overlap, or a decoder that does not give hopLength samples per frame.
  tensor::Array decodeChunked(const tensor::Array& latents, std::int64_t chunkSize, std::int64_t overlap);
  /// The streaming form of decodeChunked; the codec must be owned by a shared_ptr.
  DACVAEStreamingDecoder decodeStreaming(const tensor::Array& latents, std::int64_t chunkSize, std::int64_t overlap);
  /// Hands every piece with its index and last flag to `callback`; returns the samples delivered.
  std::int64_t decodeStream(const tensor::Array& latents,
                            const std::function<void(const tensor::Array&, std::int64_t, bool)>& callback,
                            std::int64_t chunkSize, std::int64_t overlap);

  /// Throws std::invalid_argument for a rate below 1, std::overflow_error when out of range.
  std::int64_t wavIdxToFeatureIdx(std::int64_t index, std::optional<std::int64_t> sampleRate = std::nullopt) const;
  std::int64_t featureIdxToWavIdx(std::int64_t index, std::optional<std::int64_t> sampleRate = std::nullopt) const;

  std::optional<double> codecSampleRate() const override { return static_cast<double>(sampleRate); }
  tensor::Array encodeAudio(const tensor::Array& waveform) override { return encode(waveform); }
  tensor::Array decodeAudio(const tensor::Array& latents) override { return decode(latents); }

  static std::shared_ptr<DACVAE> fromModelDirectory(const std::filesystem::path& directory);
  /// Resolves the repository on the shared concurrent queue, then loads it. A refused identifier
  /// fails first with DACVAEError code 1, "Invalid repository ID: " and the identifier.
  static kestro::Future<std::shared_ptr<DACVAE>> fromPretrained(const std::string& repoID, const HubCache& cache);

  /// The effective overlap of a chunked decode and a check of the arguments.
  std::int64_t chunkOverlap(std::int64_t chunkSize, std::int64_t overlap) const;

  DACVAEConfig config;
  std::int64_t sampleRate, hopLength;
  tensor::nn::Child<DACVAEEncoder> encoder;
  tensor::nn::Child<DACVAEQuantizerInProj> quantizerInProj;
  tensor::nn::Child<DACVAEQuantizerOutProj> quantizerOutProj;
  tensor::nn::Child<DACVAEFullDecoder> decoder;
};

static_assert(isAudioCodecModel<DACVAE>);

/// True for the watermark network's parameters (decoder.wm_model and the stage layers block_3,
/// block_6, block_7 and block_11 of the decoder blocks), which a checkpoint may lack.
bool isDACVAEWatermarkKey(const std::string& key);

}  // namespace corvane
