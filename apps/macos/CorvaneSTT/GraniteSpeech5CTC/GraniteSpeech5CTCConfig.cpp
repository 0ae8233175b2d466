#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCConfig.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

std::vector<int64_t> readLayers(const nlohmann::json& o, const char* key, const std::string& path,
                                std::vector<int64_t> fallback) {
  const nlohmann::json* v = decoding::member(o, key, path);
  if (!v) return fallback;
  const std::string at = decoding::childPath(path, key);
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected [Int]");
  std::vector<int64_t> out;
  for (size_t i = 0; i < v->size(); ++i) {
    int64_t n = 0;
    decoding::decode((*v)[i], decoding::childPath(at, i), n);
    out.push_back(n);
  }
  return out;
}

// The largest weight any configured shape may hold: its element count must fit the shapes' int.
constexpr int64_t kElementLimit = std::numeric_limits<int32_t>::max();
constexpr int64_t kSizeLimit = int64_t{1} << 24;
constexpr int64_t kLayerLimit = 1024;
constexpr size_t kSubsampleLimit = 16;
// The front end's filterbank limit (GraniteSpeech5CTCFrontend::kMaxMelBins).
constexpr int64_t kMelBinLimit = 4096;

bool fits(int64_t a, int64_t b) {
  int64_t p = 0;
  return !__builtin_mul_overflow(a, b, &p) && p <= kElementLimit;
}

bool consistent(const GraniteSpeech5CTCConfig& c) {
  const auto& e = c.encoderConfig;
  if (c.vocabSize < 1 || e.vocabSize != c.vocabSize || c.padTokenId < 0 ||
      c.padTokenId >= c.vocabSize)
    return false;
  if (e.hiddenSize < 1 || e.numAttentionHeads < 1 || e.headDim < 1) return false;
  int64_t product = 0;
  if (__builtin_mul_overflow(e.numAttentionHeads, e.headDim, &product) || product != e.hiddenSize)
    return false;
  if (e.numKeyValueHeads != e.numAttentionHeads) return false;
  if (e.intermediateSize < 1 || e.numHiddenLayers < 1 || e.numMelBins < 1 || e.contextSize < 1)
    return false;
  if (e.maxPositionEmbeddings < e.contextSize - 1) return false;
  if (e.convKernelSize < 1 || e.convKernelSize % 2 == 0 || e.convExpansionFactor < 1) return false;
  const std::set<int64_t> layers(e.subsampleLayers.begin(), e.subsampleLayers.end());
  if (layers.size() != e.subsampleLayers.size() || layers.size() > kSubsampleLimit) return false;
  for (int64_t v : layers)
    if (v < 0 || v >= e.numHiddenLayers) return false;
  if (e.hiddenAct != "silu" || !c.tieWordEmbeddings) return false;
  // Sizes the module shapes can hold.
  if (e.numHiddenLayers > kLayerLimit || e.numMelBins > kMelBinLimit) return false;
  for (int64_t size : {c.vocabSize, e.hiddenSize, e.intermediateSize, e.numMelBins, e.contextSize,
                       e.maxPositionEmbeddings, e.convKernelSize, e.convExpansionFactor})
    if (size > kSizeLimit) return false;
  const int64_t inner = e.hiddenSize * e.convExpansionFactor;
  return fits(e.hiddenSize, e.intermediateSize) && fits(e.hiddenSize, c.vocabSize) &&
         fits(e.hiddenSize, 4 * e.numMelBins) && fits(2 * inner, e.hiddenSize) &&
         fits(inner, e.convKernelSize) && fits(2 * e.maxPositionEmbeddings + 1, e.headDim) &&
         fits(e.contextSize, e.contextSize);
}

}  // namespace

GraniteSpeech5CTCEncoderConfig GraniteSpeech5CTCEncoderConfig::decode(const nlohmann::json& o,
                                                                      const std::string& path,
                                                                      int64_t fallbackVocabSize) {
  decoding::expectObject(o, path);
  GraniteSpeech5CTCEncoderConfig c;
  c.vocabSize = fallbackVocabSize;
  read(o, "vocab_size", path, c.vocabSize);
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "intermediate_size", path, c.intermediateSize);
  read(o, "num_hidden_layers", path, c.numHiddenLayers);
  read(o, "num_attention_heads", path, c.numAttentionHeads);
  c.numKeyValueHeads = c.numAttentionHeads;
  read(o, "num_key_value_heads", path, c.numKeyValueHeads);
  read(o, "num_mel_bins", path, c.numMelBins);
  c.headDim = c.hiddenSize / std::max<int64_t>(c.numAttentionHeads, 1);
  read(o, "head_dim", path, c.headDim);
  read(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(o, "context_size", path, c.contextSize);
  read(o, "conv_kernel_size", path, c.convKernelSize);
  read(o, "conv_expansion_factor", path, c.convExpansionFactor);
  c.subsampleLayers = readLayers(o, "subsample_layers", path, c.subsampleLayers);
  read(o, "attention_bias", path, c.attentionBias);
  read(o, "hidden_act", path, c.hiddenAct);
  return c;
}

nlohmann::ordered_json GraniteSpeech5CTCEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["num_mel_bins"] = numMelBins;
  j["head_dim"] = headDim;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["context_size"] = contextSize;
  j["conv_kernel_size"] = convKernelSize;
  j["conv_expansion_factor"] = convExpansionFactor;
  j["subsample_layers"] = subsampleLayers;
  j["attention_bias"] = attentionBias;
  j["hidden_act"] = hiddenAct;
  return j;
}

GraniteSpeech5CTCConfig GraniteSpeech5CTCConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  GraniteSpeech5CTCConfig c;
  read(o, "model_type", "", c.modelType);
  read(o, "vocab_size", "", c.vocabSize);
  if (const nlohmann::json* e = decoding::member(o, "encoder_config", ""))
    c.encoderConfig = GraniteSpeech5CTCEncoderConfig::decode(*e, "encoder_config");
  else
    c.encoderConfig =
        GraniteSpeech5CTCEncoderConfig::decode(nlohmann::json::object(), "", c.vocabSize);
  read(o, "pad_token_id", "", c.padTokenId);
  read(o, "tie_word_embeddings", "", c.tieWordEmbeddings);
  return c;
}

nlohmann::ordered_json GraniteSpeech5CTCConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["encoder_config"] = encoderConfig.encode();
  j["pad_token_id"] = padTokenId;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void GraniteSpeech5CTCConfig::validate() const {
  if (!consistent(*this))
    throw STTError::invalidInput(
        "Unsupported or inconsistent Granite Speech 5 TurboCTC configuration");
}

}  // namespace corvane
