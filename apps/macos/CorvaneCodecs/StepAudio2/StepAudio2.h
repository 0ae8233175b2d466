#pragma once

// Step-Audio-2 token-to-waveform: speech tokens and a voice prompt become mel frames by flow
// matching with a diffusion-transformer velocity estimator (the S3Gen conformer encoder in front
// of it), and the Step-Audio-2 HiFT variant turns the mel into 24 kHz audio. Inside the estimator
// activations are channels-last [B, T, C]; the flow's inputs and outputs are channels-first.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "CorvaneCodecs/Common/ConformerEncoder.h"
#include "CorvaneCodecs/HiFT/HiFT.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace stepaudio2 {
/// [N, dim]: cosines then sines of t at exp(-ln(maxPeriod) k / (dim / 2)); a zero column is
/// appended for odd dim.
tensor::Array timestepEmbedding(const tensor::Array& t, int dim, float maxPeriod = 10000.0f);
}  // namespace stepaudio2

/// The estimator's sizes. The defaults are the released model's; smaller ones serve tests.
struct StepAudio2DiTSizes {
  int inChannels = 320;
  int outChannels = 80;
  int dim = 512;
  int depth = 16;
  int numHeads = 8;
  int headDim = 64;
  float mlpRatio = 4.0f;
};

class StepAudio2LayerNormNoAffine : public tensor::nn::Module {
 public:
  explicit StepAudio2LayerNormNoAffine(float eps = 1e-6f) : eps(eps) {}
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
};

class StepAudio2MLP : public tensor::nn::Module {
 public:
  StepAudio2MLP(int inFeatures, std::optional<int> hiddenFeatures = std::nullopt,
                std::optional<int> outFeatures = std::nullopt);
  /// fc2(tanh-gelu(fc1(x))).
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class StepAudio2Attention : public tensor::nn::Module {
 public:
  StepAudio2Attention(int dim, int numHeads, int headDim, bool bias = true);
  /// x [B, T, dim], mask [B, 1, T] or [B, T, T] boolean (true = attend) -> [B, T, dim].
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask = std::nullopt);
  int numHeads, headDim, innerDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> to_q, to_k, to_v;
  tensor::nn::Child<tensor::nn::LayerNorm> q_norm, k_norm;
  tensor::nn::Child<tensor::nn::Linear> proj;
};

class StepAudio2TimestepMLP : public tensor::nn::Module {
 public:
  StepAudio2TimestepMLP(int in, int out);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class StepAudio2TimestepEmbedder : public tensor::nn::Module {
 public:
  explicit StepAudio2TimestepEmbedder(int dim = 512);
  /// t [B] -> [B, dim].
  tensor::Array operator()(const tensor::Array& t);
  int frequencyEmbeddingSize = 256;
  float scale = 1000.0f;
  tensor::nn::Child<StepAudio2TimestepMLP> mlp;
};

class StepAudio2AdaLNModulation : public tensor::nn::Module {
 public:
  StepAudio2AdaLNModulation(int dim, int m);
  /// linear(SiLU(c)) split into m parts along the last axis.
  std::vector<tensor::Array> operator()(const tensor::Array& c);
  int m;
  tensor::nn::Child<tensor::nn::Linear> linear;
};

class StepAudio2CausalConvBlockModules : public tensor::nn::Module {
 public:
  StepAudio2CausalConvBlockModules(int in, int out, int kernel);
  tensor::nn::Child<tensor::nn::Conv1d> conv1;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Conv1d> conv2;
};

/// Two kernel-3 convolutions behind two zero frames each: output frame t sees frames up to t.
class StepAudio2CausalConvBlock : public tensor::nn::Module {
 public:
  explicit StepAudio2CausalConvBlock(int dim);
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask = std::nullopt);
  int kernelSize = 3;
  tensor::nn::Child<StepAudio2CausalConvBlockModules> block;
};

class StepAudio2DiTBlock : public tensor::nn::Module {
 public:
  StepAudio2DiTBlock(int dim, int numHeads, int headDim, float mlpRatio);
  /// Attention, convolution and feed-forward branches, each gated by the time modulation.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& c,
                           const std::optional<tensor::Array>& mask = std::nullopt);
  tensor::nn::Child<StepAudio2LayerNormNoAffine> norm1;
  tensor::nn::Child<StepAudio2Attention> attn;
  tensor::nn::Child<StepAudio2LayerNormNoAffine> norm2;
  tensor::nn::Child<StepAudio2MLP> mlp;
  tensor::nn::Child<StepAudio2LayerNormNoAffine> norm3;
  tensor::nn::Child<StepAudio2CausalConvBlock> conv;
  tensor::nn::Child<StepAudio2AdaLNModulation> adaLN_modulation;
};

class StepAudio2FinalLayer : public tensor::nn::Module {
 public:
  StepAudio2FinalLayer(int dim, int outChannels);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& c);
  tensor::nn::Child<StepAudio2AdaLNModulation> adaLN_modulation;
  tensor::nn::Child<StepAudio2LayerNormNoAffine> norm_final;
  tensor::nn::Child<tensor::nn::Linear> linear;
};

/// The velocity estimator of the Step-Audio-2 flow.
class StepAudio2DiT : public tensor::nn::Module {
 public:
  /// Refuses sizes that are not positive or too large to allocate.
  explicit StepAudio2DiT(const StepAudio2DiTSizes& sizes = {});
  /// x [B, inChannels, T], c [B, 1, dim], mask [B, 1, T] boolean -> velocity [B, outChannels, T].
  virtual tensor::Array operator()(const tensor::Array& x, const tensor::Array& c,
                                   const std::optional<tensor::Array>& mask = std::nullopt);
  int inChannels, outChannels;
  tensor::nn::Child<StepAudio2TimestepEmbedder> t_embedder;
  tensor::nn::Child<tensor::nn::Linear> in_proj;
  tensor::nn::List<StepAudio2DiTBlock> blocks;
  tensor::nn::Child<StepAudio2FinalLayer> final_layer;
};

/// The Euler solver with classifier-free guidance over the DiT, from a fixed noise buffer.
class StepAudio2CausalConditionalCFM : public tensor::nn::Module {
 public:
  static constexpr int kNoiseFrames = 30000;

  StepAudio2CausalConditionalCFM(std::shared_ptr<StepAudio2DiT> estimator, float inferenceCFGRate = 0.7f);
  /// x, mu, cond [B, 80, L], mask [B, 1, L], spks [B, 80], tSpan [n + 1] (n >= 1) -> [B, 80, L].
  tensor::Array solve(tensor::Array x, const tensor::Array& tSpan, const tensor::Array& mu, const tensor::Array& mask,
                      const tensor::Array& spks, const tensor::Array& cond);

  float inferenceCFGRate;
  int outChannels = 80;
  tensor::nn::Child<StepAudio2DiT> estimator;
  tensor::Array rand_noise;
};

struct StepAudio2Prompt {
  StepAudio2Prompt(tensor::Array promptToken, tensor::Array promptTokenLen, tensor::Array promptFeat,
                   std::optional<tensor::Array> promptFeatLen, tensor::Array embedding)
      : promptToken(std::move(promptToken)),
        promptTokenLen(std::move(promptTokenLen)),
        promptFeat(std::move(promptFeat)),
        promptFeatLen(std::move(promptFeatLen)),
        embedding(std::move(embedding)) {}
  StepAudio2Prompt(tensor::Array promptToken, tensor::Array promptTokenLen, tensor::Array promptFeat,
                   tensor::Array embedding)
      : StepAudio2Prompt(std::move(promptToken), std::move(promptTokenLen), std::move(promptFeat), std::nullopt,
                         std::move(embedding)) {}

  tensor::Array promptToken;                  // [1, Tp]
  tensor::Array promptTokenLen;               // [1]
  tensor::Array promptFeat;                   // [1, Fp, 80]
  std::optional<tensor::Array> promptFeatLen; // not consulted
  tensor::Array embedding;                    // [1, 192]
};

class StepAudio2Error : public std::runtime_error {
 public:
  enum class Kind { missingWeights, invalidInput };
  static StepAudio2Error missingWeights(const std::filesystem::path& file) {
    return StepAudio2Error(Kind::missingWeights, "Missing StepAudio2 weights at " + file.string(), file);
  }
  static StepAudio2Error invalidInput(const std::string& message) {
    return StepAudio2Error(Kind::invalidInput, message, {});
  }
  Kind kind() const { return kind_; }
  /// The missing file (missingWeights only).
  const std::filesystem::path& file() const { return file_; }

 private:
  StepAudio2Error(Kind kind, const std::string& description, std::filesystem::path file)
      : std::runtime_error(description), kind_(kind), file_(std::move(file)) {}
  Kind kind_;
  std::filesystem::path file_;
};

/// The sizes of a Step-Audio-2 token-to-waveform model; the defaults are the released model's.
struct StepAudio2Sizes {
  int inputSize = 512;
  int outputSize = 80;
  int spkEmbedDim = 192;
  int vocabSize = 6561;
  StepAudio2DiTSizes estimator;
};

class StepAudio2Flow : public tensor::nn::Module {
 public:
  explicit StepAudio2Flow(const StepAudio2Sizes& sizes = {});
  /// token [1, T] int32, tokenLen [1] -> the mel frames of the new tokens [1, 80, M]. Refuses
  /// (StepAudio2Error::invalidInput) a batch other than 1, more than 2500 tokens with the prompt,
  /// nTimesteps below 1, a prompt of more mel frames than the encoder yields and malformed
  /// prompt arrays, before any work.
  tensor::Array inference(const tensor::Array& token, const tensor::Array& tokenLen, const StepAudio2Prompt& prompt,
                          int nTimesteps);

  int outputSize;
  int vocabSize;
  int preLookaheadLen = 3;
  int upRate = 2;
  tensor::nn::Child<tensor::nn::Embedding> input_embedding;
  tensor::nn::Child<tensor::nn::Linear> spk_embed_affine_layer;
  tensor::nn::Child<UpsampleConformerEncoder> encoder;
  tensor::nn::Child<tensor::nn::Linear> encoder_proj;
  tensor::nn::Child<StepAudio2CausalConditionalCFM> decoder;
};

/// Step-Audio-2 speech tokens plus a prompt to a 24 kHz waveform in the prompt's voice.
class StepAudio2Token2Wav : public tensor::nn::Module {
 public:
  static inline const std::string defaultRepository = "mlx-community/Step-Audio-2-token2wav";

  explicit StepAudio2Token2Wav(const StepAudio2Sizes& sizes = {});
  /// tokens [T] or [1, T] of any integer type -> mel [1, 80, M].
  tensor::Array decodeToMel(const tensor::Array& tokens, const StepAudio2Prompt& prompt, int nTimesteps);
  /// mel [B, 80, M] -> waveform [B, 480 M]; the vocoder's source draws from the global generator.
  tensor::Array vocode(const tensor::Array& mel);
  tensor::Array decode(const tensor::Array& tokens, const StepAudio2Prompt& prompt, int nTimesteps);

  /// Loads "flow.safetensors" and "hift.safetensors" of `directory`: both must supply every
  /// parameter with its shape and nothing else. A missing file is reported, flow first.
  static std::shared_ptr<StepAudio2Token2Wav> fromModelDirectory(const std::filesystem::path& directory,
                                                                 const StepAudio2Sizes& sizes = {});
  /// A reference starting with "/", "." or "~", or naming an existing folder, is a local folder;
  /// otherwise "namespace/name" is a Hub repository.
  static std::shared_ptr<StepAudio2Token2Wav> fromPretrained(const std::string& reference,
                                                             const std::optional<std::string>& hfToken,
                                                             const HubCache& cache, const StepAudio2Sizes& sizes = {});

  /// The checkpoint's positional child names mapped onto the module's.
  static std::map<std::string, tensor::Array> sanitizeFlow(const std::map<std::string, tensor::Array>& weights);
  /// The window dropped and ".conv" inserted before the convolutions' parameter names.
  static std::map<std::string, tensor::Array> sanitizeVocoder(const std::map<std::string, tensor::Array>& weights);

  tensor::nn::Child<StepAudio2Flow> flow;
  tensor::nn::Child<StepAudio2HiFTGenerator> hift;
};

}  // namespace corvane
