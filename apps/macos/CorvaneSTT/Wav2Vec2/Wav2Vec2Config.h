#pragma once

// The decoded "config.json" of a Wav2Vec2 or MMS folder and the readers of its "vocab.json".

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Wav2Vec2STTConfig {
  std::string modelType = "wav2vec2";
  int64_t vocabSize = 32;
  int64_t hiddenSize = 768;
  int64_t numHiddenLayers = 12;
  int64_t numAttentionHeads = 12;
  int64_t intermediateSize = 3072;
  std::string hiddenAct = "gelu";
  float hiddenDropout = 0.1f;
  float activationDropout = 0.1f;
  float attentionDropout = 0.1f;
  float featProjDropout = 0.0f;
  float finalDropout = 0.1f;
  float layerNormEps = 1e-5f;
  std::string featExtractNorm = "group";
  std::string featExtractActivation = "gelu";
  std::vector<int64_t> convDim = std::vector<int64_t>(7, 512);
  std::vector<int64_t> convStride = {5, 2, 2, 2, 2, 2, 2};
  std::vector<int64_t> convKernel = {10, 3, 3, 3, 3, 2, 2};
  bool convBias = false;
  int64_t numConvPosEmbeddings = 128;
  int64_t numConvPosEmbeddingGroups = 16;
  int64_t numFeatExtractLayers = 7;
  bool doStableLayerNorm = false;
  int64_t padTokenId = 0;
  int64_t bosTokenId = 1;
  int64_t eosTokenId = 2;
  std::optional<int64_t> adapterAttnDim;

  Wav2Vec2STTConfig() = default;
  /// Every field in declaration order; an absent `numFeatExtractLayers` is the count of
  /// `convDim`.
  Wav2Vec2STTConfig(std::string modelType, int64_t vocabSize, int64_t hiddenSize,
                    int64_t numHiddenLayers, int64_t numAttentionHeads, int64_t intermediateSize,
                    std::string hiddenAct, float hiddenDropout, float activationDropout,
                    float attentionDropout, float featProjDropout, float finalDropout,
                    float layerNormEps, std::string featExtractNorm,
                    std::string featExtractActivation, std::vector<int64_t> convDim,
                    std::vector<int64_t> convStride, std::vector<int64_t> convKernel, bool convBias,
                    int64_t numConvPosEmbeddings, int64_t numConvPosEmbeddingGroups,
                    std::optional<int64_t> numFeatExtractLayers, bool doStableLayerNorm,
                    int64_t padTokenId, int64_t bosTokenId, int64_t eosTokenId,
                    std::optional<int64_t> adapterAttnDim);

  /// Every key optional (null is absent), unknown keys ignored, a mistyped value refused.
  /// Besides, refuses what the networks cannot be built or run with, naming the key: sizes
  /// below 1 or too large, strides and kernels that do not cover the layers built, heads and
  /// positional groups that do not divide hidden_size, a negative num_feat_extract_layers, a
  /// last built layer whose width is not the projection's, and a blank id outside the
  /// vocabulary.
  static Wav2Vec2STTConfig decode(const nlohmann::json& object);
  /// All 27 keys; "adapter_attn_dim" only when present.
  nlohmann::ordered_json encode() const;
  bool operator==(const Wav2Vec2STTConfig&) const = default;

  /// Convolution layers built: the smaller of `convDim`'s count and `numFeatExtractLayers`.
  int64_t convLayerCount() const;
  /// The projection's input width: the last `convDim` entry, 512 when there is none.
  int64_t featureWidth() const { return convDim.empty() ? 512 : convDim.back(); }
  /// The fewest samples that give one frame: the convolutions' receptive field.
  int64_t receptiveField() const;
};

/// Id → token string.
using Wav2Vec2Vocabulary = std::map<int64_t, std::string>;
/// Lowercased language code → vocabulary.
using Wav2Vec2Vocabularies = std::map<std::string, Wav2Vec2Vocabulary>;

/// "en"/"english" → "eng", "fr"/"french" → "fra", "de"/"german" → "deu", "es"/"spanish" →
/// "spa"; anything else unchanged.
std::string wav2vec2NormalizedLanguageCode(const std::string& lowercased);
/// A "vocab.json" document: an object of objects of integers gives one vocabulary per
/// lowercased code, an object of integers the vocabulary "default", anything else none. Of
/// tokens sharing an id the last in key order is kept.
Wav2Vec2Vocabularies parseWav2Vec2Vocabularies(const nlohmann::json& document);
/// The language's vocabulary (as given, then its normalised code), else "eng", "en",
/// "default", else the first by code; an empty vocabulary for an empty set.
Wav2Vec2Vocabulary selectWav2Vec2DefaultVocabulary(const Wav2Vec2Vocabularies& set,
                                                   const std::optional<std::string>& language);
/// ASCII lowercase.
std::string wav2vec2Lowercased(std::string text);

}  // namespace corvane
