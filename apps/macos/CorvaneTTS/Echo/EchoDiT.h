#pragma once

// The Echo diffusion transformer: a block of noisy latents attends jointly to itself and to the
// per-block keys and values of the text, the speaker reference and optionally the latents that
// precede it; the diffusion time drives two low-rank adaptive norms per block.

#include <optional>
#include <utility>
#include <vector>

#include "CorvaneTTS/Echo/EchoLayers.h"

namespace corvane {

/// (keys, values), each [B, length, heads, head width].
using EchoKeyValues = std::pair<tensor::Array, tensor::Array>;
/// One pair per transformer block, in block order.
using EchoKeyValueList = std::vector<EchoKeyValues>;

/// Half of the heads (floor(H / 2), the first ones) take the rotary positions; the rest pass.
tensor::Array echoApplyRotaryToHalfHeads(const tensor::Array& x, const tensor::Array& cos,
                                         const tensor::Array& sin);

class EchoJointAttention : public tensor::nn::Module {
 public:
  EchoJointAttention(int modelSize, int numHeads, int textModelSize, int speakerModelSize,
                     int speakerPatchSize, bool useLatentKV, float eps);

  EchoKeyValues textKeyValues(const tensor::Array& states);
  EchoKeyValues speakerKeyValues(const tensor::Array& states);
  /// Throws invalidInput when the latent-prefix projections were not built.
  EchoKeyValues latentKeyValues(const tensor::Array& states, const tensor::Array& cos,
                                const tensor::Array& sin);

  /// x [B, T, C]; cos and sin with at least start + T rows. The prefix keys of patch j are
  /// visible only when j * speakerPatchSize < start.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& textMask,
                           const tensor::Array& speakerMask, const tensor::Array& cos,
                           const tensor::Array& sin, const EchoKeyValues& text,
                           const EchoKeyValues& speaker, std::optional<int> start = std::nullopt,
                           const std::optional<EchoKeyValues>& latent = std::nullopt);

  int speakerPatchSize;
  int numHeads;
  int headDim;
  float scale;
  bool useLatentKV;
  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wkText, wvText, wkSpeaker, wvSpeaker, wkLatent,
      wvLatent;
  tensor::nn::Child<EchoRMSNorm> qNorm, kNorm;
  tensor::nn::Child<tensor::nn::Linear> gate, wo;
};

class EchoTransformerBlock : public tensor::nn::Module {
 public:
  EchoTransformerBlock(int modelSize, int numHeads, int textModelSize, int speakerModelSize,
                       int speakerPatchSize, bool useLatentKV, int intermediateSize, int adalnRank,
                       float eps);

  tensor::Array operator()(const tensor::Array& h, const tensor::Array& cond,
                           const tensor::Array& textMask, const tensor::Array& speakerMask,
                           const tensor::Array& cos, const tensor::Array& sin,
                           const EchoKeyValues& text, const EchoKeyValues& speaker,
                           std::optional<int> start, const std::optional<EchoKeyValues>& latent);

  tensor::nn::Child<EchoJointAttention> attention;
  tensor::nn::Child<EchoMLP> mlp;
  tensor::nn::Child<EchoLowRankAdaLN> attentionAdaLN, mlpAdaLN;
};

class EchoDiT : public tensor::nn::Module {
 public:
  EchoDiT(int latentSize, int modelSize, int numLayers, int numHeads, int intermediateSize,
          float normEps, int textVocabSize, int textModelSize, int textNumLayers, int textNumHeads,
          int textIntermediateSize, int speakerPatchSize, int speakerModelSize,
          int speakerNumLayers, int speakerNumHeads, int speakerIntermediateSize,
          int timestepEmbedSize, int adalnRank, bool enableBlockwiseModules);

  /// tokens [B, S] -> S keys per block.
  EchoKeyValueList textKeyValues(const tensor::Array& tokens,
                                 const std::optional<tensor::Array>& mask);
  /// latents [B, T, latentSize] -> floor(T / speakerPatchSize) keys per block.
  EchoKeyValueList speakerKeyValues(const tensor::Array& latents);
  /// The preceding latents [B, Lp, latentSize] at their patches' first-frame positions; throws
  /// invalidInput without the latent-prefix modules, whatever the length.
  EchoKeyValueList latentPrefixKeyValues(const tensor::Array& prefix);

  /// x [N, T, latentSize], t [N], textMask [N, S], speaker frame mask [N, Tspk] -> [N, T,
  /// latentSize].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& t,
                           const tensor::Array& textMask, const tensor::Array& speakerFrameMask,
                           const EchoKeyValueList& text, const EchoKeyValueList& speaker,
                           int start = 0,
                           const std::optional<EchoKeyValueList>& latent = std::nullopt);

  /// Rows of the output projection's weight.
  int latentSize() const { return outProj->weight.shape(0); }

  int speakerPatchSize;
  int timestepEmbedSize;
  bool enableBlockwiseModules;
  int headDim;
  tensor::nn::Child<EchoTextEncoder> textEncoder;
  tensor::nn::Child<EchoSpeakerEncoder> speakerEncoder;
  tensor::nn::Child<EchoSpeakerEncoder> latentEncoder;
  tensor::nn::Child<EchoRMSNorm> latentNorm;
  tensor::nn::Child<EchoRMSNorm> textNorm, speakerNorm;
  tensor::nn::Child<EchoSequential> condModule;
  tensor::nn::Child<tensor::nn::Linear> inProj;
  tensor::nn::List<EchoTransformerBlock> blocks;
  tensor::nn::Child<EchoRMSNorm> outNorm;
  tensor::nn::Child<tensor::nn::Linear> outProj;
};

/// The message of a network without latent-prefix modules asked for prefix keys.
inline constexpr const char* kEchoLatentPrefixDisabled =
    "Latent prefix modules are disabled. Use deleteBlockwiseModules=false to enable blockwise "
    "generation.";

}  // namespace corvane
