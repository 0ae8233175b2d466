#pragma once

// The voice prefix of the T3 token models: a speaker vector, the prompt speech tokens resampled
// by a perceiver to a fixed number of positions, and an emotion vector.

#include <optional>

#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"
#include "Tensor/NN/NN.h"

namespace corvane {

struct T3Cond {
  /// A missing emotion value is the scalar 0.5.
  explicit T3Cond(tensor::Array speakerEmb, std::optional<tensor::Array> clapEmb = std::nullopt,
                  std::optional<tensor::Array> condPromptSpeechTokens = std::nullopt,
                  std::optional<tensor::Array> condPromptSpeechEmb = std::nullopt,
                  std::optional<tensor::Array> emotionAdv = std::nullopt);

  tensor::Array speakerEmb;
  std::optional<tensor::Array> clapEmb;
  std::optional<tensor::Array> condPromptSpeechTokens;
  std::optional<tensor::Array> condPromptSpeechEmb;
  tensor::Array emotionAdv;
};

/// A learned table of positions, under "emb".
class LearnedPositionEmbeddings : public tensor::nn::Module {
 public:
  /// `init` is the spread of the initial values, which the checkpoint replaces.
  LearnedPositionEmbeddings(int seqLen, int modelDim, float init = 0.02f);
  /// Rows 0 ..< T for T the length of axis 1 of x: [T, modelDim].
  tensor::Array operator()(const tensor::Array& x);
  /// [1, 1, modelDim].
  tensor::Array getFixedEmbedding(int position);
  /// The rows of ids [T] (as [1, T, D]) or [B, T].
  tensor::Array getFixedEmbedding(const tensor::Array& ids);

  int seqLen;
  tensor::nn::Child<tensor::nn::Embedding> emb;
};

class AttentionQKV : public tensor::nn::Module {
 public:
  AttentionQKV(int nHeads, int headDim, float scale);
  tensor::Array splitHeads(const tensor::Array& x) const;
  tensor::Array mergeHeads(const tensor::Array& x) const;
  tensor::Array operator()(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                           const std::optional<tensor::Array>& mask = std::nullopt);
  int nHeads, headDim;
  float scale;
};

class AttentionBlock : public tensor::nn::Module {
 public:
  AttentionBlock(int channels, int numHeads, std::optional<float> scale = std::nullopt);
  /// Cross-attention of x1 over x2 with a residual on the unnormalised x1.
  tensor::Array operator()(const tensor::Array& x1, const tensor::Array& x2,
                           const std::optional<tensor::Array>& mask = std::nullopt);
  int channels, numHeads;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> toQ, toK, toV;
  tensor::nn::Child<AttentionQKV> attention;
  tensor::nn::Child<tensor::nn::Linear> projOut;
};

class Perceiver : public tensor::nn::Module {
 public:
  Perceiver(int preAttentionQueryToken, int preAttentionQuerySize, int embeddingDim,
            int numAttnHeads);
  /// h [B, T, D] -> [B, preAttentionQueryToken, D].
  tensor::Array operator()(const tensor::Array& h);
  tensor::Array preAttentionQuery;
  tensor::nn::Child<AttentionBlock> attn;
};

class T3CondEnc : public tensor::nn::Module {
 public:
  explicit T3CondEnc(const T3Configuration& hp, const ChatterboxSizes& sizes = {});
  /// The conditioning prefix [B, Lc, nChannels].
  tensor::Array operator()(const T3Cond& cond);

  T3Configuration hp;
  tensor::nn::Child<tensor::nn::Linear> spkrEnc;
  tensor::nn::Child<tensor::nn::Linear> emotionAdvFc;
  tensor::nn::Child<Perceiver> perceiver;
};

/// Prompt speech tokens [B, n] made fit for a speech table of `vocabulary` ids: ids outside it are
/// refused (AudioGenerationError::invalidInput, naming the id), and when `maxLength` >= 0 only the
/// first `maxLength` tokens are kept (the positions a learned table holds).
tensor::Array fitPromptSpeechTokens(const tensor::Array& tokens, std::int64_t vocabulary, int maxLength);

}  // namespace corvane
