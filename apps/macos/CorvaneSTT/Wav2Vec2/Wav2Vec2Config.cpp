#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

using decoding::rejectValue;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight tensor, 1 GB in float32
constexpr int64_t kWidthLimit = 16384;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kConvLayerLimit = 64;
constexpr int64_t kKernelLimit = 4096;
constexpr int64_t kFieldLimit = int64_t{1} << 40;  // saturation of the receptive field

int64_t size(const nlohmann::json& o, const char* key, int64_t fallback, int64_t limit) {
  if (!decoding::member(o, key, "")) return fallback;
  return decoding::requiredSize(o, key, "", limit);
}

template <class T>
void read(const nlohmann::json& o, const char* key, T& field) {
  if (auto v = decoding::optional<T>(o, key, "")) field = *v;
}

std::vector<int64_t> sizes(const nlohmann::json& o, const char* key, std::vector<int64_t> fallback,
                           int64_t limit) {
  const nlohmann::json* v = decoding::member(o, key, "");
  if (!v) return fallback;
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected [Int]");
  if (static_cast<int64_t>(v->size()) > kConvLayerLimit)
    rejectValue("", key, "Expected at most " + std::to_string(kConvLayerLimit) + " entries");
  std::vector<int64_t> out;
  for (size_t i = 0; i < v->size(); ++i) {
    int64_t x = 0;
    decoding::decode((*v)[i], decoding::childPath(key, i), x);
    if (x < 1 || x > limit)
      rejectValue("", key, "Expected sizes from 1 to " + std::to_string(limit));
    out.push_back(x);
  }
  return out;
}

}  // namespace

Wav2Vec2STTConfig::Wav2Vec2STTConfig(
    std::string modelType, int64_t vocabSize, int64_t hiddenSize, int64_t numHiddenLayers,
    int64_t numAttentionHeads, int64_t intermediateSize, std::string hiddenAct, float hiddenDropout,
    float activationDropout, float attentionDropout, float featProjDropout, float finalDropout,
    float layerNormEps, std::string featExtractNorm, std::string featExtractActivation,
    std::vector<int64_t> convDim, std::vector<int64_t> convStride, std::vector<int64_t> convKernel,
    bool convBias, int64_t numConvPosEmbeddings, int64_t numConvPosEmbeddingGroups,
    std::optional<int64_t> numFeatExtractLayers, bool doStableLayerNorm, int64_t padTokenId,
    int64_t bosTokenId, int64_t eosTokenId, std::optional<int64_t> adapterAttnDim)
    : modelType(std::move(modelType)),
      vocabSize(vocabSize),
      hiddenSize(hiddenSize),
      numHiddenLayers(numHiddenLayers),
      numAttentionHeads(numAttentionHeads),
      intermediateSize(intermediateSize),
      hiddenAct(std::move(hiddenAct)),
      hiddenDropout(hiddenDropout),
      activationDropout(activationDropout),
      attentionDropout(attentionDropout),
      featProjDropout(featProjDropout),
      finalDropout(finalDropout),
      layerNormEps(layerNormEps),
      featExtractNorm(std::move(featExtractNorm)),
      featExtractActivation(std::move(featExtractActivation)),
      convDim(std::move(convDim)),
      convStride(std::move(convStride)),
      convKernel(std::move(convKernel)),
      convBias(convBias),
      numConvPosEmbeddings(numConvPosEmbeddings),
      numConvPosEmbeddingGroups(numConvPosEmbeddingGroups),
      numFeatExtractLayers(
          numFeatExtractLayers.value_or(static_cast<int64_t>(this->convDim.size()))),
      doStableLayerNorm(doStableLayerNorm),
      padTokenId(padTokenId),
      bosTokenId(bosTokenId),
      eosTokenId(eosTokenId),
      adapterAttnDim(adapterAttnDim) {}

int64_t Wav2Vec2STTConfig::convLayerCount() const {
  return std::max<int64_t>(0, std::min(static_cast<int64_t>(convDim.size()), numFeatExtractLayers));
}

int64_t Wav2Vec2STTConfig::receptiveField() const {
  // Walks back from one output frame: a layer needs (n − 1)·stride + kernel inputs for n.
  int64_t n = 1;
  for (int64_t i = convLayerCount() - 1; i >= 0; --i) {
    const auto at = static_cast<size_t>(i);
    if (at >= convStride.size() || at >= convKernel.size()) return kFieldLimit;
    n = std::min(kFieldLimit, (n - 1) * convStride[at] + convKernel[at]);
  }
  return n;
}

Wav2Vec2STTConfig Wav2Vec2STTConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  Wav2Vec2STTConfig c;
  read(o, "model_type", c.modelType);
  c.vocabSize = size(o, "vocab_size", c.vocabSize, int64_t{1} << 20);
  c.hiddenSize = size(o, "hidden_size", c.hiddenSize, kWidthLimit);
  c.numHiddenLayers = size(o, "num_hidden_layers", c.numHiddenLayers, kLayerLimit);
  c.numAttentionHeads = size(o, "num_attention_heads", c.numAttentionHeads, kLayerLimit);
  c.intermediateSize = size(o, "intermediate_size", c.intermediateSize, 4 * kWidthLimit);
  read(o, "hidden_act", c.hiddenAct);
  read(o, "hidden_dropout", c.hiddenDropout);
  read(o, "activation_dropout", c.activationDropout);
  read(o, "attention_dropout", c.attentionDropout);
  read(o, "feat_proj_dropout", c.featProjDropout);
  read(o, "final_dropout", c.finalDropout);
  read(o, "layer_norm_eps", c.layerNormEps);
  read(o, "feat_extract_norm", c.featExtractNorm);
  read(o, "feat_extract_activation", c.featExtractActivation);
  c.convDim = sizes(o, "conv_dim", c.convDim, kWidthLimit);
  c.convStride = sizes(o, "conv_stride", c.convStride, kKernelLimit);
  c.convKernel = sizes(o, "conv_kernel", c.convKernel, kKernelLimit);
  read(o, "conv_bias", c.convBias);
  c.numConvPosEmbeddings = size(o, "num_conv_pos_embeddings", c.numConvPosEmbeddings, kKernelLimit);
  c.numConvPosEmbeddingGroups =
      size(o, "num_conv_pos_embedding_groups", c.numConvPosEmbeddingGroups, kWidthLimit);
  c.numFeatExtractLayers = static_cast<int64_t>(c.convDim.size());
  read(o, "num_feat_extract_layers", c.numFeatExtractLayers);
  read(o, "do_stable_layer_norm", c.doStableLayerNorm);
  read(o, "pad_token_id", c.padTokenId);
  read(o, "bos_token_id", c.bosTokenId);
  read(o, "eos_token_id", c.eosTokenId);
  c.adapterAttnDim = decoding::optional<int64_t>(o, "adapter_attn_dim", "");
  if (c.adapterAttnDim)
    c.adapterAttnDim = decoding::requiredSize(o, "adapter_attn_dim", "", kWidthLimit);

  if (c.numFeatExtractLayers < 0)
    rejectValue("", "num_feat_extract_layers", "Expected a count of 0 or more");
  const auto layers = static_cast<size_t>(c.convLayerCount());
  if (c.convStride.size() < layers)
    rejectValue(
        "", "conv_stride",
        "Expected an entry for each of the " + std::to_string(layers) + " convolution layers");
  if (c.convKernel.size() < layers)
    rejectValue(
        "", "conv_kernel",
        "Expected an entry for each of the " + std::to_string(layers) + " convolution layers");
  // The features reaching the projection must have its width; a cut stack of unequal widths
  // would only fail inside recognition.
  const int64_t reaching = layers == 0 ? 1 : c.convDim[layers - 1];
  if (reaching != c.featureWidth())
    rejectValue("", "num_feat_extract_layers",
                "The last convolution built gives " + std::to_string(reaching) +
                    " channels where the projection takes " + std::to_string(c.featureWidth()));
  for (size_t i = 0; i < layers; ++i) {
    const int64_t in = i == 0 ? 1 : c.convDim[i - 1];
    if (c.convDim[i] * c.convKernel[i] * in > kElementLimit)
      rejectValue("", "conv_dim", "A convolution would be too large");
  }
  if (c.hiddenSize % c.numAttentionHeads != 0)
    rejectValue("", "num_attention_heads", "Expected a divisor of hidden_size");
  if (c.hiddenSize % c.numConvPosEmbeddingGroups != 0)
    rejectValue("", "num_conv_pos_embedding_groups", "Expected a divisor of hidden_size");
  if (c.hiddenSize * c.numConvPosEmbeddings * (c.hiddenSize / c.numConvPosEmbeddingGroups) >
      kElementLimit)
    rejectValue("", "num_conv_pos_embeddings", "The positional convolution would be too large");
  if (c.hiddenSize * c.intermediateSize > kElementLimit)
    rejectValue("", "intermediate_size", "The feed-forward layers would be too large");
  if (c.vocabSize * c.hiddenSize > kElementLimit)
    rejectValue("", "vocab_size", "The head would be too large");
  if (c.featureWidth() * c.hiddenSize > kElementLimit)
    rejectValue("", "conv_dim", "The feature projection would be too large");
  if (c.padTokenId < 0 || c.padTokenId >= c.vocabSize)
    rejectValue("", "pad_token_id",
                "Expected an id below vocab_size (" + std::to_string(c.vocabSize) + ")");
  return c;
}

nlohmann::ordered_json Wav2Vec2STTConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["intermediate_size"] = intermediateSize;
  j["hidden_act"] = hiddenAct;
  j["hidden_dropout"] = hiddenDropout;
  j["activation_dropout"] = activationDropout;
  j["attention_dropout"] = attentionDropout;
  j["feat_proj_dropout"] = featProjDropout;
  j["final_dropout"] = finalDropout;
  j["layer_norm_eps"] = layerNormEps;
  j["feat_extract_norm"] = featExtractNorm;
  j["feat_extract_activation"] = featExtractActivation;
  j["conv_dim"] = convDim;
  j["conv_stride"] = convStride;
  j["conv_kernel"] = convKernel;
  j["conv_bias"] = convBias;
  j["num_conv_pos_embeddings"] = numConvPosEmbeddings;
  j["num_conv_pos_embedding_groups"] = numConvPosEmbeddingGroups;
  j["num_feat_extract_layers"] = numFeatExtractLayers;
  j["do_stable_layer_norm"] = doStableLayerNorm;
  j["pad_token_id"] = padTokenId;
  j["bos_token_id"] = bosTokenId;
  j["eos_token_id"] = eosTokenId;
  if (adapterAttnDim) j["adapter_attn_dim"] = *adapterAttnDim;
  return j;
}

std::string wav2vec2Lowercased(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

std::string wav2vec2NormalizedLanguageCode(const std::string& code) {
  static const std::map<std::string, std::string> codes = {
      {"en", "eng"}, {"english", "eng"}, {"fr", "fra"}, {"french", "fra"},
      {"de", "deu"}, {"german", "deu"},  {"es", "spa"}, {"spanish", "spa"}};
  const auto it = codes.find(code);
  return it == codes.end() ? code : it->second;
}

namespace {

bool isVocabulary(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  for (const auto& [token, id] : v.items())
    if (!id.is_number_integer()) return false;
  return true;
}

Wav2Vec2Vocabulary inverted(const nlohmann::json& v) {
  Wav2Vec2Vocabulary out;
  for (const auto& [token, id] : v.items()) out.insert_or_assign(id.get<int64_t>(), token);
  return out;
}

}  // namespace

Wav2Vec2Vocabularies parseWav2Vec2Vocabularies(const nlohmann::json& document) {
  if (!document.is_object()) return {};
  bool nested = true;
  for (const auto& [code, inner] : document.items())
    if (!isVocabulary(inner)) nested = false;
  Wav2Vec2Vocabularies out;
  if (nested) {
    for (const auto& [code, inner] : document.items())
      out.insert_or_assign(wav2vec2Lowercased(code), inverted(inner));
  } else if (isVocabulary(document)) {
    out["default"] = inverted(document);
  }
  return out;
}

Wav2Vec2Vocabulary selectWav2Vec2DefaultVocabulary(const Wav2Vec2Vocabularies& set,
                                                   const std::optional<std::string>& language) {
  std::vector<std::string> preferred;
  if (language && !language->empty()) {
    const std::string lower = wav2vec2Lowercased(*language);
    preferred = {lower, wav2vec2NormalizedLanguageCode(lower)};
  }
  for (const char* code : {"eng", "en", "default"}) preferred.emplace_back(code);
  for (const auto& code : preferred)
    if (auto it = set.find(code); it != set.end()) return it->second;
  return set.empty() ? Wav2Vec2Vocabulary{} : set.begin()->second;
}

}  // namespace corvane
