#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "Tensor/Array.h"

namespace tensor::nn {
class Module;
}

namespace corvane {

struct KVCacheStatus;

/// A patch grid: frames, height, width.
struct THW {
  int t = 0, h = 0, w = 0;
  THW(int t, int h, int w) : t(t), h(h), w(w) {}
  std::tuple<int, int, int> values() const { return {t, h, w}; }
  /// t·h·w; throws std::overflow_error when it does not fit an int.
  int product() const;
};

/// The whole input of one model call.
struct LMInput {
  struct Text {
    tensor::Array tokens;                 // [L] or [B, L]
    std::optional<tensor::Array> mask;    // like tokens; nonzero = real position

    /// Per-row valid lengths from the mask, else the row length of 2-D tokens, else none.
    std::optional<std::vector<int>> sequenceLengths() const;
    /// Size of the tokens' last axis (0 for a scalar).
    int cacheSequenceLength() const;
    /// Tokens and mask indexed alike.
    Text operator[](std::initializer_list<tensor::Index> indices) const;
    /// Only the tokens indexed; the mask carried over unchanged.
    Text indexedText(std::initializer_list<tensor::Index> indices) const;
  };
  struct ProcessedImage {
    tensor::Array pixels;
    std::optional<tensor::Array> positionIds;
    std::optional<std::vector<THW>> frames;
  };
  using ProcessedVideo = ProcessedImage;
  struct ProcessedAudio {
    tensor::Array features;
    std::optional<tensor::Array> mask;
    static ProcessedAudio fromSamples(tensor::Array samples) { return {std::move(samples), std::nullopt}; }
  };

  Text text;
  std::optional<ProcessedImage> image;
  std::optional<ProcessedVideo> video;
  std::optional<ProcessedAudio> audio;

  LMInput(tensor::Array tokens, std::optional<tensor::Array> mask = std::nullopt)
      : text{std::move(tokens), std::move(mask)} {}
  LMInput(Text text, std::optional<ProcessedImage> image, std::optional<ProcessedVideo> video,
          std::optional<ProcessedAudio> audio)
      : text(std::move(text)), image(std::move(image)), video(std::move(video)), audio(std::move(audio)) {}
};

struct LMOutput {
  template <typename T>
  struct Key {
    std::string id;
    explicit Key(std::string id) : id(std::move(id)) {}
  };

  /// A model's own per-call state, handed from one call to the next.
  struct State {
    std::map<std::string, std::any> contents;

    /// The value under the key's id when it is a T; otherwise none.
    template <typename T>
    std::optional<T> get(const Key<T>& key) const {
      auto it = contents.find(key.id);
      if (it == contents.end()) return std::nullopt;
      if (const T* v = std::any_cast<T>(&it->second)) return *v;
      return std::nullopt;
    }
    /// Stores the value; none removes the entry.
    template <typename T>
    void set(const Key<T>& key, std::optional<T> value) {
      if (value)
        contents[key.id] = std::move(*value);
      else
        contents.erase(key.id);
    }
  };

  tensor::Array logits;
  std::optional<State> state;
};

/// What preparation left: tokens the caller must still run, or the output it already produced.
struct PrepareResult {
  std::variant<LMInput::Text, LMOutput> value;
  static PrepareResult tokens(LMInput::Text t) { return {std::move(t)}; }
  static PrepareResult logits(LMOutput o) { return {std::move(o)}; }
  const LMInput::Text* tokensValue() const { return std::get_if<LMInput::Text>(&value); }
  const LMOutput* logitsValue() const { return std::get_if<LMOutput>(&value); }
};

struct LoRAModelMetadata {
  int layerCount = 0;
  std::vector<std::string> defaultKeys;
  bool operator==(const LoRAModelMetadata&) const = default;
};

using WeightMap = std::map<std::string, tensor::Array>;

/// A module that can clean its checkpoint weights before loading.
class BaseLanguageModel {
 public:
  virtual ~BaseLanguageModel() = default;
  virtual WeightMap sanitize(WeightMap weights) { return weights; }
  virtual WeightMap sanitize(WeightMap weights, const std::map<std::string, std::string>& metadata) {
    (void)metadata;
    return sanitize(std::move(weights));
  }
};

/// A language model driven the same way by every family that embeds one.
class LanguageModel : public BaseLanguageModel {
 public:
  virtual void prepare() {}
  virtual PrepareResult prepare(const LMInput& input, KVCacheList& cache,
                                std::optional<LMOutput::State> state,
                                const PrefillParameters& prefill) = 0;
  /// Default: the token form on the text's tokens; the mask and the incoming state are unused.
  virtual LMOutput operator()(const LMInput::Text& text, KVCacheList* cache,
                              const std::optional<LMOutput::State>& state);
  /// Token ids and caches to logits. Every model overrides it.
  virtual tensor::Array operator()(const tensor::Array& inputs, KVCacheList* cache);
  /// Default for models that tell their layer count: one full-attention cache per layer.
  virtual KVCacheList newCache(const std::optional<KVCacheConfiguration>& configuration);
  /// The caches `newCache` would make, reported as planned without running anything.
  virtual KVCacheStatus cacheStatus(const std::optional<KVCacheConfiguration>& configuration);
  /// The type name used in programming-error messages.
  virtual std::string modelTypeName() const { return "LanguageModel"; }

  /// The caches for the parameters' resolved configuration, validated against it (throws
  /// KVCacheConfigurationError).
  KVCacheList newCache(const GenerateParameters& parameters);
  KVCacheStatus cacheStatus(const GenerateParameters& parameters);
};

/// Names the layers and keys low-rank adapters may target.
class LoRAModel {
 public:
  virtual ~LoRAModel() = default;
  virtual std::vector<tensor::nn::Module*> loraLayers() = 0;
  /// Default: the relative paths of every linear layer inside the LoRA layers, each once.
  virtual std::vector<std::string> loraDefaultKeys();
  LoRAModelMetadata loraMetadata();
};

/// A language model with adapters; supplies the chunked prefill.
class LLMModel : public LanguageModel, public LoRAModel {
 public:
  PrepareResult prepare(const LMInput& input, KVCacheList& cache,
                        std::optional<LMOutput::State> state,
                        const PrefillParameters& prefill) override;
  using LanguageModel::prepare;
};

/// Runs the prompt through `model` in chunks so the caches hold it and returns the tail for the
/// first generation step. Checks for cancellation between chunks; finalizes prepared caches
/// whatever happens.
PrepareResult chunkedPrefill(LanguageModel& model, const LMInput& input, KVCacheList& cache,
                             std::optional<LMOutput::State> state, const PrefillParameters& prefill);

/// Drops every key containing "self_attn.rotary_emb.inv_freq".
WeightMap dropRotaryInverseFrequencies(WeightMap weights);

}  // namespace corvane
