#pragma once

// A byte-level T5 encoder-decoder that writes the phonemes of one word, steered by a language
// tag in its prompt ("<en-us>: word"). The model folder holds "config.json" and
// "model.safetensors" in the Hugging Face layout.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Foundation/Json.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

using tensor::Array;

/// The model's configuration; every key is required.
struct T5Config {
  int vocabSize = 0;
  int dModel = 0;
  int dFf = 0;
  int dKv = 0;
  int numHeads = 0;
  int numLayers = 0;
  int numDecoderLayers = 0;
  int relativeAttentionNumBuckets = 0;
  int relativeAttentionMaxDistance = 0;
  float layerNormEpsilon = 0;
  std::string feedForwardProj;  // kept, never consulted: the block is always gated GELU
  bool tieWordEmbeddings = false;
  int decoderStartTokenId = 0;
  int eosTokenId = 0;
  int padTokenId = 0;

  int innerDim() const { return dKv * numHeads; }

  /// Decodes and checks the configuration; a missing key, a wrong type or a value out of its
  /// sane range throws kestro::json::DecodeError naming the key.
  static T5Config decode(const kestro::json::Value& v);
  kestro::json::Value encode() const;
  /// Reads "config.json" of a model folder.
  static T5Config load(const std::filesystem::path& folder);
};

/// One decoder layer's self-attention keys and values, [batch, heads, positions, dKv] each.
using T5CacheEntry = std::pair<Array, Array>;
using T5Cache = std::vector<std::optional<T5CacheEntry>>;

class T5Attention : public tensor::nn::Module {
 public:
  T5Attention(const T5Config& config);
  /// Unscaled dot-product attention; returns the output and the keys and values after the
  /// cached ones, the layer's new cache entry.
  std::pair<Array, T5CacheEntry> operator()(const Array& queries, const Array& keys,
                                            const Array& values,
                                            const std::optional<Array>& mask = std::nullopt,
                                            const std::optional<T5CacheEntry>& cache = std::nullopt);

  int numHeads;
  int dKv;
  tensor::nn::Child<tensor::nn::Linear> queryProj, keyProj, valueProj, outProj;
};

class T5DenseActivation : public tensor::nn::Module {
 public:
  T5DenseActivation(const T5Config& config);
  /// wo(gelu(wi0(x)) * wi1(x)) with the exact GELU.
  Array operator()(const Array& x);

  tensor::nn::Child<tensor::nn::Linear> wi0, wi1, wo;
};

class T5EncoderLayer : public tensor::nn::Module {
 public:
  T5EncoderLayer(const T5Config& config);
  Array operator()(const Array& x, const Array& mask);

  tensor::nn::Child<T5Attention> attention;
  tensor::nn::Child<T5DenseActivation> dense;
  tensor::nn::Child<tensor::nn::RMSNorm> ln1, ln2;
};

class T5DecoderLayer : public tensor::nn::Module {
 public:
  T5DecoderLayer(const T5Config& config);
  std::pair<Array, T5CacheEntry> operator()(const Array& x, const Array& memory,
                                            const Array& selfAttnMask,
                                            const std::optional<T5CacheEntry>& cache);

  tensor::nn::Child<T5Attention> selfAttention, crossAttention;
  tensor::nn::Child<T5DenseActivation> dense;
  tensor::nn::Child<tensor::nn::RMSNorm> ln1, ln2, ln3;
};

class RelativePositionBias : public tensor::nn::Module {
 public:
  RelativePositionBias(int numHeads, int numBuckets, int maxDistance, bool bidirectional);
  /// The bias [numHeads, queryLength, keyLength] for query positions offset, offset + 1, ...
  Array operator()(int queryLength, int keyLength, int offset);
  /// The bucket of one relative position (key position minus query position).
  int bucket(int relativePosition) const;

  bool bidirectional;
  int numBuckets;
  int maxDistance;
  tensor::nn::Child<tensor::nn::Embedding> embeddings;
};

class T5Encoder : public tensor::nn::Module {
 public:
  T5Encoder(const T5Config& config);
  Array operator()(const Array& x);

  tensor::nn::List<T5EncoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> ln;
  tensor::nn::Child<RelativePositionBias> positionBias;
};

class T5Decoder : public tensor::nn::Module {
 public:
  T5Decoder(const T5Config& config);
  std::pair<Array, T5Cache> operator()(const Array& x, const Array& memory,
                                       const std::optional<T5Cache>& cache);

  tensor::nn::List<T5DecoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> ln;
  tensor::nn::Child<RelativePositionBias> positionBias;
};

class OutputHead : public tensor::nn::Module {
 public:
  OutputHead(const T5Config& config);
  Array operator()(const Array& x) { return (*linear)(x); }

  tensor::nn::Child<tensor::nn::Linear> linear;
};

class T5ForConditionalGeneration : public tensor::nn::Module {
 public:
  explicit T5ForConditionalGeneration(const T5Config& config);
  /// Token ids [batch, length] to the encoder output [batch, length, dModel].
  Array encode(const Array& inputs);
  /// Logits [batch, length, vocabulary] of the decoder tokens, and the new cache.
  std::pair<Array, T5Cache> decode(const Array& inputs, const Array& encoderOutput,
                                   const std::optional<T5Cache>& cache = std::nullopt);

  T5Config config;
  tensor::nn::Child<tensor::nn::Embedding> wte;
  tensor::nn::Child<T5Encoder> encoder;
  tensor::nn::Child<T5Decoder> decoder;
  tensor::nn::Child<OutputHead> lmHead;  // only when the embedding is not tied
};

/// Every UTF-8 byte b is token b + 3; no vocabulary file.
struct ByT5Tokenizer {
  static constexpr std::int32_t padTokenId = 0;
  static constexpr std::int32_t eosTokenId = 1;
  static constexpr std::int32_t unkTokenId = 2;

  static std::string formatInput(std::string_view word, std::string_view language);
  /// One token per byte, then the end token.
  static std::vector<std::int32_t> encode(std::string_view text);
  /// Bytes of the byte tokens up to the first end token; pad, unknown and out-of-range tokens
  /// are skipped; bytes that are not valid UTF-8 give the empty string.
  static std::string decode(const std::vector<std::int32_t>& tokens);
};

namespace WeightLoader {

/// Builds the model of a folder and loads its weights; every parameter must be given with its
/// shape and no weight may be left over. Throws the reading, decoding or update error.
std::unique_ptr<T5ForConditionalGeneration> load(const std::filesystem::path& folder);
/// Rewrites Hugging Face weight names into the model's parameter paths.
std::map<std::string, Array> sanitize(const std::map<std::string, Array>& weights);

}  // namespace WeightLoader

class G2P {
 public:
  /// Prompts longer than this many tokens are not run (attention grows with the square).
  static constexpr std::size_t kMaxPromptTokens = 1024;

  /// Loads the model folder; throws its loading error, or std::invalid_argument for a negative
  /// maxLength.
  G2P(const std::filesystem::path& modelDirectory, int maxLength);
  /// Runs an already built model.
  G2P(std::unique_ptr<T5ForConditionalGeneration> model, int maxLength);

  /// The phonemes of one word (possibly empty); never throws.
  std::string convert(std::string_view word, std::string_view language) const;
  std::vector<std::string> convert(const std::vector<std::string>& words,
                                   std::string_view language) const;
  /// The output tokens of one word's encoder output, without the end token.
  std::vector<std::int32_t> greedyDecode(const Array& encoderOutput) const;

  const T5ForConditionalGeneration& model() const { return *model_; }
  int maxLength() const { return maxLength_; }

 private:
  std::unique_ptr<T5ForConditionalGeneration> model_;
  ByT5Tokenizer tokenizer_;
  int maxLength_;
};

/// The module's error vocabulary.
struct G2PError {
  struct UnsupportedLocale {
    std::string locale;
    bool operator==(const UnsupportedLocale&) const = default;
  };
  struct PhonemizationFailed {
    std::string token, reason;
    bool operator==(const PhonemizationFailed&) const = default;
  };
  struct AlignmentFailed {
    std::string reason;
    bool operator==(const AlignmentFailed&) const = default;
  };
  struct ResourceLoadFailed {
    std::string name, reason;
    bool operator==(const ResourceLoadFailed&) const = default;
  };
  struct EmptyInput {
    bool operator==(const EmptyInput&) const = default;
  };
  std::variant<UnsupportedLocale, PhonemizationFailed, AlignmentFailed, ResourceLoadFailed,
               EmptyInput>
      value;
  bool operator==(const G2PError&) const = default;
};

}  // namespace corvane
