#pragma once

// The audio side of Nemotron Transcribe: the log-mel front end, the speech encoder (also the
// speaker branch's and the timestamp head's transformer), the speaker-activity encoder with its
// streaming speaker cache, and the windowed parallel encoder that fuses both branches.

#include <optional>
#include <tuple>

#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeConfiguration.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// NeMo-style log-mel features: pre-emphasis, centred Hann window, power spectrum, slaney mel
/// bands and log(x + 2^-24). Parameters "window" [windowLength] and "fb" [1, features, bins]
/// are computed here and replaced by the checkpoint's.
class NemotronMelFeatures : public tensor::nn::Module {
 public:
  explicit NemotronMelFeatures(const NemotronMelConfiguration& config);
  /// 1-D samples -> float32 [1, features, samples / hopLength].
  tensor::Array operator()(const tensor::Array& audio) const;

  tensor::Array window;
  tensor::Array fb;
  NemotronMelConfiguration config;
};

/// Per-band standardisation over time of [1, bands, T] (unbiased variance, floor of one).
tensor::Array nemotronPerFeatureNormalize(const tensor::Array& mel);

/// `factor` consecutive frames laid end to end, then a bias-free projection to the width.
class NemotronFeatureStacking : public tensor::nn::Module {
 public:
  NemotronFeatureStacking(int64_t features, int64_t factor, int64_t width);
  /// [B, bands, T] -> [B, ceil(T / factor), width].
  tensor::Array operator()(const tensor::Array& mel);

  tensor::nn::Child<tensor::nn::Linear> proj;
  int64_t factor;
};

class NemotronSpeechAttention : public tensor::nn::Module {
 public:
  explicit NemotronSpeechAttention(const NemotronSpeechEncoderConfiguration& config);
  /// x [B, T, width], a boolean key mask broadcastable to [B, heads, T, T].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask);

  tensor::nn::Child<tensor::nn::Linear> qkv, output;
  tensor::nn::Child<tensor::nn::LayerNorm> qNorm, kNorm;
  NemotronSpeechEncoderConfiguration config;
};

class NemotronSpeechFeedForward : public tensor::nn::Module {
 public:
  explicit NemotronSpeechFeedForward(const NemotronSpeechEncoderConfiguration& config);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class NemotronSpeechBlock : public tensor::nn::Module {
 public:
  explicit NemotronSpeechBlock(const NemotronSpeechEncoderConfiguration& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask);
  tensor::nn::Child<tensor::nn::LayerNorm> norm1, norm2;
  tensor::nn::Child<NemotronSpeechAttention> attn;
  tensor::nn::Child<NemotronSpeechFeedForward> ffn;
};

/// Bidirectional pre-norm transformer; callers apply `featureStacking` themselves.
class NemotronSpeechEncoder : public tensor::nn::Module {
 public:
  enum class Stacking { Yes, No };
  NemotronSpeechEncoder(const NemotronSpeechEncoderConfiguration& config, Stacking stacking);
  /// x [B, T, width]; keys at or past `length` are hidden. Returns [B, T, width].
  tensor::Array operator()(const tensor::Array& x, int64_t length);

  tensor::nn::Child<NemotronFeatureStacking> featureStacking;
  tensor::nn::Child<tensor::nn::LayerNorm> embeddingNorm;
  tensor::nn::List<NemotronSpeechBlock> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> finalNorm;
  NemotronSpeechEncoderConfiguration config;
};

class NemotronSpeakerHead : public tensor::nn::Module {
 public:
  explicit NemotronSpeakerHead(const ModulesConfig& modules);
  /// x [B, T, fcDModel] -> probabilities [B, T * subsamplingFactor, numSpeakers].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> projection, hidden, speakers, pairedSpeakers;
  tensor::nn::Child<tensor::nn::Conv1d> upsample;
  tensor::Array silence;
  int64_t factor;
};

/// The speaker cache and FIFO carried across the windows of one call.
struct NemotronSpeakerState {
  NemotronSpeakerState(int64_t width, int64_t numSpeakers, tensor::Dtype dtype);
  tensor::Array cache, cachePredictions, fifo, fifoPredictions;
  bool compressed = false;
};

class NemotronSpeakerEncoder : public tensor::nn::Module {
 public:
  explicit NemotronSpeakerEncoder(const NemotronSpeakerConfiguration& config);
  /// One window of raw log-mel [1, bands, windowFrames] with `leftFrames` of left context:
  /// float32 [coreFrames, numSpeakers] for the core's mel frames; updates `state`.
  tensor::Array step(const tensor::Array& mel, NemotronSpeakerState& state, int64_t coreFrames,
                     int64_t windowFrames, int64_t leftFrames);
  tensor::Dtype dtype() const;

  tensor::nn::Child<NemotronSpeechEncoder> encoder;
  tensor::nn::Child<NemotronSpeakerHead> head;
  tensor::nn::Child<NemotronMelFeatures> preprocessor;
  NemotronSpeakerConfiguration config;
};

/// The speech and speaker branches run window by window and fused.
class NemotronParallelEncoder : public tensor::nn::Module {
 public:
  struct Output {
    tensor::Array embeddings;
    std::optional<tensor::Array> speech;   // [1, N, width]
    std::optional<tensor::Array> speaker;  // [1, factor * N, numSpeakers]
  };
  explicit NemotronParallelEncoder(const NemotronTranscribeConfiguration& config);
  tensor::Array fusion(const tensor::Array& speech, const tensor::Array& speaker);
  /// mel [1, bands, T >= 1].
  Output operator()(const tensor::Array& mel, bool branchOutputs);
  const tensor::Array& speakerKernel() const { return speakerKernel_; }

  tensor::nn::Child<NemotronSpeechEncoder> speech;
  tensor::nn::Child<NemotronSpeakerEncoder> speaker;
  tensor::nn::Child<tensor::nn::LayerNorm> speechNorm, speakerNorm;
  NemotronTranscribeConfiguration config;

 private:
  tensor::Array speakerKernel_;
};

class NemotronPerception : public tensor::nn::Module {
 public:
  explicit NemotronPerception(const NemotronTranscribeConfiguration& config);
  /// Samples -> audio embeddings [1, N, outputDimension] and, when asked, the branch outputs.
  NemotronParallelEncoder::Output operator()(const tensor::Array& audio, bool branchOutputs);

  tensor::nn::Child<NemotronMelFeatures> preprocessor;
  tensor::nn::Child<NemotronParallelEncoder> encoder;
  tensor::nn::Child<tensor::nn::Linear> proj;
};

}  // namespace corvane
