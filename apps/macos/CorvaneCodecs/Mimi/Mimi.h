#pragma once

// Mimi, the streaming neural audio codec: 24 kHz mono audio to codes at 12.5 frames per second
// and back, whole or step by step.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "CorvaneCodecs/Mimi/MimiError.h"
#include "CorvaneCodecs/Mimi/MimiTransformer.h"
#include "CorvaneCodecs/Mimi/ResidualVectorQuantizer.h"
#include "CorvaneCodecs/Mimi/Seanet.h"

namespace kestro {
struct HubProgress;
}

namespace corvane {

struct HubCache;

struct MimiConfig {
  int channels = 1;
  double sampleRate = 24000.0;
  double frameRate = 12.5;
  bool renormalize = true;
  SeanetConfig seanet;
  TransformerConfig transformer;
  int quantizerNQ = 32;
  int quantizerBins = 2048;
  int quantizerDim = 256;

  /// The published codec's shape with `numCodebooks` codebooks in use.
  static MimiConfig mimi_20240712(int numCodebooks = 32);
};

class Mimi : public tensor::nn::Module, public AudioCodecModel<tensor::Array> {
 public:
  /// Throws std::invalid_argument when a part cannot be built, among them a latent-to-frame
  /// ratio ((sampleRate / hop) / frameRate) that is not finite or below 1.
  explicit Mimi(const MimiConfig& cfg);

  /// Waveform [B, channels, N] -> codes [B, nq, ceil(N / frame samples)].
  tensor::Array encode(const tensor::Array& waveform);
  /// Codes [B, K, F] -> waveform [B, channels, F · frame samples]. Throws MimiError (code 3)
  /// for codes the quantizer cannot decode.
  tensor::Array decode(const tensor::Array& codes);
  /// The code frames that the samples received so far complete; the rest waits, unpadded.
  tensor::Array encodeStep(const tensor::Array& chunk);
  /// The waveform that these code frames complete.
  tensor::Array decodeStep(const tensor::Array& codes);
  /// Forgets the streaming state of both sides.
  void resetState();
  /// Empties the decoder side only.
  void resetDecoderState();

  std::optional<double> codecSampleRate() const override { return cfg.sampleRate; }
  tensor::Array encodeAudio(const tensor::Array& waveform) override { return encode(waveform); }
  tensor::Array decodeAudio(const tensor::Array& codes) override { return decode(codes); }

  /// Checkpoint names and layouts of the training code to this module tree.
  static std::map<std::string, tensor::Array> mapCheckpointKeys(
      const std::map<std::string, tensor::Array>& weights);
  /// Maps the keys, applies every tensor with full verification (tensor::nn::UpdateError on a
  /// missing, surplus or misshapen tensor), refreshes the codebooks and leaves training mode.
  void loadWeights(const std::map<std::string, tensor::Array>& checkpoint);

  /// The preset codec (32 codebooks) from `folder`/`filename`, else "model.safetensors", else the
  /// folder's only safetensors file. Throws std::filesystem::filesystem_error
  /// (no_such_file_or_directory) when there is none, and the reader's and update's errors.
  static std::shared_ptr<Mimi> fromModelDirectory(
      const std::filesystem::path& folder, const std::string& filename = "model.safetensors");
  /// The codec from a Hub repository, downloaded into the model folder of `cache` when the file
  /// is missing. Throws MimiError code 1 for an id that is not "namespace/name" (before any file
  /// access) and code 2 when the download leaves no weights file; Hub errors pass through.
  static std::shared_ptr<Mimi> fromPretrained(
      const std::string& repoId, const std::string& filename, const HubCache& cache,
      const std::function<void(const kestro::HubProgress&)>& progressHandler = {});

  MimiConfig cfg;
  tensor::nn::Child<SeanetEncoder> encoder;
  tensor::nn::Child<SeanetDecoder> decoder;
  tensor::nn::Child<SplitResidualVectorQuantizer> quantizer;
  tensor::nn::Child<ProjectedTransformer> encoder_transformer;
  tensor::nn::Child<ProjectedTransformer> decoder_transformer;
  tensor::nn::Child<ConvDownsample1d> downsample;
  tensor::nn::Child<ConvTrUpsample1d> upsample;
  KVCacheList encoderCache;
  KVCacheList decoderCache;
  int downsampleStride;
};

static_assert(isAudioCodecModel<Mimi>);

/// Decodes a stream of code frames in pieces of any size, one frame at a time.
class MimiStreamingDecoder {
 public:
  explicit MimiStreamingDecoder(std::shared_ptr<Mimi> mimi);
  /// Starts a new decoder stream; an encoder stream in progress is left alone.
  void reset();
  /// Codes [B, nq, F] or [nq, F] -> waveform [B, channels, F · frame samples], continuing the
  /// stream; no frames give [B, channels, 0].
  tensor::Array decodeFrames(const tensor::Array& codes);

  std::shared_ptr<Mimi> mimi;
};

/// The codec as an audio tokenizer, in inference mode.
class MimiTokenizer {
 public:
  explicit MimiTokenizer(std::shared_ptr<Mimi> codec);
  std::shared_ptr<Mimi> codec;
};

}  // namespace corvane
