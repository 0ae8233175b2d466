#pragma once

// The Irodori diffusion transformer: noisy patched latents attend jointly to themselves and to
// the per-block keys and values of the text, the speaker reference and the caption; the time
// step (and, for MeanFlow, the step length) drives two low-rank adaptive norms per block.

#include <optional>
#include <utility>
#include <vector>

#include "CorvaneTTS/Echo/EchoDiT.h"
#include "CorvaneTTS/Irodori/IrodoriConditionEncoders.h"
#include "CorvaneTTS/Irodori/IrodoriDurationPredictor.h"
#include "CorvaneTTS/Irodori/IrodoriModernBert.h"
#include "CorvaneTTS/Irodori/IrodoriTTSConfig.h"

namespace corvane {

/// One (keys, values) pair per diffusion block, each [B, L, heads, head width].
using IrodoriContextKV = EchoKeyValueList;

class IrodoriJointAttention : public tensor::nn::Module {
 public:
  /// Throws generation when neither context width is given.
  IrodoriJointAttention(int dim, int numHeads, int textCtxDim, std::optional<int> speakerCtxDim,
                        std::optional<int> captionCtxDim, float eps);

  EchoKeyValues textKeyValues(const tensor::Array& state);
  /// Throw generation without the speaker (caption) projections.
  EchoKeyValues speakerKeyValues(const tensor::Array& state);
  EchoKeyValues captionKeyValues(const tensor::Array& state);

  tensor::Array operator()(const tensor::Array& x, const tensor::Array& textMask,
                           const tensor::Array& cos, const tensor::Array& sin,
                           const EchoKeyValues& text, const std::optional<EchoKeyValues>& speaker,
                           const std::optional<tensor::Array>& speakerMask,
                           const std::optional<EchoKeyValues>& caption,
                           const std::optional<tensor::Array>& captionMask, int offset);

  int numHeads;
  int headDim;
  float scale;
  bool hasSpeakerCondition;
  bool hasCaptionCondition;
  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wkText, wvText, wkSpeaker, wvSpeaker, wkCaption,
      wvCaption, gate, wo;
  tensor::nn::Child<EchoRMSNorm> qNorm, kNorm;
};

class IrodoriDiffusionBlock : public tensor::nn::Module {
 public:
  IrodoriDiffusionBlock(const IrodoriDiTConfig& config);

  tensor::nn::Child<IrodoriJointAttention> attention;
  tensor::nn::Child<EchoMLP> mlp;
  tensor::nn::Child<EchoLowRankAdaLN> attentionAdaLN, mlpAdaLN;
};

class IrodoriDiT : public tensor::nn::Module {
 public:
  /// Throws generation for configurations it cannot build, naming the value.
  explicit IrodoriDiT(const IrodoriDiTConfig& config);

  /// x [B, S, patchedLatentDim], t [B] -> float32 [B, S, patchedLatentDim].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& t,
                           const tensor::Array& textState, const tensor::Array& textMask,
                           const std::optional<tensor::Array>& speakerState = std::nullopt,
                           const std::optional<tensor::Array>& speakerMask = std::nullopt,
                           const std::optional<IrodoriContextKV>& textKV = std::nullopt,
                           const std::optional<IrodoriContextKV>& speakerKV = std::nullopt,
                           int offset = 0,
                           const std::optional<tensor::Array>& captionState = std::nullopt,
                           const std::optional<tensor::Array>& captionMask = std::nullopt,
                           const std::optional<IrodoriContextKV>& captionKV = std::nullopt,
                           const std::optional<tensor::Array>& deltaT = std::nullopt);

  struct ContextKeyValues {
    IrodoriContextKV text;
    std::optional<IrodoriContextKV> speaker;
    std::optional<IrodoriContextKV> caption;
  };
  ContextKeyValues contextKeyValues(const tensor::Array& textState,
                                    const std::optional<tensor::Array>& speakerState,
                                    const std::optional<tensor::Array>& captionState);

  /// The encoder is this network's textEncoder or captionEncoder; states not yet normalised.
  tensor::Array encodeConditionTokens(tensor::nn::Module& encoder, const tensor::Array& ids,
                                      const std::optional<tensor::Array>& mask);

  IrodoriDiTConfig cfg;
  int headDim;
  tensor::nn::Child<IrodoriPretrainedTextBackbone> pretrainedTextBackbone;
  tensor::nn::Child<tensor::nn::Module> textEncoder;
  tensor::nn::Child<EchoRMSNorm> textNorm;
  tensor::nn::Child<IrodoriReferenceLatentEncoder> speakerEncoder;
  tensor::nn::Child<EchoRMSNorm> speakerNorm;
  tensor::nn::Child<tensor::nn::Module> captionEncoder;
  tensor::nn::Child<EchoRMSNorm> captionNorm;
  tensor::nn::Child<IrodoriDurationPredictor> durationPredictor;
  tensor::nn::Child<EchoSequential> condModule, deltaCondModule;
  tensor::nn::Child<tensor::nn::Linear> inProj;
  tensor::nn::List<IrodoriDiffusionBlock> blocks;
  tensor::nn::Child<EchoRMSNorm> outNorm;
  tensor::nn::Child<tensor::nn::Linear> outProj;
};

/// (x [B, N/p, p·D], mask [B, N/p]): frames of a patch side by side, a patch valid only when all
/// its frames are; unchanged for p <= 1.
std::pair<tensor::Array, tensor::Array> patchLatentSequence(const tensor::Array& x,
                                                            const tensor::Array& mask, int p);

}  // namespace corvane
