#pragma once

// The optional duration predictor of an Irodori voice: every text token predicts a non-negative
// share of the length through SwiGLU blocks modulated by the speaker (and, in the dual form, the
// caption); the valid shares are summed. Also the 14 text features it takes as input.

#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/Echo/EchoLayers.h"

namespace corvane {

class IrodoriDurationSwiGLUBlock : public tensor::nn::Module {
 public:
  IrodoriDurationSwiGLUBlock(int hidden, std::optional<int> speakerDim,
                             std::optional<int> captionDim, float eps);
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& cond,
                           const std::optional<tensor::Array>& captionCond);

  tensor::nn::Child<EchoRMSNorm> norm;
  tensor::nn::Child<EchoMLP> mlp;
  tensor::nn::Child<tensor::nn::Linear> modulation, captionModulation;
};

class IrodoriDurationPredictor : public tensor::nn::Module {
 public:
  /// Throws generation for an architecture other than the two token-sum forms.
  IrodoriDurationPredictor(int textDim, int auxDim, int hiddenDim, int numLayers,
                           const std::string& architecture, std::optional<int> speakerDim,
                           std::optional<int> captionDim, float eps);

  /// log(1 + predicted frames) per item, float32 [B].
  tensor::Array operator()(const tensor::Array& textState, const tensor::Array& textMask,
                           const tensor::Array& auxFeatures,
                           const std::optional<tensor::Array>& speakerState,
                           const std::optional<tensor::Array>& hasSpeaker,
                           const std::optional<tensor::Array>& captionState,
                           const std::optional<tensor::Array>& captionMask,
                           const std::optional<tensor::Array>& hasCaption);
  /// [B, speakerDim]: the first speaker position where hasSpeaker, the null speaker elsewhere.
  tensor::Array speakerCondition(int batch, tensor::Dtype dtype,
                                 const std::optional<tensor::Array>& speakerState,
                                 const tensor::Array& hasSpeaker);

  int textDim;
  int auxDim;
  std::optional<int> speakerDim;
  std::optional<int> captionDim;
  std::string architecture;
  std::optional<tensor::Array> nullSpeaker, nullCaption;
  tensor::nn::Child<tensor::nn::Linear> tokenInputProj;
  tensor::nn::List<IrodoriDurationSwiGLUBlock> tokenBlocks;
  tensor::nn::Child<EchoRMSNorm> tokenOutNorm;
  tensor::nn::Child<tensor::nn::Linear> tokenOutProj;
};

/// (x, mask) with every row that has no valid position zeroed and given position 0.
std::pair<tensor::Array, tensor::Array> ensureNonEmptyPoolingMask(const tensor::Array& x,
                                                                  const tensor::Array& mask);

/// Counts the listed emoji, longest entries first, each match consumed whole.
int countListedEmoji(const std::string& text);

/// [B, 14] float32 statistics of each text and its token count; the lists must be of one length
/// (generation error otherwise).
tensor::Array irodoriDurationFeatures(const std::vector<std::string>& texts,
                                      const std::vector<int>& tokenCounts, int maxTokenCount,
                                      const std::vector<bool>& hasReference);

/// Shapes as bracketed lists: "[2, 7, 512]".
std::string irodoriShapeString(const tensor::Shape& shape);

}  // namespace corvane
