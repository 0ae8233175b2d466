#pragma once

// The Nemotron voice-chat codec: 22050 Hz mono speech to parallel code streams at 12.5 frames per
// second and back, in one call or chunk by chunk with a cache the caller holds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Module.h"

namespace corvane {

struct HubCache;

/// The one error type of the codec, its loaders and its remote fetch.
class NemotronVoiceChatCodecError : public std::runtime_error {
 public:
  enum class Kind { invalidArtifact, invalidWeights, invalidConfiguration, invalidRangeResponse, invalidInput };
  NemotronVoiceChatCodecError(Kind kind, std::string detail = {});
  static NemotronVoiceChatCodecError invalidArtifact(std::string detail) { return {Kind::invalidArtifact, std::move(detail)}; }
  static NemotronVoiceChatCodecError invalidWeights(std::string detail) { return {Kind::invalidWeights, std::move(detail)}; }
  static NemotronVoiceChatCodecError invalidConfiguration() { return {Kind::invalidConfiguration}; }
  static NemotronVoiceChatCodecError invalidRangeResponse() { return {Kind::invalidRangeResponse}; }
  /// A broken precondition of a call (a shape, a code out of range, a length).
  static NemotronVoiceChatCodecError invalidInput(std::string detail) { return {Kind::invalidInput, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

struct NemotronVoiceChatCodecConfig {
  int64_t sampleRate = 22050;
  int64_t baseChannels = 384;
  std::vector<int64_t> channelMultipliers{1, 2, 4};
  std::vector<int64_t> downsampleRates{7, 7, 9};
  int64_t blocksPerStage = 3;
  int64_t blockKernelSize = 7;
  int64_t latentDim = 512;
  int64_t nFFT = 16;
  int64_t hopLength = 4;
  int64_t numQuantizers = 31;
  int64_t codebookSize = 1024;

  bool operator==(const NemotronVoiceChatCodecConfig&) const = default;

  int64_t stftChannels() const { return (nFFT / 2) * 2 + 2; }
  int64_t waveformToTokenRatio() const;
  double frameRate() const { return static_cast<double>(sampleRate) / static_cast<double>(waveformToTokenRatio()); }

  /// Throws invalidConfiguration unless every size is in range. Beyond the positivity rules,
  /// widths, kernels, rates, stage and codebook counts are bounded so that no layer shape can
  /// overflow before anything is allocated.
  void validate() const;

  /// Absent or null keys take the defaults; a value of the wrong type throws
  /// kestro::json::DecodeError naming the key; then validate() runs.
  static NemotronVoiceChatCodecConfig decode(const nlohmann::json& object);
  /// All eleven keys in field order.
  nlohmann::json encode() const;
};

/// The parsed JSON object of a file; invalidArtifact "expected JSON object in <name>" otherwise.
nlohmann::json readJSONObject(const std::filesystem::path& location);
/// The codec's section of a standalone, "codec_config", nested or flat configuration.
NemotronVoiceChatCodecConfig codecConfig(const nlohmann::json& modelConfig);
/// The key without a leading "tts_model.audio_codec." or else "audio_codec.".
std::string normalizeCodecKey(const std::string& key);
/// True for a normalized key under "encoder.", "decoder." or "prvq.".
bool isCodecTensorKey(const std::string& normalizedKey);
/// invalidArtifact "unsafe weight path" for an empty, absolute, backslashed, NUL-holding or
/// ".."-climbing shard name.
void validateWeightPath(const std::string& name);
/// The weight-map entries that belong to the codec.
std::map<std::string, std::string> codecWeightMap(const std::map<std::string, std::string>& map);

/// The left context of each cached decoder layer of one stream.
class NemotronVoiceChatCodecCache {
 public:
  void reset() { states.clear(); }
  bool isEmpty() const { return states.empty(); }
  /// [B, T, C] -> [B, frames + T, C]: the stored (or zero) context before x. Keeps the last
  /// `frames` frames, or drops the entry when flushing. Throws invalidInput for a stored state
  /// of another shape.
  tensor::Array prependState(const tensor::Array& x, const std::string& key, int frames, bool flush);

  std::map<std::string, tensor::Array> states;
};

class NemotronCodecChannelNorm : public tensor::nn::UnaryLayer {
 public:
  explicit NemotronCodecChannelNorm(int channels);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array weight, bias;
};

class NemotronCodecConvNeXt : public tensor::nn::UnaryLayer {
 public:
  NemotronCodecConvNeXt(int channels, int kernelSize, int layerID);
  tensor::Array apply(const tensor::Array& x, NemotronVoiceChatCodecCache* cache, bool flush);
  tensor::Array operator()(const tensor::Array& x) override { return apply(x, nullptr, false); }

  int kernelSize;
  int layerID;
  tensor::nn::Child<tensor::nn::Conv1d> dwconv;
  tensor::nn::Child<NemotronCodecChannelNorm> norm;
  tensor::nn::Child<tensor::nn::Conv1d> pwconv1, pwconv2;
};

class NemotronCodecEncoder : public tensor::nn::UnaryLayer {
 public:
  explicit NemotronCodecEncoder(const NemotronVoiceChatCodecConfig& config);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> layers;
};

class NemotronCodecDecoder : public tensor::nn::Module {
 public:
  explicit NemotronCodecDecoder(const NemotronVoiceChatCodecConfig& config);
  tensor::Array apply(const tensor::Array& x, NemotronVoiceChatCodecCache* cache, bool flush);

  tensor::nn::List<tensor::nn::UnaryLayer> layers;
};

class NemotronCodecVariance : public tensor::nn::Module {
 public:
  NemotronCodecVariance();
  tensor::Array variance;
};

/// Residual quantizer. The codebooks are a parameter list ("mus_list.N"), which the module tree
/// has no slot for: the codec installs them itself at load time.
class NemotronCodecPRVQ : public tensor::nn::Module {
 public:
  explicit NemotronCodecPRVQ(const NemotronVoiceChatCodecConfig& config);
  /// [B, T, D] -> uint32 codes [B, levels, T].
  tensor::Array quantize(const tensor::Array& latents) const;
  /// Codes [B, L, T] of an integer type, 1 <= L <= levels, each in [0, codebook size) ->
  /// [B, T, D]. Throws invalidInput otherwise, naming the level, position and value.
  tensor::Array dequantize(const tensor::Array& codes) const;

  std::vector<tensor::Array> means;
  tensor::nn::List<NemotronCodecVariance> variance_list;
};

struct NemotronVoiceChatEncodedAudio {
  tensor::Array codes;
  int64_t originalLength = 0;
};

class NemotronVoiceChatCodec : public tensor::nn::Module,
                               public AudioCodecModel<NemotronVoiceChatEncodedAudio> {
 public:
  static constexpr const char* defaultRepository = "mlx-community/NemotronLabs-VoiceChat-11B-4bit";

  /// Throws invalidConfiguration for a configuration that does not validate.
  explicit NemotronVoiceChatCodec(const NemotronVoiceChatCodecConfig& config);

  int64_t sampleRate() const { return config.sampleRate; }
  int64_t waveformToTokenRatio() const { return config.waveformToTokenRatio(); }
  double frameRate() const { return config.frameRate(); }
  int64_t streamingLookaheadSamples() const { return config.hopLength * lookaheadFrames(); }
  int64_t lookaheadFrames() const;

  /// Audio [B, T] -> [B, F, stftChannels].
  tensor::Array stftFeatures(const tensor::Array& audio) const;
  /// Audio [B, T] or [B, 1, T] -> [B, N, latentDim].
  tensor::Array encodeLatents(const tensor::Array& audio);
  tensor::Array encode(const tensor::Array& audio);
  tensor::Array decode(const tensor::Array& codes);
  tensor::Array decodeLatents(const tensor::Array& latents, NemotronVoiceChatCodecCache* cache,
                              bool flush);
  tensor::Array decodeStep(const tensor::Array& codes, NemotronVoiceChatCodecCache& cache, bool flush);

  std::optional<double> codecSampleRate() const override { return static_cast<double>(config.sampleRate); }
  /// Audio [B, T, 1] -> codes and the unpadded length.
  NemotronVoiceChatEncodedAudio encodeAudio(const tensor::Array& audio) override;
  /// -> audio [B, min(samples, originalLength), 1].
  tensor::Array decodeAudio(const NemotronVoiceChatEncodedAudio& encoded) override;

  /// Checkpoint keys to module keys, dropping what is not the codec's; source-layout
  /// convolution weights are re-laid out for the module tree.
  std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights,
                                                bool sourceLayout) const;
  /// Applies sanitized weights strictly: every parameter and codebook present with its shape,
  /// no key left over (tensor::nn::UpdateError otherwise); then leaves training mode.
  void loadWeights(const std::map<std::string, tensor::Array>& weights);

  static std::shared_ptr<NemotronVoiceChatCodec> fromModelDirectory(const std::filesystem::path& folder);
  /// A folder path (a leading "~" expanded) or a Hub repository id, whose codec tensors are
  /// fetched by byte ranges into the cache first. The token is never logged.
  static std::shared_ptr<NemotronVoiceChatCodec> fromPretrained(
      const std::string& pathOrRepository, const std::optional<std::string>& revision,
      const std::optional<std::string>& hfToken, const HubCache& cache);

  NemotronVoiceChatCodecConfig config;
  tensor::nn::Child<NemotronCodecEncoder> encoder;
  tensor::nn::Child<NemotronCodecDecoder> decoder;
  tensor::nn::Child<NemotronCodecPRVQ> prvq;

 private:
  tensor::Array inverseTransform(const tensor::Array& re, const tensor::Array& im) const;
  tensor::Array window_;
};

static_assert(isAudioCodecModel<NemotronVoiceChatCodec>);

}  // namespace corvane
