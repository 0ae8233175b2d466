#pragma once

// The building blocks the VibeVoice voices share: the checkpoint key renaming, the causal
// (optionally depthwise) convolution and the trimmed transposed convolution with their streaming
// cache, the acoustic tokenizer (encoder and decoder), the speech connector, the end-of-speech
// classifier, the adaptive-norm diffusion head and the DPM-Solver++ noise schedule.
// Tensors are channels last: [batch, time, channels].

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// A checkpoint key as the module path of the networks below: a leading "model." dropped, the
/// sequential wrappers and doubled convolution levels removed, numbered heads named.
std::string sanitizeVibeVoiceKey(const std::string& key);

/// Per-layer streaming state, keyed by the layer object: the input frames a causal convolution
/// still needs, or the output tail a transposed convolution still has to add.
class VibeVoiceConvolutionCache {
 public:
  std::map<const void*, tensor::Array> state;
};

/// A causal 1-D convolution: `kernel − stride` frames of left context, the end padded so that a
/// whole sequence gives ⌈T / stride⌉ frames. The depthwise form sums its taps in float32.
class VibeVoiceSynthesisConv : public tensor::nn::Module {
 public:
  VibeVoiceSynthesisConv(int inputChannels, int outputChannels, int kernel, int stride,
                         bool depthwise, bool bias);
  /// With a cache the length must be a multiple of the stride (std::invalid_argument).
  tensor::Array forward(const tensor::Array& x, VibeVoiceConvolutionCache* cache = nullptr);

  tensor::nn::Child<tensor::nn::Conv1d> conv;
  int padding;
  int stride;
  int inputChannels;
  bool depthwise;
};

/// An upsampling transposed convolution (kernel 2r, stride r) whose output is trimmed to T·r
/// frames; with a cache the spilled tail is added to the next chunk.
class VibeVoiceSynthesisTransposeConv : public tensor::nn::Module {
 public:
  VibeVoiceSynthesisTransposeConv(int inputChannels, int outputChannels, int kernel, int stride,
                                  bool bias);
  tensor::Array forward(const tensor::Array& x, VibeVoiceConvolutionCache* cache = nullptr);

  tensor::nn::Child<tensor::nn::ConvTransposed1d> convtr;
  int stride;
  int padding;
};

struct VibeVoiceAcousticConfig {
  int channels = 1;
  bool causal = true;
  int vaeDim = 64;
  int encoderNFilters = 32;
  std::vector<int> encoderRatios = {8, 5, 5, 4, 2, 2};
  std::vector<int> encoderDepths = {3, 3, 3, 3, 3, 3, 8};
  int decoderNFilters = 32;
  std::optional<std::vector<int>> decoderRatios;
  std::optional<std::vector<int>> decoderDepths;
  bool convBias = true;
  bool disableLastNorm = true;
  float layernormEps = 1e-5f;
  float layerScaleInitValue = 1e-6f;
  float fixStd = 0.5f;

  /// Absent keys keep their defaults; a value of the wrong type throws DecodingError. Depth
  /// lists may be "-"-joined strings.
  static VibeVoiceAcousticConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::json encode() const;

  std::vector<int> resolvedDecoderRatios() const;
  std::vector<int> resolvedDecoderDepths() const;
  /// The product of the decoder's ratios: samples per latent frame (0 when it overflows int).
  std::int64_t hopLength() const;
  /// The decoder's stage widths, from the stem to the last stage; empty when the configuration
  /// cannot be built (lists of mismatched length, ratios below 1, negative depths, widths below 1
  /// or beyond int, or a hop beyond int).
  std::vector<int> decoderWidths() const;
  /// The same for the encoder's stages.
  std::vector<int> encoderWidths() const;
};

class VibeVoiceSynthesisFFN : public tensor::nn::Module {
 public:
  VibeVoiceSynthesisFFN(int width, bool bias);
  tensor::Array forward(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class VibeVoiceSynthesisBlock : public tensor::nn::Module {
 public:
  VibeVoiceSynthesisBlock(int width, const VibeVoiceAcousticConfig& config);
  tensor::Array forward(const tensor::Array& x, VibeVoiceConvolutionCache* cache = nullptr);
  tensor::nn::Child<tensor::nn::RMSNorm> norm, ffnNorm;
  tensor::nn::Child<VibeVoiceSynthesisConv> mixer;
  tensor::nn::Child<VibeVoiceSynthesisFFN> ffn;
  std::optional<tensor::Array> gamma, ffnGamma;
};

class VibeVoiceSynthesisStage : public tensor::nn::Module {
 public:
  VibeVoiceSynthesisStage(int depth, int width, const VibeVoiceAcousticConfig& config);
  tensor::Array forward(const tensor::Array& x, VibeVoiceConvolutionCache* cache = nullptr);
  tensor::nn::List<VibeVoiceSynthesisBlock> blocks;
};

/// The decoder's stem (a convolution) or one of its upsampling steps (a transposed convolution).
class VibeVoiceSynthesisUpsample : public tensor::nn::Module {
 public:
  explicit VibeVoiceSynthesisUpsample(std::shared_ptr<VibeVoiceSynthesisConv> conv);
  explicit VibeVoiceSynthesisUpsample(std::shared_ptr<VibeVoiceSynthesisTransposeConv> convtr);
  tensor::Array forward(const tensor::Array& x, VibeVoiceConvolutionCache* cache = nullptr);
  tensor::nn::Child<VibeVoiceSynthesisConv> conv;
  tensor::nn::Child<VibeVoiceSynthesisTransposeConv> convtr;
};

class VibeVoiceSynthesisEncoder : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for a configuration encoderWidths() refuses.
  explicit VibeVoiceSynthesisEncoder(const VibeVoiceAcousticConfig& config);
  /// Waveform [B, T] or [B, T, channels] to latent means [B, ⌈T / R⌉, vaeDim].
  tensor::Array forward(const tensor::Array& x, VibeVoiceConvolutionCache* cache = nullptr);
  tensor::nn::List<VibeVoiceSynthesisConv> downsampleLayers;
  tensor::nn::List<VibeVoiceSynthesisStage> stages;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<VibeVoiceSynthesisConv> head;
};

class VibeVoiceSynthesisDecoder : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for a configuration decoderWidths() refuses.
  explicit VibeVoiceSynthesisDecoder(const VibeVoiceAcousticConfig& config);
  /// Latents [B, N, vaeDim] to the waveform [B, N × hopLength, channels].
  tensor::Array forward(const tensor::Array& x, VibeVoiceConvolutionCache* cache = nullptr);
  tensor::nn::List<VibeVoiceSynthesisUpsample> upsampleLayers;
  tensor::nn::List<VibeVoiceSynthesisStage> stages;
  tensor::nn::Child<VibeVoiceSynthesisConv> head;
};

class VibeVoiceAcousticTokenizer : public tensor::nn::Module {
 public:
  enum class Encoder { include, omit };
  VibeVoiceAcousticTokenizer(const VibeVoiceAcousticConfig& config, Encoder encoder);
  tensor::nn::Child<VibeVoiceSynthesisEncoder> encoder;
  tensor::nn::Child<VibeVoiceSynthesisDecoder> decoder;
};

struct VibeVoiceDiffusionConfig {
  int hiddenSize = 896;
  int headLayers = 4;
  float headFFNRatio = 3.0f;
  float rmsNormEps = 1e-5f;
  int latentSize = 64;
  std::string predictionType = "v_prediction";
  int ddpmNumSteps = 1000;
  int ddpmNumInferenceSteps = 20;
  std::string ddpmBetaSchedule = "cosine";

  static VibeVoiceDiffusionConfig decode(const nlohmann::json& object,
                                         const std::string& path = "");
  nlohmann::json encode() const;
  /// Int(headFFNRatio × hiddenSize), the product in float32 truncated toward zero; absent when it
  /// is not finite or outside 1 … INT_MAX.
  std::optional<int> ffnWidth() const;
};

class VibeVoiceSpeechConnector : public tensor::nn::Module {
 public:
  VibeVoiceSpeechConnector(int inputSize, int outputSize, float eps);
  tensor::Array forward(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> fc1;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> fc2;
};

class VibeVoiceBinaryClassifier : public tensor::nn::Module {
 public:
  explicit VibeVoiceBinaryClassifier(int hiddenSize);
  /// One logit [..., 1].
  tensor::Array forward(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class VibeVoiceTimestepMLP : public tensor::nn::Module {
 public:
  explicit VibeVoiceTimestepMLP(int hiddenSize);
  tensor::Array forward(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class VibeVoiceTimestepEmbedder : public tensor::nn::Module {
 public:
  explicit VibeVoiceTimestepEmbedder(int hiddenSize);
  /// Timesteps [N] to [N, hidden].
  tensor::Array forward(const tensor::Array& t);
  /// The 256-wide sinusoidal features before the MLP, in t's element type (float32 for ints).
  static tensor::Array frequencies(const tensor::Array& t);
  tensor::nn::Child<VibeVoiceTimestepMLP> mlp;
};

class VibeVoiceDiffusionFFN : public tensor::nn::Module {
 public:
  VibeVoiceDiffusionFFN(int hiddenSize, int ffnWidth);
  tensor::Array forward(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> gate, up, down;
};

class VibeVoiceAdaLN : public tensor::nn::Module {
 public:
  VibeVoiceAdaLN(int hiddenSize, int parts);
  /// The modulation split into `parts` equal pieces along the last axis.
  std::vector<tensor::Array> forward(const tensor::Array& c);
  tensor::nn::Child<tensor::nn::Linear> linear;
  int parts;
};

class VibeVoiceDiffusionLayer : public tensor::nn::Module {
 public:
  VibeVoiceDiffusionLayer(int hiddenSize, int ffnWidth, float eps);
  tensor::Array forward(const tensor::Array& x, const tensor::Array& c);
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<VibeVoiceDiffusionFFN> ffn;
  tensor::nn::Child<VibeVoiceAdaLN> modulation;
};

class VibeVoiceDiffusionFinal : public tensor::nn::Module {
 public:
  VibeVoiceDiffusionFinal(int hiddenSize, int latentSize, float eps);
  tensor::Array forward(const tensor::Array& x, const tensor::Array& c);
  tensor::nn::Child<tensor::nn::Linear> linear;
  tensor::nn::Child<VibeVoiceAdaLN> modulation;
  float epsilon;
};

class VibeVoiceDiffusionHead : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument when ffnWidth() is absent or headLayers is negative.
  explicit VibeVoiceDiffusionHead(const VibeVoiceDiffusionConfig& config);
  /// Noisy latents [B, latent] under the summed condition [B, hidden] to the prediction.
  tensor::Array forward(const tensor::Array& x, const tensor::Array& c);
  tensor::nn::Child<tensor::nn::Linear> noisyProjection, conditionProjection;
  tensor::nn::Child<VibeVoiceTimestepEmbedder> timestepEmbedder;
  tensor::nn::List<VibeVoiceDiffusionLayer> layers;
  tensor::nn::Child<VibeVoiceDiffusionFinal> finalLayer;
};

/// The noise schedule of the diffusion head's training and the multistep DPM-Solver++ (second
/// order, first at a run's first and last step).
class VibeVoiceDPMSolver {
 public:
  /// Throws std::invalid_argument for fewer than one training step.
  VibeVoiceDPMSolver(int trainingSteps, const std::string& betaSchedule,
                     const std::string& predictionType);
  /// 1 ≤ n ≤ training steps, else std::invalid_argument.
  void setTimesteps(int n);
  /// The next sample in the model output's element type; std::invalid_argument after the last
  /// timestep.
  tensor::Array step(const tensor::Array& modelOutput, const tensor::Array& sample);

  std::vector<float> betas;
  std::vector<float> trainingAlpha;
  std::string predictionType;
  std::vector<int> timesteps;
  std::vector<float> alpha, sigma, lambda;
  int index = 0;
  std::optional<tensor::Array> previous;
};

}  // namespace corvane
