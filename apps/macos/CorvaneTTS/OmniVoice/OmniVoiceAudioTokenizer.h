#pragma once

// The OmniVoice audio tokenizer: a DAC-style codec whose encoder joins an acoustic stream with
// HuBERT semantic features before a residual quantizer, and whose decoder turns summed codebook
// vectors back into 24 kHz audio. Activations are channels-first, [batch, channels, time], and
// convolution weights stay in the checkpoint's channel-first layout.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioSemantic.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceConfig.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

struct HubCache;

/// Weight [C_out, C_in, kernel], reordered for the convolution at each call; runs in float32.
class OmniVoiceConv1d : public tensor::nn::Module {
 public:
  OmniVoiceConv1d(int in, int out, int kernel, int stride, int padding, int dilation,
                  bool bias = true);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weight;
  std::optional<tensor::Array> bias;
  int strideVal, paddingVal, dilationVal;
};

/// Weight [C_in, C_out, kernel].
class OmniVoiceConvTranspose1d : public tensor::nn::Module {
 public:
  OmniVoiceConvTranspose1d(int in, int out, int kernel, int stride, int padding,
                           int outputPadding, bool bias = true);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weight;
  std::optional<tensor::Array> bias;
  int strideVal, paddingVal, outputPaddingVal;
};

/// x + sin(αx)² / (α + 1e-9), α of C values.
class SnakeAlpha : public tensor::nn::Module {
 public:
  explicit SnakeAlpha(int channels);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array alpha;
};

class OmniVoiceDACResidualUnit : public tensor::nn::Module {
 public:
  OmniVoiceDACResidualUnit(int channels, int dilation);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<OmniVoiceConv1d> conv1, conv2;
  tensor::nn::Child<SnakeAlpha> snake1, snake2;
};

class OmniVoiceDACDownBlock : public tensor::nn::Module {
 public:
  OmniVoiceDACDownBlock(int in, int out, int stride);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<OmniVoiceDACResidualUnit> resUnit1, resUnit2, resUnit3;
  tensor::nn::Child<SnakeAlpha> snake1;
  tensor::nn::Child<OmniVoiceConv1d> conv1;
};

class OmniVoiceDACUpBlock : public tensor::nn::Module {
 public:
  OmniVoiceDACUpBlock(int in, int out, int stride);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<SnakeAlpha> snake1;
  tensor::nn::Child<OmniVoiceConvTranspose1d> convT1;
  tensor::nn::Child<OmniVoiceDACResidualUnit> resUnit1, resUnit2, resUnit3;
};

class OmniVoiceDACAcousticEncoder : public tensor::nn::Module {
 public:
  explicit OmniVoiceDACAcousticEncoder(const OmniVoiceAudioTokenizerConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<OmniVoiceConv1d> conv1;
  tensor::nn::List<OmniVoiceDACDownBlock> block;
  tensor::nn::Child<SnakeAlpha> snake1;
  tensor::nn::Child<OmniVoiceConv1d> conv2;
};

class OmniVoiceDACAcousticDecoder : public tensor::nn::Module {
 public:
  explicit OmniVoiceDACAcousticDecoder(const OmniVoiceAudioTokenizerConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<OmniVoiceConv1d> conv1;
  tensor::nn::List<OmniVoiceDACUpBlock> block;
  tensor::nn::Child<SnakeAlpha> snake1;
  tensor::nn::Child<OmniVoiceConv1d> conv2;
};

class OmniVoiceQuantizerCodebook : public tensor::nn::Module {
 public:
  OmniVoiceQuantizerCodebook(int size, int dim);
  tensor::Array embed;
};

class OmniVoiceSingleQuantizer : public tensor::nn::Module {
 public:
  OmniVoiceSingleQuantizer(int outputDim, int codebookSize, int codebookDim);

  tensor::nn::Child<OmniVoiceQuantizerCodebook> codebook;
  tensor::nn::Child<tensor::nn::Linear> projectIn, projectOut;
};

class OmniVoiceRVQQuantizer : public tensor::nn::Module {
 public:
  explicit OmniVoiceRVQQuantizer(const OmniVoiceAudioTokenizerConfig& config);
  /// [B, T, outputDim] -> int32 codes [B, T, nCodebooks], nearest entry per stage.
  tensor::Array encode(const tensor::Array& x);
  /// int32 codes [B, K, T] (K <= nCodebooks, values already checked) -> [B, outputDim, T].
  tensor::Array decode(const tensor::Array& codes);

  tensor::nn::List<OmniVoiceSingleQuantizer> quantizers;
  int outputDim;
};

class OmniVoiceAudioTokenizer : public tensor::nn::Module {
 public:
  /// Throws AudioGenerationError.invalidInput naming the field for a configuration the
  /// networks cannot be built from (OmniVoiceAudioTokenizerConfig::validate).
  OmniVoiceAudioTokenizer(const OmniVoiceAudioTokenizerConfig& config, bool includeSemantic);

  /// Waveform [T], [B, T], [B, 1, T] or [B, T, 1] at sampleRate -> codes [nCodebooks, frames]
  /// of the first item. Needs the semantic branch.
  tensor::Array encode(const tensor::Array& waveform);
  /// int codes [K, T] -> one-dimensional float32 waveform.
  tensor::Array decode(const tensor::Array& codes);
  bool hasSemanticBranch() const;
  /// Drops the semantic model, its encoder and fc; waits for encodes in progress.
  void releaseSemanticBranch();

  static kestro::Async<std::shared_ptr<OmniVoiceAudioTokenizer>> fromPretrained(
      const std::string& repoID, const HubCache& cache);
  /// The blocking body of fromPretrained.
  static std::shared_ptr<OmniVoiceAudioTokenizer> load(const std::string& repoID,
                                                       const HubCache& cache);
  /// The quantizer count the codebook keys show (9 without any); throws invalidInput unless
  /// the indices are exactly 0 ... n - 1 with n <= 256.
  static int checkpointCodebookCount(const std::map<std::string, tensor::Array>& weights);
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// The configuration document with the nested sections' keys copied up and n_codebooks
  /// reconciled with the checkpoint's count (the lines printed).
  static OmniVoiceAudioTokenizerConfig reconcileConfig(const std::string& jsonText,
                                                       int checkpointCount);

  OmniVoiceAudioTokenizerConfig config;
  int semanticStride;
  tensor::nn::Child<OmniVoiceDACAcousticEncoder> acousticEncoder;
  tensor::nn::Child<OmniVoiceDACAcousticDecoder> acousticDecoder;
  tensor::nn::Child<OmniVoiceRVQQuantizer> quantizer;
  tensor::nn::Child<tensor::nn::Linear> fc2;
  tensor::nn::Child<HiggsAudioHubertModel> semanticModel;
  tensor::nn::Child<HiggsAudioSemanticEncoder> encoderSemantic;
  tensor::nn::Child<tensor::nn::Linear> fc;

 private:
  mutable std::shared_mutex semanticLock_;
};

/// Removes the optional bias of every OmniVoice convolution under `module` whose key
/// (prefix + path + ".bias") the weights lack.
void omniVoiceDropAbsentBiases(tensor::nn::Module& module,
                               const std::map<std::string, tensor::Array>& weights);

/// The loaders' report of parameters without a tensor and tensors without a parameter: sorted,
/// at most ten names per line.
void omniVoiceKeyReport(const tensor::nn::Module& module,
                        const std::map<std::string, tensor::Array>& weights,
                        const std::string& prefix, const std::string& extraText);

/// "[a, b]".
std::string omniVoiceShape(const tensor::Array& a);

}  // namespace corvane
