#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

const ConfigurationChecks kChecks("Granite Speech");

constexpr int64_t kWidthLimit = 1 << 16;
constexpr int64_t kLayerLimit = 256;

// The object under key when it holds one, else null.
const nlohmann::json* objectAt(const nlohmann::json& o, const char* key, const std::string& path) {
  const nlohmann::json* v = decoding::member(o, key, path);
  return v && v->is_object() ? v : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- encoder

GraniteSpeechEncoderConfig GraniteSpeechEncoderConfig::decode(const nlohmann::json& o,
                                                              const std::string& path) {
  decoding::expectObject(o, path);
  GraniteSpeechEncoderConfig c;
  readOptional(o, "input_dim", path, c.inputDim);
  readOptional(o, "num_layers", path, c.numLayers);
  readOptional(o, "hidden_dim", path, c.hiddenDim);
  readOptional(o, "feedforward_mult", path, c.feedforwardMult);
  readOptional(o, "num_heads", path, c.numHeads);
  readOptional(o, "dim_head", path, c.dimHead);
  readOptional(o, "output_dim", path, c.outputDim);
  readOptional(o, "context_size", path, c.contextSize);
  readOptional(o, "max_pos_emb", path, c.maxPosEmb);
  readOptional(o, "dropout", path, c.dropout);
  readOptional(o, "conv_kernel_size", path, c.convKernelSize);
  readOptional(o, "conv_expansion_factor", path, c.convExpansionFactor);
  readOptional(o, "cat_hidden_layers", path, c.catHiddenLayers);
  return c;
}

nlohmann::ordered_json GraniteSpeechEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["input_dim"] = inputDim;
  j["num_layers"] = numLayers;
  j["hidden_dim"] = hiddenDim;
  j["feedforward_mult"] = feedforwardMult;
  j["num_heads"] = numHeads;
  j["dim_head"] = dimHead;
  j["output_dim"] = outputDim;
  j["context_size"] = contextSize;
  j["max_pos_emb"] = maxPosEmb;
  j["dropout"] = dropout;
  j["conv_kernel_size"] = convKernelSize;
  j["conv_expansion_factor"] = convExpansionFactor;
  j["cat_hidden_layers"] = catHiddenLayers;
  return j;
}

int64_t GraniteSpeechEncoderConfig::concatenatedStates() const {
  std::set<int> kept;
  for (int i : catHiddenLayers)
    if (i >= 0 && i <= numLayers) kept.insert(i);
  return kept.empty() ? 1 : static_cast<int64_t>(kept.size()) + 1;
}

void GraniteSpeechEncoderConfig::validate(const std::string& path) const {
  kChecks.range(path, "input_dim", inputDim, 1, kWidthLimit);
  kChecks.range(path, "num_layers", numLayers, 0, kLayerLimit);
  kChecks.range(path, "hidden_dim", hiddenDim, 1, kWidthLimit);
  kChecks.range(path, "feedforward_mult", feedforwardMult, 1, 64);
  kChecks.range(path, "num_heads", numHeads, 1, 1024);
  kChecks.range(path, "dim_head", dimHead, 1, kWidthLimit);
  kChecks.range(path, "output_dim", outputDim, 1, kWidthLimit);
  // A block's scores are [heads, c, c] per block of c frames.
  kChecks.range(path, "context_size", contextSize, 1, 4096);
  kChecks.range(path, "max_pos_emb", maxPosEmb, contextSize - 1, 1 << 20);
  kChecks.range(path, "conv_kernel_size", convKernelSize, 1, 1024);
  kChecks.range(path, "conv_expansion_factor", convExpansionFactor, 1, 64);
  kChecks.product(path, "input_dim", {inputDim, hiddenDim});
  kChecks.product(path, "feedforward_mult", {hiddenDim, feedforwardMult, hiddenDim});
  kChecks.product(path, "num_heads", {numHeads, dimHead, hiddenDim, 2});
  kChecks.product(path, "max_pos_emb", {2 * maxPosEmb + 1, dimHead});
  kChecks.product(path, "context_size", {numHeads, contextSize, contextSize});
  kChecks.product(path, "output_dim", {outputDim, hiddenDim});
  kChecks.product(path, "conv_expansion_factor", {hiddenDim, convExpansionFactor, hiddenDim, 2});
  kChecks.product(path, "conv_kernel_size", {hiddenDim, convExpansionFactor, convKernelSize});
  kChecks.product(path, "cat_hidden_layers", {hiddenDim, concatenatedStates(), 64});
}

// ---------------------------------------------------------------- projector

GraniteSpeechProjectorConfig GraniteSpeechProjectorConfig::decode(const nlohmann::json& o,
                                                                  const std::string& path) {
  decoding::expectObject(o, path);
  GraniteSpeechProjectorConfig c;
  readOptional(o, "hidden_size", path, c.hiddenSize);
  readOptional(o, "num_hidden_layers", path, c.numHiddenLayers);
  readOptional(o, "num_attention_heads", path, c.numAttentionHeads);
  readOptional(o, "intermediate_size", path, c.intermediateSize);
  readOptional(o, "hidden_act", path, c.hiddenAct);
  readOptional(o, "layer_norm_eps", path, c.layerNormEps);
  readOptional(o, "encoder_hidden_size", path, c.encoderHiddenSize);
  readOptional(o, "cross_attention_frequency", path, c.crossAttentionFrequency);
  return c;
}

nlohmann::ordered_json GraniteSpeechProjectorConfig::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["intermediate_size"] = intermediateSize;
  j["hidden_act"] = hiddenAct;
  j["layer_norm_eps"] = layerNormEps;
  j["encoder_hidden_size"] = encoderHiddenSize;
  j["cross_attention_frequency"] = crossAttentionFrequency;
  return j;
}

void GraniteSpeechProjectorConfig::validate(const std::string& path) const {
  kChecks.range(path, "hidden_size", hiddenSize, 1, kWidthLimit);
  kChecks.range(path, "num_hidden_layers", numHiddenLayers, 0, kLayerLimit);
  kChecks.range(path, "num_attention_heads", numAttentionHeads, 1, 1024);
  kChecks.range(path, "intermediate_size", intermediateSize, 1, 1 << 18);
  kChecks.range(path, "encoder_hidden_size", encoderHiddenSize, 1, 1 << 18);
  if (hiddenSize % numAttentionHeads != 0)
    kChecks.reject(path, "num_attention_heads", "must divide hidden_size");
  kChecks.product(path, "intermediate_size", {hiddenSize, intermediateSize});
  kChecks.product(path, "encoder_hidden_size", {hiddenSize, encoderHiddenSize});
}

// ---------------------------------------------------------------- rotary scaling

GraniteSpeechRoPEConfig GraniteSpeechRoPEConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  decoding::expectObject(o, path);
  GraniteSpeechRoPEConfig c;
  if (auto t = decoding::optional<std::string>(o, "rope_type", path))
    c.ropeType = *t;
  else if (auto t2 = decoding::optional<std::string>(o, "type", path))
    c.ropeType = *t2;
  readOptional(o, "factor", path, c.factor);
  readOptional(o, "original_max_position_embeddings", path, c.originalMaxPositionEmbeddings);
  c.ropeTheta = decoding::optional<float>(o, "rope_theta", path);
  readOptional(o, "beta_fast", path, c.betaFast);
  readOptional(o, "beta_slow", path, c.betaSlow);
  readOptional(o, "mscale", path, c.mscale);
  readOptional(o, "mscale_all_dim", path, c.mscaleAllDim);
  return c;
}

nlohmann::ordered_json GraniteSpeechRoPEConfig::encode() const {
  nlohmann::ordered_json j;
  j["rope_type"] = ropeType;
  j["factor"] = factor;
  j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  if (ropeTheta) j["rope_theta"] = *ropeTheta;
  j["beta_fast"] = betaFast;
  j["beta_slow"] = betaSlow;
  j["mscale"] = mscale;
  j["mscale_all_dim"] = mscaleAllDim;
  return j;
}

// ---------------------------------------------------------------- language model

GraniteSpeechTextConfig GraniteSpeechTextConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  decoding::expectObject(o, path);
  GraniteSpeechTextConfig c;
  readOptional(o, "model_type", path, c.modelType);
  readOptional(o, "vocab_size", path, c.vocabSize);
  readOptional(o, "hidden_size", path, c.hiddenSize);
  readOptional(o, "intermediate_size", path, c.intermediateSize);
  readOptional(o, "num_hidden_layers", path, c.numHiddenLayers);
  readOptional(o, "num_attention_heads", path, c.numAttentionHeads);
  readOptional(o, "num_key_value_heads", path, c.numKeyValueHeads);
  readOptional(o, "hidden_act", path, c.hiddenAct);
  readOptional(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  readOptional(o, "rms_norm_eps", path, c.rmsNormEps);
  if (const auto* p = objectAt(o, "rope_parameters", path)) {
    c.ropeScaling =
        GraniteSpeechRoPEConfig::decode(*p, decoding::childPath(path, "rope_parameters"));
  } else if (const auto* s = objectAt(o, "rope_scaling", path)) {
    c.ropeScaling = GraniteSpeechRoPEConfig::decode(*s, decoding::childPath(path, "rope_scaling"));
  } else {
    GraniteSpeechRoPEConfig flat = GraniteSpeechRoPEConfig::decode(o, path);
    if (flat.ropeType != "default") c.ropeScaling = flat;
  }
  if (auto theta = decoding::optional<float>(o, "rope_theta", path))
    c.ropeTheta = *theta;
  else if (c.ropeScaling && c.ropeScaling->ropeTheta)
    c.ropeTheta = *c.ropeScaling->ropeTheta;
  readOptional(o, "attention_bias", path, c.attentionBias);
  readOptional(o, "mlp_bias", path, c.mlpBias);
  readOptional(o, "attention_multiplier", path, c.attentionMultiplier);
  readOptional(o, "embedding_multiplier", path, c.embeddingMultiplier);
  readOptional(o, "residual_multiplier", path, c.residualMultiplier);
  readOptional(o, "logits_scaling", path, c.logitsScaling);
  readOptional(o, "tie_word_embeddings", path, c.tieWordEmbeddings);
  return c;
}

nlohmann::ordered_json GraniteSpeechTextConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["hidden_act"] = hiddenAct;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["attention_multiplier"] = attentionMultiplier;
  j["embedding_multiplier"] = embeddingMultiplier;
  j["residual_multiplier"] = residualMultiplier;
  j["logits_scaling"] = logitsScaling;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void GraniteSpeechTextConfig::validate(const std::string& path) const {
  kChecks.range(path, "vocab_size", vocabSize, 1, 1 << 22);
  kChecks.range(path, "hidden_size", hiddenSize, 1, kWidthLimit);
  kChecks.range(path, "intermediate_size", intermediateSize, 1, 1 << 18);
  kChecks.range(path, "num_hidden_layers", numHiddenLayers, 0, kLayerLimit);
  kChecks.range(path, "num_attention_heads", numAttentionHeads, 1, 1024);
  kChecks.range(path, "num_key_value_heads", numKeyValueHeads, 1, numAttentionHeads);
  if (hiddenSize % numAttentionHeads != 0)
    kChecks.reject(path, "num_attention_heads", "must divide hidden_size");
  if (headDim() % 2 != 0)
    kChecks.reject(path, "num_attention_heads", "must leave an even head width for the rotation");
  if (numAttentionHeads % numKeyValueHeads != 0)
    kChecks.reject(path, "num_key_value_heads", "must divide num_attention_heads");
  kChecks.product(path, "vocab_size", {vocabSize, hiddenSize});
  kChecks.product(path, "intermediate_size", {hiddenSize, intermediateSize});
  if (!(ropeTheta > 0) || !std::isfinite(ropeTheta))
    kChecks.reject(path, "rope_theta", "must be positive and finite");
  if (ropeScaling && ropeScaling->ropeType == "yarn") {
    const std::string at = decoding::childPath(path, "rope_scaling");
    if (!(ropeScaling->factor > 0) || !std::isfinite(ropeScaling->factor))
      kChecks.reject(at, "factor", "must be above 0 for YaRN");
    if (ropeScaling->originalMaxPositionEmbeddings < 1)
      kChecks.reject(at, "original_max_position_embeddings", "must be at least 1 for YaRN");
  }
}

// ---------------------------------------------------------------- model

GraniteSpeechModelConfig GraniteSpeechModelConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  GraniteSpeechModelConfig c;
  readOptional(o, "model_type", "", c.modelType);
  // A section that is missing or null is read from the top level itself (flat files).
  const auto section = [&](const char* key) -> std::pair<const nlohmann::json&, std::string> {
    if (const nlohmann::json* v = decoding::member(o, key, "")) return {*v, key};
    return {o, ""};
  };
  {
    auto [json, path] = section("encoder_config");
    c.encoderConfig = GraniteSpeechEncoderConfig::decode(json, path);
  }
  {
    auto [json, path] = section("projector_config");
    c.projectorConfig = GraniteSpeechProjectorConfig::decode(json, path);
  }
  {
    auto [json, path] = section("text_config");
    c.textConfig = GraniteSpeechTextConfig::decode(json, path);
  }
  readOptional(o, "audio_token_index", "", c.audioTokenIndex);
  readOptional(o, "downsample_rate", "", c.downsampleRate);
  readOptional(o, "window_size", "", c.windowSize);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(o).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  return c;
}

nlohmann::ordered_json GraniteSpeechModelConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["encoder_config"] = encoderConfig.encode();
  j["projector_config"] = projectorConfig.encode();
  j["text_config"] = textConfig.encode();
  j["audio_token_index"] = audioTokenIndex;
  j["downsample_rate"] = downsampleRate;
  j["window_size"] = windowSize;
  return j;
}

bool GraniteSpeechModelConfig::isPlus() const {
  return modelType == "granite_speech_plus" || !encoderConfig.catHiddenLayers.empty();
}

void GraniteSpeechModelConfig::validate() const {
  encoderConfig.validate("encoder_config");
  projectorConfig.validate("projector_config");
  textConfig.validate("text_config");
  kChecks.range("", "downsample_rate", downsampleRate, 1, 4096);
  kChecks.range("", "window_size", windowSize, downsampleRate, 4096);
  if (projectorConfig.encoderHiddenSize != encoderConfig.outputWidth())
    kChecks.reject(
        "projector_config", "encoder_hidden_size",
        "must equal the encoder's output width " + std::to_string(encoderConfig.outputWidth()));
  kChecks.range("", "audio_token_index", audioTokenIndex, 0, textConfig.vocabSize - 1);
  kChecks.product("", "window_size", {numQueries(), projectorConfig.hiddenSize});
}

}  // namespace corvane
