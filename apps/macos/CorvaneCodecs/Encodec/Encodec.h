#pragma once

// Encodec, the convolutional neural audio codec: waveforms [B, samples, channels] to residual
// codes at a chosen bandwidth and back, optionally in overlapping RMS-normalised chunks.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "CorvaneCodecs/Encodec/EncodecLayers.h"

namespace corvane {

struct HubCache;

/// Codes [chunks, B, levels, frames] and each chunk's [B, 1, 1] scale (absent unless the codec
/// normalises).
struct EncodecEncodedAudio {
  tensor::Array codes;
  std::vector<std::optional<tensor::Array>> scales;
};

class Encodec : public tensor::nn::Module, public AudioCodecModel<EncodecEncodedAudio> {
 public:
  /// Throws DecodingError for a configuration validate() refuses.
  explicit Encodec(const EncodecConfig& config);

  int channels() const { return config.audioChannels; }
  int samplingRate() const { return config.samplingRate; }
  std::optional<int> chunkLength() const;
  std::optional<int> chunkStride() const;
  /// (offset, length) of every chunk that encode() cuts from `samples` samples.
  std::vector<std::pair<int, int>> chunkRanges(int samples) const;

  /// Audio [B, T, C] with an optional [B, T] mask (nonzero = real sample) -> codes and scales.
  /// Throws EncodecError (code 2) for a bandwidth not offered, a channel count other than 1 or 2,
  /// an input too short for one chunk, a chunk longer than the configured duration and chunks
  /// that give different frame counts (preprocessEncodecAudio pads to whole chunks).
  std::pair<tensor::Array, std::vector<std::optional<tensor::Array>>> encode(
      const tensor::Array& audio, const std::optional<tensor::Array>& paddingMask = std::nullopt,
      std::optional<float> bandwidth = std::nullopt);
  /// Codes [chunks, B, levels, frames] -> audio [B, samples, C], cut to a shorter mask's length.
  /// Throws EncodecError (code 2) for codes or scales that do not fit the model.
  tensor::Array decode(const tensor::Array& codes,
                       const std::vector<std::optional<tensor::Array>>& scales,
                       const std::optional<tensor::Array>& paddingMask = std::nullopt);

  std::pair<tensor::Array, std::optional<tensor::Array>> encodeFrame(
      const tensor::Array& chunk, const tensor::Array& mask, std::optional<float> bandwidth);
  tensor::Array decodeFrame(const tensor::Array& codes, const std::optional<tensor::Array>& scale);
  /// Joins decoded chunks [B, t_k, C] placed `stride` samples apart with triangular weights.
  static tensor::Array linearOverlapAdd(const std::vector<tensor::Array>& frames, int stride);

  std::optional<double> codecSampleRate() const override { return config.samplingRate; }
  EncodecEncodedAudio encodeAudio(const tensor::Array& waveform) override;
  tensor::Array decodeAudio(const EncodecEncodedAudio& encoded) override;

  /// "config.json" and "model.safetensors" of `folder`; every parameter must be present with its
  /// shape and no other tensor may be (tensor::nn::UpdateError names the key).
  static std::shared_ptr<Encodec> fromModelDirectory(const std::filesystem::path& folder);
  /// Throws EncodecError code 1 for an id that is not "namespace/name", before any request.
  static std::shared_ptr<Encodec> fromPretrained(const std::string& repoId, const HubCache& cache);

  EncodecConfig config;
  tensor::nn::Child<EncodecEncoder> encoder;
  tensor::nn::Child<EncodecDecoder> decoder;
  tensor::nn::Child<EncodecResidualVectorQuantizer> quantizer;
};

static_assert(isAudioCodecModel<Encodec>);

/// Batches waveforms ([T] or [T, C]) with zero rows at the end: audio [N, maxLength, C] and
/// boolean masks [N, maxLength]. With a chunk length and stride, maxLength grows to whole chunks.
std::pair<tensor::Array, tensor::Array> preprocessEncodecAudio(
    const std::vector<tensor::Array>& waveforms, int samplingRate,
    std::optional<int> chunkLength = std::nullopt, std::optional<int> chunkStride = std::nullopt);

/// A float in the shortest form that reads back, with a fractional part ("24.0", "1.5").
std::string encodecFloatText(float value);

}  // namespace corvane
