#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

constexpr int64_t kWidthLimit = 1 << 16;
constexpr int64_t kLayerLimit = 256;
// One weight matrix or activation row block: 1 GB in float32, far beyond any published size.
constexpr int64_t kElementLimit = int64_t{1} << 28;

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

// The object under key when it holds one, else null.
const nlohmann::json* objectAt(const nlohmann::json& o, const char* key, const std::string& path) {
  const nlohmann::json* v = decoding::member(o, key, path);
  return v && v->is_object() ? v : nullptr;
}

[[noreturn]] void reject(const std::string& path, const char* key, const std::string& why) {
  throw STTError::invalidInput(
      "Invalid Granite Speech configuration: " + decoding::childPath(path, key) + " " + why);
}

void checkRange(const std::string& path, const char* key, int64_t value, int64_t lo, int64_t hi) {
  if (value < lo || value > hi)
    reject(path, key,
           "must be from " + std::to_string(lo) + " to " + std::to_string(hi) + ", found " +
               std::to_string(value));
}

void checkProduct(const std::string& path, const char* key, std::initializer_list<int64_t> f) {
  // Every factor is at most kWidthLimit, so dividing keeps the running product exact.
  int64_t product = 1;
  for (int64_t v : f) {
    if (v != 0 && product > kElementLimit / v) reject(path, key, "makes a layer too large");
    product *= v;
  }
}

}  // namespace

// ---------------------------------------------------------------- encoder

GraniteSpeechEncoderConfig GraniteSpeechEncoderConfig::decode(const nlohmann::json& o,
                                                              const std::string& path) {
  decoding::expectObject(o, path);
  GraniteSpeechEncoderConfig c;
  read(o, "input_dim", path, c.inputDim);
  read(o, "num_layers", path, c.numLayers);
  read(o, "hidden_dim", path, c.hiddenDim);
  read(o, "feedforward_mult", path, c.feedforwardMult);
  read(o, "num_heads", path, c.numHeads);
  read(o, "dim_head", path, c.dimHead);
  read(o, "output_dim", path, c.outputDim);
  read(o, "context_size", path, c.contextSize);
  read(o, "max_pos_emb", path, c.maxPosEmb);
  read(o, "dropout", path, c.dropout);
  read(o, "conv_kernel_size", path, c.convKernelSize);
  read(o, "conv_expansion_factor", path, c.convExpansionFactor);
  read(o, "cat_hidden_layers", path, c.catHiddenLayers);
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
  checkRange(path, "input_dim", inputDim, 1, kWidthLimit);
  checkRange(path, "num_layers", numLayers, 0, kLayerLimit);
  checkRange(path, "hidden_dim", hiddenDim, 1, kWidthLimit);
  checkRange(path, "feedforward_mult", feedforwardMult, 1, 64);
  checkRange(path, "num_heads", numHeads, 1, 1024);
  checkRange(path, "dim_head", dimHead, 1, kWidthLimit);
  checkRange(path, "output_dim", outputDim, 1, kWidthLimit);
  // A block's scores are [heads, c, c] per block of c frames.
  checkRange(path, "context_size", contextSize, 1, 4096);
  checkRange(path, "max_pos_emb", maxPosEmb, contextSize - 1, 1 << 20);
  checkRange(path, "conv_kernel_size", convKernelSize, 1, 1024);
  checkRange(path, "conv_expansion_factor", convExpansionFactor, 1, 64);
  checkProduct(path, "input_dim", {inputDim, hiddenDim});
  checkProduct(path, "feedforward_mult", {hiddenDim, feedforwardMult, hiddenDim});
  checkProduct(path, "num_heads", {numHeads, dimHead, hiddenDim, 2});
  checkProduct(path, "max_pos_emb", {2 * maxPosEmb + 1, dimHead});
  checkProduct(path, "context_size", {numHeads, contextSize, contextSize});
  checkProduct(path, "output_dim", {outputDim, hiddenDim});
  checkProduct(path, "conv_expansion_factor", {hiddenDim, convExpansionFactor, hiddenDim, 2});
  checkProduct(path, "conv_kernel_size", {hiddenDim, convExpansionFactor, convKernelSize});
  checkProduct(path, "cat_hidden_layers", {hiddenDim, concatenatedStates(), 64});
}

// ---------------------------------------------------------------- projector

GraniteSpeechProjectorConfig GraniteSpeechProjectorConfig::decode(const nlohmann::json& o,
                                                                  const std::string& path) {
  decoding::expectObject(o, path);
  GraniteSpeechProjectorConfig c;
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "num_hidden_layers", path, c.numHiddenLayers);
  read(o, "num_attention_heads", path, c.numAttentionHeads);
  read(o, "intermediate_size", path, c.intermediateSize);
  read(o, "hidden_act", path, c.hiddenAct);
  read(o, "layer_norm_eps", path, c.layerNormEps);
  read(o, "encoder_hidden_size", path, c.encoderHiddenSize);
  read(o, "cross_attention_frequency", path, c.crossAttentionFrequency);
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
  checkRange(path, "hidden_size", hiddenSize, 1, kWidthLimit);
  checkRange(path, "num_hidden_layers", numHiddenLayers, 0, kLayerLimit);
  checkRange(path, "num_attention_heads", numAttentionHeads, 1, 1024);
  checkRange(path, "intermediate_size", intermediateSize, 1, 1 << 18);
  checkRange(path, "encoder_hidden_size", encoderHiddenSize, 1, 1 << 18);
  if (hiddenSize % numAttentionHeads != 0)
    reject(path, "num_attention_heads", "must divide hidden_size");
  checkProduct(path, "intermediate_size", {hiddenSize, intermediateSize});
  checkProduct(path, "encoder_hidden_size", {hiddenSize, encoderHiddenSize});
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
  read(o, "factor", path, c.factor);
  read(o, "original_max_position_embeddings", path, c.originalMaxPositionEmbeddings);
  c.ropeTheta = decoding::optional<float>(o, "rope_theta", path);
  read(o, "beta_fast", path, c.betaFast);
  read(o, "beta_slow", path, c.betaSlow);
  read(o, "mscale", path, c.mscale);
  read(o, "mscale_all_dim", path, c.mscaleAllDim);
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
  read(o, "model_type", path, c.modelType);
  read(o, "vocab_size", path, c.vocabSize);
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "intermediate_size", path, c.intermediateSize);
  read(o, "num_hidden_layers", path, c.numHiddenLayers);
  read(o, "num_attention_heads", path, c.numAttentionHeads);
  read(o, "num_key_value_heads", path, c.numKeyValueHeads);
  read(o, "hidden_act", path, c.hiddenAct);
  read(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(o, "rms_norm_eps", path, c.rmsNormEps);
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
  read(o, "attention_bias", path, c.attentionBias);
  read(o, "mlp_bias", path, c.mlpBias);
  read(o, "attention_multiplier", path, c.attentionMultiplier);
  read(o, "embedding_multiplier", path, c.embeddingMultiplier);
  read(o, "residual_multiplier", path, c.residualMultiplier);
  read(o, "logits_scaling", path, c.logitsScaling);
  read(o, "tie_word_embeddings", path, c.tieWordEmbeddings);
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
  checkRange(path, "vocab_size", vocabSize, 1, 1 << 22);
  checkRange(path, "hidden_size", hiddenSize, 1, kWidthLimit);
  checkRange(path, "intermediate_size", intermediateSize, 1, 1 << 18);
  checkRange(path, "num_hidden_layers", numHiddenLayers, 0, kLayerLimit);
  checkRange(path, "num_attention_heads", numAttentionHeads, 1, 1024);
  checkRange(path, "num_key_value_heads", numKeyValueHeads, 1, numAttentionHeads);
  if (hiddenSize % numAttentionHeads != 0)
    reject(path, "num_attention_heads", "must divide hidden_size");
  if (headDim() % 2 != 0)
    reject(path, "num_attention_heads", "must leave an even head width for the rotation");
  if (numAttentionHeads % numKeyValueHeads != 0)
    reject(path, "num_key_value_heads", "must divide num_attention_heads");
  checkProduct(path, "vocab_size", {vocabSize, hiddenSize});
  checkProduct(path, "intermediate_size", {hiddenSize, intermediateSize});
  if (!(ropeTheta > 0) || !std::isfinite(ropeTheta))
    reject(path, "rope_theta", "must be positive and finite");
  if (ropeScaling && ropeScaling->ropeType == "yarn") {
    const std::string at = decoding::childPath(path, "rope_scaling");
    if (!(ropeScaling->factor > 0) || !std::isfinite(ropeScaling->factor))
      reject(at, "factor", "must be above 0 for YaRN");
    if (ropeScaling->originalMaxPositionEmbeddings < 1)
      reject(at, "original_max_position_embeddings", "must be at least 1 for YaRN");
  }
}

// ---------------------------------------------------------------- model

GraniteSpeechModelConfig GraniteSpeechModelConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  GraniteSpeechModelConfig c;
  read(o, "model_type", "", c.modelType);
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
  read(o, "audio_token_index", "", c.audioTokenIndex);
  read(o, "downsample_rate", "", c.downsampleRate);
  read(o, "window_size", "", c.windowSize);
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
  checkRange("", "downsample_rate", downsampleRate, 1, 4096);
  checkRange("", "window_size", windowSize, downsampleRate, 4096);
  if (projectorConfig.encoderHiddenSize != encoderConfig.outputWidth())
    reject("projector_config", "encoder_hidden_size",
           "must equal the encoder's output width " + std::to_string(encoderConfig.outputWidth()));
  checkRange("", "audio_token_index", audioTokenIndex, 0, textConfig.vocabSize - 1);
  checkProduct("", "window_size", {numQueries(), projectorConfig.hiddenSize});
}

}  // namespace corvane
