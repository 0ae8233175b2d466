#pragma once

// S3Gen: speech tokens plus a voice prompt to mel frames by conditional flow matching, with the
// causal U-Net velocity estimator, the guided Euler / meanflow sampler, the token-to-mel model
// that owns the HiFT vocoder and the CAM++ speaker encoder, and its log-mel front end. Inside the
// U-Net signals are channels-first [B, C, T] with float masks [B, 1, T].

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "CorvaneCodecs/Common/ConformerEncoder.h"
#include "CorvaneCodecs/HiFT/HiFT.h"
#include "CorvaneCodecs/SpeakerEncoders/CAMPPlus.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// [N, 2 (dim / 2)] sines then cosines of scale * t at log-spaced frequencies.
tensor::Array sinusoidalTimestepEmbedding(const tensor::Array& t, int dim, float scale = 1000.0f);

/// A channels-last convolution applied to a channels-first signal.
class S3GenConv1dPT : public tensor::nn::UnaryLayer {
 public:
  S3GenConv1dPT(int in, int out, int kernel, int stride = 1, int padding = 0);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class S3GenConvTranspose1dPT : public tensor::nn::UnaryLayer {
 public:
  S3GenConvTranspose1dPT(int in, int out, int kernel, int stride, int padding);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
};

/// Kernel 3 behind two zero frames: output frame t sees input frames t - 2 ... t.
class S3GenCausalConv1d : public tensor::nn::UnaryLayer {
 public:
  S3GenCausalConv1d(int in, int out);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<S3GenConv1dPT> conv;
  int causalPadding = 2;
};

class S3GenCausalBlock1D : public tensor::nn::Module {
 public:
  S3GenCausalBlock1D(int dim, int dimOut);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask);
  tensor::nn::List<tensor::nn::UnaryLayer> block;
  int dimOut;
};

class S3GenResnetBlock1D : public tensor::nn::Module {
 public:
  S3GenResnetBlock1D(int dim, int dimOut, int timeEmbDim);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask,
                           const tensor::Array& t);
  tensor::nn::Child<S3GenCausalBlock1D> block1, block2;
  tensor::nn::List<tensor::nn::Linear> mlp;
  tensor::nn::Child<S3GenConv1dPT> res_conv;
};

class S3GenDownsample1D : public tensor::nn::UnaryLayer {
 public:
  explicit S3GenDownsample1D(int dim);
  tensor::Array operator()(const tensor::Array& x) override { return conv(x); }
  tensor::nn::Child<S3GenConv1dPT> conv;
};

class S3GenDecoderUpsample1D : public tensor::nn::UnaryLayer {
 public:
  explicit S3GenDecoderUpsample1D(int dim);
  tensor::Array operator()(const tensor::Array& x) override { return conv(x); }
  tensor::nn::Child<S3GenConvTranspose1dPT> conv;
};

/// Channels-last self-attention with an optional frame mask [B, T] (positive = valid).
class S3GenSelfAttention : public tensor::nn::Module {
 public:
  S3GenSelfAttention(int queryDim, int heads, int headDim);
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);
  int numHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> to_q, to_k, to_v;
  tensor::nn::List<tensor::nn::Linear> to_out;
};

class S3GenGELU : public tensor::nn::Module {
 public:
  S3GenGELU(int dim, int inner);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> proj;
};

class S3GenFeedForward : public tensor::nn::Module {
 public:
  S3GenFeedForward(int dim, int mult);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<S3GenGELU> gelu_gate;
  tensor::nn::Child<tensor::nn::Linear> out_proj;
};

class S3GenTransformerBlock : public tensor::nn::Module {
 public:
  S3GenTransformerBlock(int dim, int heads, int headDim);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask);
  tensor::nn::Child<tensor::nn::LayerNorm> norm1;
  tensor::nn::Child<S3GenSelfAttention> attn1;
  tensor::nn::Child<tensor::nn::LayerNorm> norm3;
  tensor::nn::Child<S3GenFeedForward> ff;
};

class S3GenTimestepEmbedding : public tensor::nn::Module {
 public:
  S3GenTimestepEmbedding(int inChannels, int timeEmbedDim);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> linear_1, linear_2;
};

class S3GenDownBlock : public tensor::nn::Module {
 public:
  S3GenDownBlock(int in, int out, int timeDim, int nBlocks, int heads, int headDim, bool isLast);
  /// (output, skip).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& mask,
                                                     const tensor::Array& t);
  tensor::nn::Child<S3GenResnetBlock1D> resnet;
  tensor::nn::List<S3GenTransformerBlock> transformer_blocks;
  tensor::nn::Child<tensor::nn::UnaryLayer> downsample;
  bool isLast;
};

class S3GenMidBlock : public tensor::nn::Module {
 public:
  S3GenMidBlock(int width, int timeDim, int nBlocks, int heads, int headDim);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask,
                           const tensor::Array& t);
  tensor::nn::Child<S3GenResnetBlock1D> resnet;
  tensor::nn::List<S3GenTransformerBlock> transformer_blocks;
};

class S3GenUpBlock : public tensor::nn::Module {
 public:
  S3GenUpBlock(int in, int out, int timeDim, int nBlocks, int heads, int headDim, bool isLast);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& skip,
                           const tensor::Array& mask, const tensor::Array& t);
  tensor::nn::Child<S3GenResnetBlock1D> resnet;
  tensor::nn::List<S3GenTransformerBlock> transformer_blocks;
  tensor::nn::Child<tensor::nn::UnaryLayer> upsample;
  bool isLast;
};

/// The U-Net velocity estimator of the mel flow.
class S3GenConditionalDecoder : public tensor::nn::Module {
 public:
  /// Refuses an input width below 4 (the time embedding's frequencies need it) and an empty
  /// channel list.
  S3GenConditionalDecoder(int inChannels, int outChannels, const std::vector<int>& channels,
                          int nBlocks, int numMidBlocks, int numHeads, int attentionHeadDim,
                          bool meanflow);
  /// x [B, O, T], mask [B, 1, T], mu [B, O', T], t [B] or a scalar, spks [B, S], cond
  /// [B, O'', T], r like t (meanflow only) -> the velocity [B, O, T].
  virtual tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask,
                                   const tensor::Array& mu, const tensor::Array& t,
                                   const std::optional<tensor::Array>& spks = std::nullopt,
                                   const std::optional<tensor::Array>& cond = std::nullopt,
                                   const std::optional<tensor::Array>& r = std::nullopt);
  tensor::Array timeEmbedding(const tensor::Array& t, const std::optional<tensor::Array>& r);

  int64_t inChannels, outChannels;
  bool meanflow;
  tensor::nn::Child<S3GenTimestepEmbedding> time_mlp;
  tensor::nn::Child<tensor::nn::Linear> time_embed_mixer;
  tensor::nn::List<S3GenDownBlock> down_blocks;
  tensor::nn::List<S3GenMidBlock> mid_blocks;
  tensor::nn::List<S3GenUpBlock> up_blocks;
  tensor::nn::Child<S3GenCausalBlock1D> final_block;
  tensor::nn::Child<S3GenConv1dPT> final_proj;
};

/// Mel generation by integrating the estimator's velocity from noise (time 0) to data (time 1).
class CausalConditionalCFM : public tensor::nn::Module {
 public:
  static constexpr int kNoiseFrames = 15000;

  /// The standard mode seeds the global generator with 0 and draws the fixed noise table.
  CausalConditionalCFM(std::shared_ptr<S3GenConditionalDecoder> estimator, bool meanflow,
                       int nFeats = 80);
  /// mu [B, 80, T], mask [B, 1, T] -> mel [B, 80, T]. Refuses nTimesteps below 1 (below 0 in
  /// the meanflow mode) and, in the standard mode, more frames than the noise table holds.
  tensor::Array operator()(const tensor::Array& mu, const tensor::Array& mask, int nTimesteps,
                           const std::optional<tensor::Array>& spks = std::nullopt,
                           const std::optional<tensor::Array>& cond = std::nullopt,
                           const std::optional<tensor::Array>& noisedMels = std::nullopt);
  /// Guided Euler steps over tSpan (at least two times); stops early, returning the current x,
  /// when the calling task is cancelled.
  tensor::Array solveEuler(tensor::Array x, const tensor::Array& tSpan, const tensor::Array& mu,
                           const tensor::Array& mask, const std::optional<tensor::Array>& spks,
                           const std::optional<tensor::Array>& cond);

  float sigmaMin = 1e-6f;
  float cfgRate = 0.7f;
  bool meanflow;
  std::string tScheduler = "cosine";
  int64_t nFeats;
  std::optional<tensor::Array> randNoise;
  tensor::nn::Child<S3GenConditionalDecoder> estimator;
};

/// S3Gen: speech tokens (two mel frames each), a prompt and a speaker x-vector to 24 kHz audio
/// in the prompt's voice.
class CausalMaskedDiffWithXvec : public tensor::nn::Module {
 public:
  using Settings = std::map<std::string, std::string>;
  /// The settings maps are accepted and not consulted: the encoder and estimator sizes are
  /// fixed. The standard mode (meanflow false) seeds the global generator with 0.
  CausalMaskedDiffWithXvec(int inputSize = 512, int outputSize = 80, int spkEmbedDim = 192,
                           int vocabSize = 6561, int decoderInChannels = 320,
                           const std::optional<Settings>& encoderConfig = std::nullopt,
                           const std::optional<Settings>& decoderConfig = std::nullopt,
                           bool meanflow = false);
  /// token [1, Tt] and promptToken [1, Tp] ids, their lengths [1], promptFeat [1, Tm, 80],
  /// embedding [1, 192] -> the mel of the new tokens [1, 80, Tg]. Refuses a batch other than 1,
  /// more than 2500 tokens in all and a step count the sampler cannot take, before any work.
  tensor::Array inference(const tensor::Array& token, const tensor::Array& tokenLen,
                          const tensor::Array& promptToken, const tensor::Array& promptTokenLen,
                          const tensor::Array& promptFeat, const tensor::Array& embedding,
                          int nTimesteps, bool streaming = false);
  /// (waveform [1, 480 T], excitation [1, 1, 480 T]).
  std::pair<tensor::Array, tensor::Array> vocoder(const tensor::Array& mel);
  CAMPPlus& speakerEncoder() { return *speaker_encoder; }

  int64_t outputSize, vocabSize;
  int64_t tokenMelRatio = 2;
  int64_t preLookaheadLen = 3;
  bool meanflow;
  tensor::nn::Child<tensor::nn::Embedding> input_embedding;
  tensor::nn::Child<tensor::nn::Linear> spk_embed_affine_layer;
  tensor::nn::Child<UpsampleConformerEncoder> encoder;
  tensor::nn::Child<tensor::nn::Linear> encoder_proj;
  tensor::nn::Child<CausalConditionalCFM> decoder;
  tensor::nn::Child<HiFTGenerator> mel2wav;
  tensor::nn::Child<CAMPPlus> speaker_encoder;
};

/// Natural-log mel spectrogram [B, numMels, frames] of y [N] or [B, N], reflect-padded by
/// (nFft - hopSize) / 2 before a centred symmetric-Hann STFT. Refuses winSize other than nFft
/// and audio too short to frame.
tensor::Array s3genMelSpectrogram(const tensor::Array& y, int nFft, int numMels, int samplingRate,
                                  int hopSize, int winSize, int fmin, int fmax);

/// The sample rate of the Step-Audio-2 token-to-waveform output.
inline constexpr int stepAudio2SampleRate = 24000;

}  // namespace corvane
