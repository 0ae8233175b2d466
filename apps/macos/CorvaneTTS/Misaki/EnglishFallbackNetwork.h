#pragma once

// The fallback for words that no dictionary resolves: a small character-level BART
// encoder-decoder that writes a word's phonemes one character per step.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneTTS/Misaki/Tokens.h"
#include "Platform/Foundation/Json.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

using tensor::Array;

/// The network's configuration; every one of its keys is required.
struct BARTConfig {
  double activationDropout = 0;
  std::string activationFunction;
  std::vector<std::string> architectures;
  double attentionDropout = 0;
  int bosTokenId = 0;
  double classifierDropout = 0;
  int dModel = 0;
  int decoderAttentionHeads = 0;
  int decoderFFNDim = 0;
  double decoderLayerDrop = 0;
  int decoderLayers = 0;
  int decoderStartTokenId = 0;
  double dropout = 0;
  int encoderAttentionHeads = 0;
  int encoderFFNDim = 0;
  double encoderLayerDrop = 0;
  int encoderLayers = 0;
  int eosTokenId = 0;
  int forcedEosTokenId = 0;
  std::string graphemeChars;
  std::map<std::string, std::string> id2label;
  double initStd = 0;
  bool isEncoderDecoder = false;
  std::map<std::string, int> label2id;
  int maxPositionEmbeddings = 0;
  std::string modelType;
  int numHiddenLayers = 0;
  int padTokenId = 0;
  std::string phonemeChars;
  bool scaleEmbedding = false;
  std::string torchDType;
  std::string transformersVersion;
  bool useCache = false;
  int vocabSize = 0;

  /// Decodes and checks sizes; throws kestro::json::DecodeError naming the key.
  static BARTConfig decode(const kestro::json::Value& v);
  kestro::json::Value encode() const;
};

/// Why a network could not be created.
class BARTLoadError : public std::runtime_error {
 public:
  enum class Kind { configNotFound, weightsNotFound, invalidWeight };
  BARTLoadError(Kind kind, std::string subject);
  Kind kind() const { return kind_; }
  /// The resource folder searched, or the array that is missing or misshapen.
  const std::string& subject() const { return subject_; }

 private:
  Kind kind_;
  std::string subject_;
};

using BARTWeights = std::map<std::string, Array>;

class BARTMultiHeadAttention : public tensor::nn::Module {
 public:
  BARTMultiHeadAttention(const BARTWeights& w, const std::string& prefix, int numHeads, int dModel);
  Array operator()(const Array& query, const std::optional<Array>& key = std::nullopt,
                   const std::optional<Array>& value = std::nullopt,
                   const std::optional<Array>& mask = std::nullopt);

  int numHeads, dModel, headDim;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
};

class FeedForward : public tensor::nn::Module {
 public:
  FeedForward(const BARTWeights& w, const std::string& prefix, int dModel);
  Array operator()(const Array& x);

  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class BARTLayerNorm : public tensor::nn::LayerNorm {
 public:
  BARTLayerNorm(const BARTWeights& w, const std::string& prefix, int dModel);
};

class BARTEncoderLayer : public tensor::nn::Module {
 public:
  BARTEncoderLayer(const BARTWeights& w, const std::string& prefix, int heads, int dModel);
  Array operator()(const Array& h, const std::optional<Array>& mask);

  tensor::nn::Child<BARTMultiHeadAttention> selfAttn;
  tensor::nn::Child<BARTLayerNorm> selfAttnNorm;
  tensor::nn::Child<FeedForward> ffn;
  tensor::nn::Child<BARTLayerNorm> ffnNorm;
};

class BARTDecoderLayer : public tensor::nn::Module {
 public:
  BARTDecoderLayer(const BARTWeights& w, const std::string& prefix, int heads, int dModel);
  Array operator()(const Array& h, const Array& memory, const std::optional<Array>& selfMask,
                   const std::optional<Array>& crossMask);

  tensor::nn::Child<BARTMultiHeadAttention> selfAttn;
  tensor::nn::Child<BARTLayerNorm> selfAttnNorm;
  tensor::nn::Child<BARTMultiHeadAttention> crossAttn;
  tensor::nn::Child<BARTLayerNorm> crossAttnNorm;
  tensor::nn::Child<FeedForward> ffn;
  tensor::nn::Child<BARTLayerNorm> ffnNorm;
};

class BARTModel : public tensor::nn::Module {
 public:
  /// Builds every layer from its arrays; a missing or misshapen array throws BARTLoadError
  /// (invalidWeight) naming it.
  BARTModel(const BARTConfig& config, const BARTWeights& weights);
  Array encode(const Array& inputs, const std::optional<Array>& mask = std::nullopt);
  Array decode(const Array& inputs, const Array& encoderOutput,
               const std::optional<Array>& selfMask = std::nullopt,
               const std::optional<Array>& crossMask = std::nullopt);
  /// Greedy output tokens, ending in the end token when the limit was reached.
  Array generate(const Array& inputs, int maxLength);

  BARTConfig config;
  tensor::nn::Child<tensor::nn::Embedding> sharedEmbedding, encoderPositionalEmbedding,
      decoderPositionalEmbedding;
  tensor::nn::List<BARTEncoderLayer> encoderLayers;
  tensor::nn::List<BARTDecoderLayer> decoderLayers;
  tensor::nn::Child<BARTLayerNorm> encoderNorm, decoderNorm;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
  Array logitBias;
};

class EnglishFallbackNetwork {
 public:
  using LoadError = BARTLoadError;
  static constexpr int kMaxLength = 50;

  /// Loads "gb_" or "us_" files of the folder (British falls back to the American files);
  /// throws BARTLoadError.
  EnglishFallbackNetwork(bool british, const std::filesystem::path& directory);

  /// The phonemes of the token's text with rating 1; never throws. A word longer than the
  /// position tables gives the empty string.
  std::pair<std::string, int> predict(const MToken& token);
  std::vector<int> encodeGraphemes(std::string_view word) const;
  std::string decodePhonemes(const std::vector<std::int32_t>& tokens) const;
  /// The model's generation on a [1, n] input.
  std::vector<std::int32_t> generate(const std::vector<int>& tokens, int maxLength);

  BARTConfig configuration;
  BARTWeights modelWeights;
  std::unique_ptr<BARTModel> model;
  std::map<std::string, int> graphemeToToken;
  std::map<int, std::string> tokenToPhoneme;
  bool british;
};

}  // namespace corvane
