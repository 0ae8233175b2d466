#include "CorvaneSTT/GLMASR/GLMASRConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"

namespace corvane {

namespace {

const ConfigurationChecks kChecks("GLM-ASR");

constexpr int64_t kWidthLimit = 1 << 16;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kHeadLimit = 1024;

// The first key when present and not null, else the second.
template <class T>
void readEither(const nlohmann::json& o, const char* first, const char* second,
                const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, first, path))
    field = *v;
  else if (auto w = decoding::optional<T>(o, second, path))
    field = *w;
}

void checkPositiveFinite(const std::string& path, const char* key, float value) {
  if (!std::isfinite(value) || value <= 0) kChecks.reject(path, key, "must be finite and positive");
}

}  // namespace

GLMASRWhisperConfig GLMASRWhisperConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  GLMASRWhisperConfig c;
  readOptional(o, "model_type", path, c.modelType);
  readEither(o, "hidden_act", "activation_function", path, c.activationFunction);
  readEither(o, "hidden_size", "d_model", path, c.dModel);
  readEither(o, "num_attention_heads", "encoder_attention_heads", path, c.encoderAttentionHeads);
  readEither(o, "intermediate_size", "encoder_ffn_dim", path, c.encoderFfnDim);
  readEither(o, "num_hidden_layers", "encoder_layers", path, c.encoderLayers);
  readOptional(o, "encoder_layerdrop", path, c.encoderLayerdrop);
  readOptional(o, "num_mel_bins", path, c.numMelBins);
  readEither(o, "max_position_embeddings", "max_source_positions", path, c.maxSourcePositions);
  readOptional(o, "dropout", path, c.dropout);
  readOptional(o, "attention_dropout", path, c.attentionDropout);
  readOptional(o, "activation_dropout", path, c.activationDropout);
  readOptional(o, "init_std", path, c.initStd);
  readOptional(o, "scale_embedding", path, c.scaleEmbedding);
  readOptional(o, "rope_traditional", path, c.ropeTraditional);
  return c;
}

nlohmann::ordered_json GLMASRWhisperConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["activation_function"] = activationFunction;
  j["d_model"] = dModel;
  j["encoder_attention_heads"] = encoderAttentionHeads;
  j["encoder_ffn_dim"] = encoderFfnDim;
  j["encoder_layers"] = encoderLayers;
  j["encoder_layerdrop"] = encoderLayerdrop;
  j["num_mel_bins"] = numMelBins;
  j["max_source_positions"] = maxSourcePositions;
  j["dropout"] = dropout;
  j["attention_dropout"] = attentionDropout;
  j["activation_dropout"] = activationDropout;
  j["init_std"] = initStd;
  j["scale_embedding"] = scaleEmbedding;
  j["rope_traditional"] = ropeTraditional;
  return j;
}

LlamaConfig::LlamaConfig() : layerTypes(static_cast<std::size_t>(numHiddenLayers), "full_attention") {}

LlamaConfig LlamaConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  LlamaConfig c;
  readOptional(o, "model_type", path, c.modelType);
  readOptional(o, "vocab_size", path, c.vocabSize);
  readOptional(o, "hidden_size", path, c.hiddenSize);
  readOptional(o, "intermediate_size", path, c.intermediateSize);
  readOptional(o, "num_hidden_layers", path, c.numHiddenLayers);
  readOptional(o, "num_attention_heads", path, c.numAttentionHeads);
  readOptional(o, "num_key_value_heads", path, c.numKeyValueHeads);
  readOptional(o, "hidden_act", path, c.hiddenAct);
  c.headDim = decoding::optional<int64_t>(o, "head_dim", path);
  readOptional(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  if (auto types = decoding::optional<std::vector<std::string>>(o, "layer_types", path))
    c.layerTypes = std::move(*types);
  else
    c.layerTypes.assign(static_cast<std::size_t>(std::clamp<int64_t>(c.numHiddenLayers, 0, kLayerLimit)),
                        "full_attention");
  readOptional(o, "initializer_range", path, c.initializerRange);
  readOptional(o, "rms_norm_eps", path, c.rmsNormEps);
  c.slidingWindow = decoding::optional<int64_t>(o, "sliding_window", path);
  readOptional(o, "rope_traditional", path, c.ropeTraditional);
  if (const nlohmann::json* s = decoding::member(o, "rope_scaling", path)) {
    decoding::expectObject(*s, decoding::childPath(path, "rope_scaling"));
    std::map<std::string, AnyCodable> members;
    for (const auto& [k, v] : s->items()) members.emplace(k, AnyCodable::decode(v));
    c.ropeScaling = std::move(members);
  }
  readOptional(o, "rope_theta", path, c.ropeTheta);
  readOptional(o, "rope_dim", path, c.ropeDim);
  readOptional(o, "tie_word_embeddings", path, c.tieWordEmbeddings);
  readOptional(o, "attention_bias", path, c.attentionBias);
  readOptional(o, "mlp_bias", path, c.mlpBias);
  readOptional(o, "pad_token_id", path, c.padTokenId);
  readOptional(o, "eos_token_id", path, c.eosTokenId);
  return c;
}

nlohmann::ordered_json LlamaConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["hidden_act"] = hiddenAct;
  if (headDim) j["head_dim"] = *headDim;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["layer_types"] = layerTypes;
  j["initializer_range"] = initializerRange;
  j["rms_norm_eps"] = rmsNormEps;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *ropeScaling) s[k] = v.encode();
    j["rope_scaling"] = s;
  }
  j["rope_theta"] = ropeTheta;
  j["rope_dim"] = ropeDim;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["pad_token_id"] = padTokenId;
  j["eos_token_id"] = eosTokenId;
  return j;
}

int64_t LlamaConfig::resolvedHeadDim() const {
  if (headDim) return *headDim;
  return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0;
}

void LlamaConfig::validate(const std::string& path) const {
  kChecks.range(path, "vocab_size", vocabSize, 1, 1 << 20);
  kChecks.range(path, "hidden_size", hiddenSize, 1, kWidthLimit);
  kChecks.range(path, "intermediate_size", intermediateSize, 1, 1 << 18);
  kChecks.range(path, "num_hidden_layers", numHiddenLayers, 1, kLayerLimit);
  kChecks.range(path, "num_attention_heads", numAttentionHeads, 1, kHeadLimit);
  kChecks.range(path, "num_key_value_heads", numKeyValueHeads, 1, kHeadLimit);
  if (headDim) {
    kChecks.range(path, "head_dim", *headDim, 2, 4096);
  } else if (hiddenSize % numAttentionHeads != 0) {
    kChecks.reject(path, "num_attention_heads", "must divide hidden_size");
  }
  // The rotation turns pairs of channels.
  if (resolvedHeadDim() % 2 != 0 || resolvedHeadDim() < 2)
    kChecks.reject(path, headDim ? "head_dim" : "hidden_size", "must give an even head width");
  if (numAttentionHeads % numKeyValueHeads != 0)
    kChecks.reject(path, "num_key_value_heads", "must divide num_attention_heads");
  checkPositiveFinite(path, "rope_theta", ropeTheta);
  checkPositiveFinite(path, "rms_norm_eps", rmsNormEps);
  kChecks.product(path, "vocab_size", {vocabSize, hiddenSize}, ConfigurationChecks::kTableLimit);
  kChecks.product(path, "intermediate_size", {hiddenSize, intermediateSize});
  kChecks.product(path, "head_dim", {numAttentionHeads, resolvedHeadDim(), hiddenSize});
}

GLMASRModelConfig::GLMASRModelConfig() {
  whisperConfig.modelType = "whisper";
}

GLMASRModelConfig GLMASRModelConfig::decode(const nlohmann::json& root) {
  decoding::expectObject(root, "");
  GLMASRModelConfig c;
  readOptional(root, "model_type", "", c.modelType);
  if (const auto* w = decoding::member(root, "whisper_config", ""))
    c.whisperConfig = GLMASRWhisperConfig::decode(*w, "whisper_config");
  if (const auto* l = decoding::member(root, "lm_config", ""))
    c.lmConfig = LlamaConfig::decode(*l, "lm_config");
  readOptional(root, "adapter_type", "", c.adapterType);
  readOptional(root, "merge_factor", "", c.mergeFactor);
  readOptional(root, "mlp_adapter_act", "", c.mlpAdapterAct);
  readOptional(root, "use_rope", "", c.useRope);
  readOptional(root, "max_whisper_length", "", c.maxWhisperLength);
  readOptional(root, "max_length", "", c.maxLength);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(root).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  return c;
}

nlohmann::ordered_json GLMASRModelConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["whisper_config"] = whisperConfig.encode();
  j["lm_config"] = lmConfig.encode();
  j["adapter_type"] = adapterType;
  j["merge_factor"] = mergeFactor;
  j["mlp_adapter_act"] = mlpAdapterAct;
  j["use_rope"] = useRope;
  j["max_whisper_length"] = maxWhisperLength;
  j["max_length"] = maxLength;
  return j;
}

void GLMASRModelConfig::validate() const {
  const auto& w = whisperConfig;
  const std::string wp = "whisper_config";
  kChecks.range(wp, "d_model", w.dModel, 1, kWidthLimit);
  kChecks.range(wp, "encoder_attention_heads", w.encoderAttentionHeads, 1, kHeadLimit);
  if (w.dModel % w.encoderAttentionHeads != 0)
    kChecks.reject(wp, "encoder_attention_heads", "must divide d_model");
  kChecks.range(wp, "encoder_ffn_dim", w.encoderFfnDim, 1, 1 << 18);
  kChecks.range(wp, "encoder_layers", w.encoderLayers, 0, kLayerLimit);
  kChecks.range(wp, "num_mel_bins", w.numMelBins, 1, 1024);
  kChecks.range(wp, "max_source_positions", w.maxSourcePositions, 1, 1 << 20);
  kChecks.product(wp, "encoder_ffn_dim", {w.dModel, w.encoderFfnDim});
  kChecks.product(wp, "max_source_positions", {w.dModel, w.maxSourcePositions});
  const int64_t headDim = w.dModel / w.encoderAttentionHeads;
  // The rotation turns the first half of each head, in pairs.
  if (useRope && (headDim / 2 < 2 || (headDim / 2) % 2 != 0))
    kChecks.reject(wp, "d_model", "must give heads whose rotated half is even and at least 2");
  // The window must exceed the 2 s the chunker keeps back.
  kChecks.range("", "max_whisper_length", maxWhisperLength, 101, 1 << 20);
  kChecks.range("", "merge_factor", mergeFactor, 1, maxWhisperLength);
  if (!useRope && w.maxSourcePositions < maxWhisperLength)
    kChecks.reject(wp, "max_source_positions", "must be at least max_whisper_length");
  lmConfig.validate("lm_config");
  kChecks.product("", "merge_factor", {mergeFactor, w.dModel, 2 * lmConfig.hiddenSize});
}

}  // namespace corvane
