#include "CorvaneTTS/Breeze/BreezeConfig.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

using nlohmann::json;
using decoding::childPath;
using decoding::optional;

namespace {

template <class T>
void read(const json& j, const char* key, const std::string& path, T& field) {
  if (auto v = optional<T>(j, key, path)) field = *v;
}

// The first key, and only when it is absent the second.
template <class T>
void readEither(const json& j, const char* key, const char* alternative, const std::string& path,
                T& field) {
  if (decoding::member(j, key, path))
    read(j, key, path, field);
  else
    read(j, alternative, path, field);
}

// A nested record: its object when present, else the record "{}" decodes to.
template <class Record>
Record nested(const json& j, const char* key, const std::string& path) {
  const std::string at = childPath(path, key);
  if (const json* m = decoding::member(j, key, path)) return Record::decode(*m, at);
  return Record::decode(json::parse("{}"), at);
}

}  // namespace

BreezeBackboneConfig BreezeBackboneConfig::decode(const json& j, const std::string& path) {
  decoding::expectObject(j, path);
  BreezeBackboneConfig c;
  read(j, "model_type", path, c.modelType);
  read(j, "vocab_size", path, c.vocabSize);
  read(j, "hidden_size", path, c.hiddenSize);
  read(j, "intermediate_size", path, c.intermediateSize);
  read(j, "num_hidden_layers", path, c.numHiddenLayers);
  read(j, "num_attention_heads", path, c.numAttentionHeads);
  read(j, "num_key_value_heads", path, c.numKeyValueHeads);
  read(j, "head_dim", path, c.headDim);
  read(j, "rms_norm_eps", path, c.rmsNormEps);
  read(j, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(j, "rope_theta", path, c.ropeTheta);
  c.ropeScaling = decodeRopeScaling(j, path);
  return c;
}

nlohmann::ordered_json BreezeBackboneConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

BreezeDepthDecoderConfig BreezeDepthDecoderConfig::decode(const json& j, const std::string& path) {
  decoding::expectObject(j, path);
  BreezeDepthDecoderConfig c;
  read(j, "vocab_size", path, c.vocabSize);
  read(j, "num_codebooks", path, c.numCodebooks);
  read(j, "audio_embed_size", path, c.audioEmbedSize);
  read(j, "backbone_hidden_size", path, c.backboneHiddenSize);
  read(j, "hidden_size", path, c.hiddenSize);
  read(j, "num_hidden_layers", path, c.numHiddenLayers);
  read(j, "intermediate_size", path, c.intermediateSize);
  read(j, "num_attention_heads", path, c.numAttentionHeads);
  read(j, "num_key_value_heads", path, c.numKeyValueHeads);
  read(j, "head_dim", path, c.headDim);
  read(j, "rms_norm_eps", path, c.rmsNormEps);
  read(j, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(j, "rope_theta", path, c.ropeTheta);
  c.ropeScaling = decodeRopeScaling(j, path);
  return c;
}

nlohmann::ordered_json BreezeDepthDecoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["vocab_size"] = vocabSize;
  j["num_codebooks"] = numCodebooks;
  j["audio_embed_size"] = audioEmbedSize;
  j["backbone_hidden_size"] = backboneHiddenSize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

std::vector<std::string> BreezeTextEncoderConfig::derivedLayerTypes(int layers, int pattern) {
  std::vector<std::string> types;
  for (int n = 1; n <= layers; ++n) {
    const bool multiple = pattern == 0 ? false : n % pattern == 0;
    types.emplace_back(multiple ? "full_attention" : "sliding_attention");
  }
  return types;
}

BreezeTextEncoderConfig BreezeTextEncoderConfig::decode(const json& j, const std::string& path) {
  decoding::expectObject(j, path);
  BreezeTextEncoderConfig c;
  read(j, "vocab_size", path, c.vocabSize);
  read(j, "hidden_size", path, c.hiddenSize);
  read(j, "intermediate_size", path, c.intermediateSize);
  read(j, "num_hidden_layers", path, c.numHiddenLayers);
  read(j, "num_attention_heads", path, c.numAttentionHeads);
  read(j, "num_key_value_heads", path, c.numKeyValueHeads);
  read(j, "head_dim", path, c.headDim);
  read(j, "rms_norm_eps", path, c.rmsNormEps);
  read(j, "query_pre_attn_scalar", path, c.queryPreAttentionScalar);
  read(j, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(j, "sliding_window", path, c.slidingWindow);
  readEither(j, "sliding_window_pattern", "_sliding_window_pattern", path, c.slidingWindowPattern);
  read(j, "eoi_token_index", path, c.eoiTokenIndex);
  if (const auto types = optional<std::vector<std::string>>(j, "layer_types", path)) {
    c.layerTypes = *types;
  } else {
    if (c.numHiddenLayers < 0)
      throw DecodingError(DecodingError::Kind::dataCorrupted,
                          childPath(path, "num_hidden_layers"),
                          "A negative layer count gives no layer types");
    c.layerTypes = derivedLayerTypes(c.numHiddenLayers, c.slidingWindowPattern);
  }
  return c;
}

BreezeCodecConfig BreezeCodecConfig::decode(const json& j, const std::string& path) {
  decoding::expectObject(j, path);
  BreezeCodecConfig c;
  readEither(j, "sampling_rate", "output_sample_rate", path, c.samplingRate);
  read(j, "codebook_size", path, c.codebookSize);
  return c;
}

BreezeTTSConfig BreezeTTSConfig::decode(const json& j) {
  const std::string path;
  decoding::expectObject(j, path);
  BreezeTTSConfig c;
  read(j, "model_type", path, c.modelType);
  readEither(j, "audio_num_codebooks", "num_codebooks", path, c.audioNumCodebooks);
  readEither(j, "audio_vocab_size", "vocab_size", path, c.audioVocabSize);
  c.backboneConfig = BreezeBackboneConfig::decode(
      decoding::requiredObject(j, "backbone_config", path), "backbone_config");
  c.codecConfig = nested<BreezeCodecConfig>(j, "codec_config", path);
  c.depthDecoderConfig = nested<BreezeDepthDecoderConfig>(j, "depth_decoder_config", path);
  c.textEncoderConfig = nested<BreezeTextEncoderConfig>(j, "text_encoder_config", path);
  c.audioEmbedSize = c.backboneConfig.hiddenSize;
  read(j, "audio_embed_size", path, c.audioEmbedSize);
  read(j, "text_vocab_size", path, c.textVocabSize);
  read(j, "audio_token_id", path, c.audioTokenID);
  read(j, "audio_eos_token_id", path, c.audioEOSTokenID);
  read(j, "codebook_pad_token_id", path, c.codebookPadTokenID);
  read(j, "codebook_eos_token_id", path, c.codebookEOSTokenID);
  read(j, "tie_codebooks_embeddings", path, c.tieCodebooksEmbeddings);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(j).perLayerQuantization();
    if (c.perLayerQuantization) c.quantization = c.perLayerQuantization->quantization;
  } catch (const std::exception&) {
    // Only the quantization is wanted from this read; a document it cannot take has none.
    c.perLayerQuantization.reset();
    c.quantization.reset();
  }
  return c;
}

BreezeTTSConfig BreezeTTSConfig::load(const std::filesystem::path& file) {
  BreezeTTSConfig c;
  decodeJSONFile(file, [&](const json& j) { c = decode(j); });
  return c;
}

namespace {

[[noreturn]] void refuse(const std::string& field, const std::string& rule) {
  throw std::invalid_argument("Breeze configuration: " + field + " " + rule);
}

void positive(std::int64_t v, const std::string& field) {
  if (v <= 0) refuse(field, "must be positive (is " + std::to_string(v) + ")");
}

// Weights are built with int dimensions and indexed with int element counts.
void fits(std::int64_t a, std::int64_t b, const std::string& field) {
  if (a > 0 && b > 0 && a > std::numeric_limits<int>::max() / b)
    refuse(field, "gives a weight too large to build");
}

void finite(float v, const std::string& field, bool mustBePositive) {
  if (!std::isfinite(v) || v < 0 || (mustBePositive && v == 0))
    refuse(field, mustBePositive ? "must be finite and positive" : "must be finite");
}

void attention(const std::string& prefix, int hidden, int heads, int kvHeads, int headDim) {
  positive(hidden, prefix + "hidden_size");
  positive(heads, prefix + "num_attention_heads");
  positive(kvHeads, prefix + "num_key_value_heads");
  positive(headDim, prefix + "head_dim");
  if (headDim % 2 != 0) refuse(prefix + "head_dim", "must be even");
  if (heads % kvHeads != 0)
    refuse(prefix + "num_key_value_heads", "must divide " + prefix + "num_attention_heads");
  fits(static_cast<std::int64_t>(heads) * headDim, hidden, prefix + "num_attention_heads");
}

void quantizationSettings(const BaseConfiguration::Quantization& q, const std::string& where) {
  if (q.bits < 1 || q.bits > 8) refuse(where + " bits", "must be between 1 and 8");
  if (q.groupSize < 1 || q.groupSize > 1 << 16)
    refuse(where + " group_size", "must be between 1 and 65536");
}

}  // namespace

void BreezeTTSConfig::validate() const {
  positive(audioNumCodebooks, "audio_num_codebooks");
  positive(audioVocabSize, "audio_vocab_size");
  positive(audioEmbedSize, "audio_embed_size");
  positive(textVocabSize, "text_vocab_size");
  positive(codecConfig.samplingRate, "codec_config.sampling_rate");
  positive(codecConfig.codebookSize, "codec_config.codebook_size");
  if (codebookEOSTokenID < 0 || codebookEOSTokenID >= audioVocabSize)
    refuse("codebook_eos_token_id", "must be a code below audio_vocab_size");

  const auto& b = backboneConfig;
  attention("backbone_config.", b.hiddenSize, b.numAttentionHeads, b.numKeyValueHeads, b.headDim);
  positive(b.intermediateSize, "backbone_config.intermediate_size");
  if (b.numHiddenLayers < 0) refuse("backbone_config.num_hidden_layers", "must not be negative");
  finite(b.rmsNormEps, "backbone_config.rms_norm_eps", false);
  finite(b.ropeTheta, "backbone_config.rope_theta", true);
  fits(b.intermediateSize, b.hiddenSize, "backbone_config.intermediate_size");
  fits(static_cast<std::int64_t>(audioNumCodebooks) * audioVocabSize, audioEmbedSize,
       "audio_num_codebooks");
  fits(textVocabSize, b.hiddenSize, "text_vocab_size");
  fits(audioVocabSize + 1, b.hiddenSize, "audio_vocab_size");
  const float scale = linearRopeScale(b.ropeScaling);  // refuses a factor that is no number
  if (!std::isfinite(scale) || scale <= 0)
    refuse("backbone_config.rope_scaling", "needs a finite, positive factor");

  const auto& d = depthDecoderConfig;
  attention("depth_decoder_config.", d.hiddenSize, d.numAttentionHeads, d.numKeyValueHeads,
            d.headDim);
  positive(d.vocabSize, "depth_decoder_config.vocab_size");
  positive(d.numCodebooks, "depth_decoder_config.num_codebooks");
  positive(d.audioEmbedSize, "depth_decoder_config.audio_embed_size");
  positive(d.intermediateSize, "depth_decoder_config.intermediate_size");
  if (d.numHiddenLayers < 0)
    refuse("depth_decoder_config.num_hidden_layers", "must not be negative");
  finite(d.rmsNormEps, "depth_decoder_config.rms_norm_eps", false);
  finite(d.ropeTheta, "depth_decoder_config.rope_theta", true);
  fits(static_cast<std::int64_t>(d.vocabSize) * d.numCodebooks, d.audioEmbedSize,
       "depth_decoder_config.vocab_size");
  fits(static_cast<std::int64_t>(d.numCodebooks) * d.hiddenSize, d.vocabSize,
       "depth_decoder_config.num_codebooks");
  fits(d.intermediateSize, d.hiddenSize, "depth_decoder_config.intermediate_size");
  // The depth decoder predicts codebooks 1 .. K-1 of the backbone's frames from its state.
  if (d.numCodebooks < audioNumCodebooks)
    refuse("depth_decoder_config.num_codebooks",
           "(" + std::to_string(d.numCodebooks) + ") must be at least audio_num_codebooks (" +
               std::to_string(audioNumCodebooks) + ")");
  if (d.vocabSize < audioVocabSize)
    refuse("depth_decoder_config.vocab_size",
           "(" + std::to_string(d.vocabSize) + ") must be at least audio_vocab_size (" +
               std::to_string(audioVocabSize) + ")");
  if (d.backboneHiddenSize != b.hiddenSize)
    refuse("depth_decoder_config.backbone_hidden_size",
           "(" + std::to_string(d.backboneHiddenSize) + ") must equal backbone_config.hidden_size (" +
               std::to_string(b.hiddenSize) + ")");

  const auto& t = textEncoderConfig;
  attention("text_encoder_config.", t.hiddenSize, t.numAttentionHeads, t.numKeyValueHeads,
            t.headDim);
  positive(t.vocabSize, "text_encoder_config.vocab_size");
  positive(t.intermediateSize, "text_encoder_config.intermediate_size");
  if (t.numHiddenLayers < 0)
    refuse("text_encoder_config.num_hidden_layers", "must not be negative");
  finite(t.rmsNormEps, "text_encoder_config.rms_norm_eps", false);
  finite(t.queryPreAttentionScalar, "text_encoder_config.query_pre_attn_scalar", true);
  fits(t.vocabSize, t.hiddenSize, "text_encoder_config.vocab_size");
  fits(t.intermediateSize, t.hiddenSize, "text_encoder_config.intermediate_size");
  if (t.layerTypes.size() < static_cast<std::size_t>(t.numHiddenLayers))
    refuse("text_encoder_config.layer_types",
           "has " + std::to_string(t.layerTypes.size()) + " entries for " +
               std::to_string(t.numHiddenLayers) + " layers");
  bool sliding = false;
  for (int i = 0; i < t.numHiddenLayers; ++i) {
    const auto& kind = t.layerTypes[static_cast<std::size_t>(i)];
    if (kind == "sliding_attention")
      sliding = true;
    else if (kind != "full_attention")
      refuse("text_encoder_config.layer_types", "has the unknown layer kind \"" + kind + "\"");
  }
  if (sliding && t.slidingWindow < 1)
    refuse("text_encoder_config.sliding_window", "must be at least 1");

  if (quantization) quantizationSettings(*quantization, "quantization");
  if (perLayerQuantization)
    for (const auto& [layer, option] : perLayerQuantization->perLayerQuantization)
      if (!option.isSkip()) quantizationSettings(*option.quantization(), "quantization." + layer);
}

}  // namespace corvane
