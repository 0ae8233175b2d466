#pragma once

// The S3 speech tokenizer V2: 16 kHz speech to 25 Hz speech-token ids. Normalised log-mel
// features pass two strided convolutions and residual attention blocks with rotary positions and
// an FSMN memory; a finite scalar quantizer turns each frame into one id in 0 ... 6560. Sequences
// are channels-last [B, T, C].

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// Normalised log10 mel power [nMels, frames] of a 1-D waveform: floored 8 decades below the
/// call's maximum, then (x + 4) / 4. Refuses fewer than nFft / 2 + 1 samples.
tensor::Array s3TokenizerLogMelSpectrogram(const tensor::Array& audio, int sampleRate, int nMels, int nFft,
                                           int hopLength);

namespace s3tokenizer {
/// (cos, sin) tables [positions, dim], each the half table repeated along the last axis.
std::pair<tensor::Array, tensor::Array> rotaryTables(int dim, int positions, float theta);
/// q and k [B, T, H, Dh] rotated by the first T rows of the tables.
std::pair<tensor::Array, tensor::Array> applyRotaryEmbedding(const tensor::Array& q, const tensor::Array& k,
                                                             const tensor::Array& cos, const tensor::Array& sin);
/// [B, maxLength] true where t < lengths[b]; maxLength 0 or less takes the largest length.
tensor::Array validFrameMask(const tensor::Array& lengths, int maxLength);
}  // namespace s3tokenizer

class FSMNMultiHeadAttention : public tensor::nn::Module {
 public:
  FSMNMultiHeadAttention(int nState, int nHead, int kernelSize = 31);
  /// The depthwise memory of v [B, T, H, Dh] -> [B, T, D].
  virtual tensor::Array forwardFSMN(const tensor::Array& v, const std::optional<tensor::Array>& maskPad);
  virtual tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask,
                                   const std::optional<tensor::Array>& maskPad,
                                   const std::optional<tensor::Array>& cos, const std::optional<tensor::Array>& sin);
  int nHead;
  int leftPadding, rightPadding;
  tensor::nn::Child<tensor::nn::Linear> query, key, value, out;
  tensor::nn::Child<tensor::nn::Conv1d> fsmn_block;
};

class S3ResidualAttentionBlock : public tensor::nn::Module {
 public:
  S3ResidualAttentionBlock(int nState, int nHead, int kernelSize = 31);
  tensor::nn::Child<FSMNMultiHeadAttention> attn;
  tensor::nn::Child<tensor::nn::LayerNorm> attn_ln;
  tensor::nn::Child<tensor::nn::Sequential> mlp;
  tensor::nn::Child<tensor::nn::LayerNorm> mlp_ln;
};

class AudioEncoderV2 : public tensor::nn::Module {
 public:
  /// The rotary tables cover this many frames after both convolutions.
  static constexpr int kMaxFrames = 2048;

  AudioEncoderV2(int nMels, int nState, int nHead, int nLayer, int stride = 2);
  /// x [B, nMels, T], xLen [B] -> (hidden [B, T2, D], lengths [B]). Refuses more than 2048
  /// frames after down-sampling.
  virtual std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, const tensor::Array& xLen);
  int stride;
  int nMels;
  std::pair<tensor::Array, tensor::Array> freqsCis;
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
  tensor::nn::List<S3ResidualAttentionBlock> blocks;
};

class FSQCodebook : public tensor::nn::Module {
 public:
  explicit FSQCodebook(int dim, int level = 3);
  /// x [B, T, D] -> ids [B, T] (int32), the first projected dimension least significant.
  virtual tensor::Array encode(const tensor::Array& x);
  int level;
  tensor::nn::Child<tensor::nn::Linear> project_down;
};

class FSQVectorQuantization : public tensor::nn::Module {
 public:
  FSQVectorQuantization(int dim, int codebookSize);
  int codebookSize;
  tensor::nn::Child<FSQCodebook> fsq_codebook;
};

struct S3TokenizerConfig {
  int nMels = 128;
  int nAudioCtx = 1500;
  int nAudioState = 1280;
  int nAudioHead = 20;
  int nAudioLayer = 6;
  int nCodebookSize = 6561;
};

/// Failures of the tokenizer's loaders (domain "S3TokenizerV2").
class S3TokenizerError : public std::runtime_error {
 public:
  enum class Code { invalidRepository = 1, weightsNotFound = 2 };
  S3TokenizerError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "S3TokenizerV2"; }
  int code() const { return static_cast<int>(code_); }

 private:
  Code code_;
};

class S3TokenizerV2 : public tensor::nn::Module {
 public:
  static inline const std::string defaultRepository = "mlx-community/S3TokenizerV2";
  static inline const std::string defaultTokenizerName = "speech_tokenizer_v2_25hz";

  /// Refuses sizes that are not positive, too large, or a width that does not split into heads.
  explicit S3TokenizerV2(const S3TokenizerConfig& config = {});
  /// mel [B, nMels, T], melLen [B] -> (codes [B, T2] int32, lengths [B]).
  virtual std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& mel, const tensor::Array& melLen) {
    return quantize(mel, melLen);
  }
  virtual std::pair<tensor::Array, tensor::Array> quantize(const tensor::Array& mel, const tensor::Array& melLen);

  /// Every parameter must come with its shape; keys matching no parameter are ignored.
  static std::shared_ptr<S3TokenizerV2> fromModelDirectory(const std::filesystem::path& folder,
                                                           const std::string& name,
                                                           const S3TokenizerConfig& config = {});
  static std::shared_ptr<S3TokenizerV2> fromPretrained(const std::string& repoId, const std::string& name,
                                                       const std::optional<std::string>& hfToken,
                                                       const HubCache& cache, const S3TokenizerConfig& config = {});
  static std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights,
                                                       const S3TokenizerV2& model);
  /// "model.safetensors", then name + ".safetensors", then the folder's only safetensors file.
  static std::filesystem::path findTokenizerWeights(const std::filesystem::path& folder, const std::string& name);

  S3TokenizerConfig config;
  tensor::nn::Child<AudioEncoderV2> encoder;
  tensor::nn::Child<FSQVectorQuantization> quantizer;
};

}  // namespace corvane
