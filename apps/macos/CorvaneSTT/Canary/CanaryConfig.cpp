#include "CorvaneSTT/Canary/CanaryConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

using decoding::childPath;
using decoding::rejectValue;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight matrix, 1 GB in float32

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto value = decoding::optional<T>(o, key, path)) field = std::move(*value);
}

void checkSize(int64_t value, const std::string& path, const char* key, int64_t limit) {
  if (value < 1 || value > limit)
    rejectValue(
        path, key,
        "Expected a size from 1 to " + std::to_string(limit) + ", found " + std::to_string(value));
}

std::optional<BaseConfiguration::Quantization> fullQuantization(const nlohmann::json& o,
                                                                const char* key) {
  try {
    const nlohmann::json* section = decoding::member(o, key, "");
    if (!section) return std::nullopt;
    return BaseConfiguration::Quantization::decode(*section, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BaseConfiguration::Quantization> flatQuantization(const nlohmann::json& o) {
  try {
    const nlohmann::json* section = decoding::member(o, "quantization", "");
    if (!section) return std::nullopt;
    CanaryFlatQuantization flat;
    flat.bits = decoding::required<int64_t>(*section, "bits", "quantization");
    flat.groupSize = decoding::optional<int64_t>(*section, "group_size", "quantization");
    const int64_t group = flat.groupSize.value_or(64);
    // Values the quantizer can never take are no setting at all.
    if (flat.bits < 1 || flat.bits > 8 || group < 1 || group > 1024) return std::nullopt;
    return BaseConfiguration::Quantization(static_cast<int>(group), static_cast<int>(flat.bits));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

CanaryPreprocessConfig CanaryPreprocessConfig::decode(const nlohmann::json& o,
                                                      const std::string& path) {
  decoding::expectObject(o, path);
  CanaryPreprocessConfig c;
  read(o, "sample_rate", path, c.sampleRate);
  read(o, "normalize", path, c.normalize);
  read(o, "features", path, c.features);
  read(o, "n_fft", path, c.nFft);
  read(o, "window_size", path, c.windowSize);
  read(o, "window_stride", path, c.windowStride);
  read(o, "window", path, c.window);
  read(o, "dither", path, c.dither);
  read(o, "pad_to", path, c.padTo);
  read(o, "pad_value", path, c.padValue);
  read(o, "preemph", path, c.preemph);
  return c;
}

ParakeetPreprocessConfig CanaryPreprocessConfig::parakeetConfig() const {
  ParakeetPreprocessConfig p;
  p.sampleRate = sampleRate;
  p.normalize = normalize;
  p.windowSize = windowSize;
  p.windowStride = windowStride;
  p.window = window;
  p.features = features;
  p.nFft = nFft;
  p.dither = dither;
  p.padTo = padTo;
  p.padValue = padValue;
  p.preemph = preemph;
  p.logZeroGuardValue = 5.9604645e-8f;
  p.normalizeValidFrames = false;
  return p;
}

CanaryEncoderConfig CanaryEncoderConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  CanaryEncoderConfig c;
  read(o, "feat_in", path, c.featIn);
  read(o, "n_layers", path, c.nLayers);
  read(o, "d_model", path, c.dModel);
  read(o, "n_heads", path, c.nHeads);
  read(o, "ff_expansion_factor", path, c.ffExpansionFactor);
  read(o, "subsampling_factor", path, c.subsamplingFactor);
  read(o, "self_attention_model", path, c.selfAttentionModel);
  read(o, "subsampling", path, c.subsampling);
  read(o, "conv_kernel_size", path, c.convKernelSize);
  read(o, "subsampling_conv_channels", path, c.subsamplingConvChannels);
  read(o, "pos_emb_max_len", path, c.posEmbMaxLen);
  read(o, "causal_downsampling", path, c.causalDownsampling);
  read(o, "use_bias", path, c.useBias);
  read(o, "xscaling", path, c.xscaling);
  read(o, "subsampling_conv_chunking_factor", path, c.subsamplingConvChunkingFactor);
  return c;
}

ParakeetConformerConfig CanaryEncoderConfig::conformerConfig() const {
  ParakeetConformerConfig p;
  p.featIn = featIn;
  p.nLayers = nLayers;
  p.dModel = dModel;
  p.nHeads = nHeads;
  p.ffExpansionFactor = ffExpansionFactor;
  p.subsamplingFactor = subsamplingFactor;
  p.selfAttentionModel = selfAttentionModel;
  p.subsampling = subsampling;
  p.convKernelSize = convKernelSize;
  p.subsamplingConvChannels = subsamplingConvChannels;
  p.posEmbMaxLen = posEmbMaxLen;
  p.causalDownsampling = causalDownsampling;
  p.useBias = useBias;
  p.xscaling = xscaling;
  p.subsamplingConvChunkingFactor = subsamplingConvChunkingFactor;
  p.maskPadding = false;
  return p;
}

CanaryDecoderConfig CanaryDecoderConfig::decode(const nlohmann::json& section,
                                                const std::string& sectionPath) {
  decoding::expectObject(section, sectionPath);
  const nlohmann::json* nested = decoding::member(section, "decoder", sectionPath);
  const nlohmann::json& o = nested ? *nested : section;
  const std::string path = nested ? childPath(sectionPath, "decoder") : sectionPath;
  decoding::expectObject(o, path);
  CanaryDecoderConfig c;
  read(o, "num_layers", path, c.numLayers);
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "num_attention_heads", path, c.numAttentionHeads);
  read(o, "inner_size", path, c.innerSize);
  read(o, "ffn_dropout", path, c.ffnDropout);
  read(o, "attn_score_dropout", path, c.attnScoreDropout);
  read(o, "attn_layer_dropout", path, c.attnLayerDropout);
  checkSize(c.numLayers, path, "num_layers", 256);
  checkSize(c.hiddenSize, path, "hidden_size", 16384);
  checkSize(c.numAttentionHeads, path, "num_attention_heads", 256);
  checkSize(c.innerSize, path, "inner_size", 65536);
  if (c.hiddenSize % c.numAttentionHeads != 0)
    rejectValue(path, "num_attention_heads", "Expected a divisor of hidden_size");
  if (c.hiddenSize * c.innerSize > kElementLimit)
    rejectValue(path, "inner_size", "The feed-forward layers would be too large");
  return c;
}

const std::vector<std::string>& CanaryConfig::defaultSupportedLanguages() {
  static const std::vector<std::string> languages = {
      "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
      "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};
  return languages;
}

CanaryConfig CanaryConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  CanaryConfig c;
  try {
    c.perLayerQuantization = BaseConfiguration::decode(o).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  read(o, "model_type", "", c.modelType);
  if (const nlohmann::json* s = decoding::member(o, "preprocessor", ""))
    c.preprocessor = CanaryPreprocessConfig::decode(*s, "preprocessor");
  if (const nlohmann::json* s = decoding::member(o, "encoder", ""))
    c.encoder = CanaryEncoderConfig::decode(*s, "encoder");
  if (const nlohmann::json* s = decoding::member(o, "transf_decoder", ""))
    c.decoder = CanaryDecoderConfig::decode(*s, "transf_decoder");
  else if (const nlohmann::json* d = decoding::member(o, "decoder", ""))
    c.decoder = CanaryDecoderConfig::decode(*d, "decoder");
  else
    c.decoder = CanaryDecoderConfig::decode(nlohmann::json::object(), "decoder");
  read(o, "vocab_size", "", c.vocabSize);
  read(o, "enc_output_dim", "", c.encoderOutputDim);
  read(o, "startofcontext_id", "", c.startOfContextId);
  read(o, "startoftranscript_id", "", c.startOfTranscriptId);
  read(o, "emo_undefined_id", "", c.emotionUndefinedId);
  read(o, "endoftext_id", "", c.endOfTextId);
  read(o, "supported_languages", "", c.supportedLanguages);
  if (const nlohmann::json* t = decoding::member(o, "tokenizer", ""); t && t->is_object())
    c.tokenizerModelBase64 = decoding::optional<std::string>(*t, "model_base64", "tokenizer");
  c.quantization = fullQuantization(o, "quantization");
  if (!c.quantization) c.quantization = fullQuantization(o, "quantization_config");
  if (!c.quantization) c.quantization = flatQuantization(o);

  // The networks and the front end are built from these sizes: refuse what they cannot take.
  ParakeetPreprocessConfig::decode(c.preprocessor.parakeetConfig().encode(), "preprocessor");
  ParakeetConformerConfig::decode(c.encoder.conformerConfig().encode(), "encoder");
  if (c.encoder.selfAttentionModel != "rel_pos" || c.encoder.subsampling != "dw_striding" ||
      c.encoder.causalDownsampling)
    rejectValue("encoder", "subsampling", "Expected the striding, relative-position FastConformer");
  if (c.preprocessor.features != c.encoder.featIn)
    rejectValue("preprocessor", "features", "Expected the encoder's feat_in");
  checkSize(c.vocabSize, "", "vocab_size", int64_t{1} << 20);
  checkSize(c.encoderOutputDim, "", "enc_output_dim", 16384);
  if (c.encoderOutputDim != c.decoder.hiddenSize)
    rejectValue("", "enc_output_dim",
                "Expected the decoder's hidden_size, which its blocks are built with");
  if (c.vocabSize * c.encoderOutputDim > kElementLimit)
    rejectValue("", "vocab_size", "The embedding would be too large");
  if (c.encoder.dModel * c.encoderOutputDim > kElementLimit)
    rejectValue("", "enc_output_dim", "The encoder projection would be too large");
  const std::pair<const char*, int64_t> ids[] = {{"startofcontext_id", c.startOfContextId},
                                                 {"startoftranscript_id", c.startOfTranscriptId},
                                                 {"emo_undefined_id", c.emotionUndefinedId},
                                                 {"endoftext_id", c.endOfTextId}};
  for (const auto& [key, id] : ids)
    if (id < 0 || id >= c.vocabSize)
      rejectValue("", key,
                  "Expected an id below vocab_size (" + std::to_string(c.vocabSize) + "), found " +
                      std::to_string(id));
  return c;
}

}  // namespace corvane
