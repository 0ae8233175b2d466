#pragma once

// The layer library of the diffusion-transformer voices (Echo, and Irodori after it): norms that
// compute in float32, the SwiGLU feed-forward, the low-rank adaptive norm, the gated self-attention
// with per-head query and key norms, the encoder block, the text and latent-patch encoders, and
// the rotary, timestep and mask services. Children sit under their lowerCamelCase field names.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// Root mean square norm over the last axis with a gain of any shape that broadcasts against
/// the trailing axes ([H, D] gives every head its own gains). Float32 inside, x's type out.
class EchoRMSNorm : public tensor::nn::UnaryLayer {
 public:
  EchoRMSNorm(const tensor::Shape& shape, float eps);
  tensor::Array operator()(const tensor::Array& x) override;

  float eps;
  tensor::Array weight;
};

/// w2(silu(w1(x)) * w3(x)), no biases.
class EchoMLP : public tensor::nn::UnaryLayer {
 public:
  EchoMLP(int dim, int hidden);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> w1, w3, w2;
};

/// An RMS norm without gain whose shift, scale and gate come from a conditioning vector
/// [..., 3 * modelSize]: each third passes a low-rank correction on top of itself.
class EchoLowRankAdaLN : public tensor::nn::Module {
 public:
  EchoLowRankAdaLN(int modelSize, int rank, float eps);
  /// (normalised and modulated x in x's type, gate).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& cond);

  float eps;
  tensor::nn::Child<tensor::nn::Linear> shiftDown, scaleDown, gateDown, shiftUp, scaleUp, gateUp;
};

/// Multi-head self-attention with per-head query and key norms, interleaved rotary positions on
/// every head, an optional causal mask and a sigmoid gate before the output projection.
class EchoSelfAttention : public tensor::nn::Module {
 public:
  EchoSelfAttention(int modelSize, int numHeads, bool isCausal, float eps);
  /// x [B, T, C]; keyMask [B, T] (true: may be attended); cos, sin at least T rows.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& keyMask,
                           const tensor::Array& cos, const tensor::Array& sin);

  int numHeads;
  int headDim;
  bool isCausal;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wo, gate;
  tensor::nn::Child<EchoRMSNorm> qNorm, kNorm;
};

/// Pre-norm residual block: attention, then feed-forward.
class EchoEncoderTransformerBlock : public tensor::nn::Module {
 public:
  EchoEncoderTransformerBlock(int modelSize, int numHeads, bool isCausal, int intermediateSize,
                              float eps);
  tensor::Array operator()(const tensor::Array& h, const std::optional<tensor::Array>& keyMask,
                           const tensor::Array& cos, const tensor::Array& sin);

  tensor::nn::Child<EchoSelfAttention> attention;
  tensor::nn::Child<EchoMLP> mlp;
  tensor::nn::Child<EchoRMSNorm> attentionNorm, mlpNorm;
};

/// An ordered list of one-input layers under "layers"; parameterless members keep their index.
class EchoSequential : public tensor::nn::Sequential {
 public:
  using tensor::nn::Sequential::Sequential;
};

/// Byte embeddings through non-causal blocks; no final norm.
class EchoTextEncoder : public tensor::nn::Module {
 public:
  EchoTextEncoder(int vocabSize, int modelSize, int numLayers, int numHeads, int intermediateSize,
                  float eps);
  /// tokens [B, S] -> [B, S, modelSize]; mask [B, S] hides padded keys.
  tensor::Array operator()(const tensor::Array& tokens, const std::optional<tensor::Array>& mask);

  tensor::nn::Child<tensor::nn::Embedding> textEmbedding;
  tensor::nn::List<EchoEncoderTransformerBlock> blocks;
  int headDim;
};

/// Latent frames in patches of patchSize through causal blocks.
class EchoSpeakerEncoder : public tensor::nn::Module {
 public:
  EchoSpeakerEncoder(int latentSize, int patchSize, int modelSize, int numLayers, int numHeads,
                     int intermediateSize, float eps);
  /// latents [B, T, latentSize] -> [B, floor(T / patchSize), modelSize].
  tensor::Array operator()(const tensor::Array& latents);

  tensor::nn::Child<tensor::nn::Linear> inProj;
  tensor::nn::List<EchoEncoderTransformerBlock> blocks;
  int patchSize;
  int headDim;
};

/// Throws invalidInput (naming `what`) unless numHeads >= 1 splits modelSize into heads of an
/// even width, as the rotary pairs need.
void echoRequireHeads(int modelSize, int numHeads, const char* what);
/// Rows start ..< start + count of a [rows, columns] table.
tensor::Array echoTableRows(const tensor::Array& table, int start, int count);

/// (cos, sin) float32 [length, ceil(dim / 2)] of angles position * theta^(-2i / dim).
std::pair<tensor::Array, tensor::Array> echoRotaryTable(int dim, int length, float theta);
/// Rotates the interleaved channel pairs (2i, 2i + 1) of x [B, T, H, D] by the rows of cos and
/// sin [T, D / 2].
tensor::Array echoApplyRotary(const tensor::Array& x, const tensor::Array& cos,
                              const tensor::Array& sin);
/// cos then sin of t * 1000 * 10000^(-i / half), [..., dim] in t's type; dim must be even.
tensor::Array echoTimestepEmbedding(const tensor::Array& t, int dim);
/// 0 where the mask is true, -1e9 where it is false, float32, with a new axis 1.
tensor::Array echoMaskBias(const tensor::Array& mask);

}  // namespace corvane
