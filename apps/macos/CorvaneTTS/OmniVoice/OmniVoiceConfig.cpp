#include "CorvaneTTS/OmniVoice/OmniVoiceConfig.h"

#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizerConfig.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {
namespace {

using nlohmann::json;
using Int = std::int64_t;

template <class T>
void omniVoiceRead(const json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = std::move(*v);
}

void omniVoiceReadInts(const json& o, const char* key, const std::string& path,
                       std::vector<Int>& field) {
  const json* v = decoding::member(o, key, path);
  if (!v) return;
  const std::string at = decoding::childPath(path, key);
  if (!v->is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected an array of integers");
  std::vector<Int> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    Int x = 0;
    decoding::decode((*v)[i], decoding::childPath(at, i), x);
    out.push_back(x);
  }
  field = std::move(out);
}

[[noreturn]] void omniVoiceRefuse(const std::string& what) {
  throw AudioGenerationError::invalidInput("OmniVoice " + what);
}

void omniVoiceRequireSize(Int value, const char* field, Int high = INT_MAX) {
  if (value < 1 || value > high)
    omniVoiceRefuse(std::string(field) + " must be between 1 and " + std::to_string(high) +
                    ", not " + std::to_string(value));
}

void omniVoiceRequireProduct(Int a, Int b, const char* field) {
  if (a > 0 && b > 0 && a > INT_MAX / b)
    omniVoiceRefuse(std::string(field) + " makes a tensor of " + std::to_string(a) + " x " +
                    std::to_string(b) + " elements, beyond the int dimensions");
}

}  // namespace

OmniVoiceLLMConfig OmniVoiceLLMConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  OmniVoiceLLMConfig c;
  omniVoiceRead(o, "architectures", path, c.architectures);
  omniVoiceRead(o, "attention_bias", path, c.attentionBias);
  omniVoiceRead(o, "attention_dropout", path, c.attentionDropout);
  omniVoiceRead(o, "bos_token_id", path, c.bosTokenId);
  omniVoiceRead(o, "chunk_size_feed_forward", path, c.chunkSizeFeedForward);
  omniVoiceRead(o, "dtype", path, c.dtype);
  omniVoiceRead(o, "eos_token_id", path, c.eosTokenId);
  omniVoiceRead(o, "head_dim", path, c.headDim);
  omniVoiceRead(o, "hidden_act", path, c.hiddenAct);
  omniVoiceRead(o, "hidden_size", path, c.hiddenSize);
  omniVoiceRead(o, "initializer_range", path, c.initializerRange);
  omniVoiceRead(o, "intermediate_size", path, c.intermediateSize);
  omniVoiceRead(o, "is_encoder_decoder", path, c.isEncoderDecoder);
  omniVoiceRead(o, "layer_types", path, c.layerTypes);
  omniVoiceRead(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  omniVoiceRead(o, "max_window_layers", path, c.maxWindowLayers);
  omniVoiceRead(o, "model_type", path, c.modelType);
  omniVoiceRead(o, "num_attention_heads", path, c.numAttentionHeads);
  omniVoiceRead(o, "num_hidden_layers", path, c.numHiddenLayers);
  omniVoiceRead(o, "num_key_value_heads", path, c.numKeyValueHeads);
  omniVoiceRead(o, "rms_norm_eps", path, c.rmsNormEps);
  omniVoiceRead(o, "rope_theta", path, c.ropeTheta);
  omniVoiceRead(o, "rope_type", path, c.ropeType);
  omniVoiceRead(o, "tie_word_embeddings", path, c.tieWordEmbeddings);
  omniVoiceRead(o, "use_cache", path, c.useCache);
  omniVoiceRead(o, "vocab_size", path, c.vocabSize);
  return c;
}

nlohmann::ordered_json OmniVoiceLLMConfig::encode() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["architectures"] = architectures;
  o["attention_bias"] = attentionBias;
  o["attention_dropout"] = attentionDropout;
  o["bos_token_id"] = bosTokenId;
  o["chunk_size_feed_forward"] = chunkSizeFeedForward;
  o["dtype"] = dtype;
  o["eos_token_id"] = eosTokenId;
  o["head_dim"] = headDim;
  o["hidden_act"] = hiddenAct;
  o["hidden_size"] = hiddenSize;
  o["initializer_range"] = initializerRange;
  o["intermediate_size"] = intermediateSize;
  o["is_encoder_decoder"] = isEncoderDecoder;
  o["layer_types"] = layerTypes;
  o["max_position_embeddings"] = maxPositionEmbeddings;
  o["max_window_layers"] = maxWindowLayers;
  o["model_type"] = modelType;
  o["num_attention_heads"] = numAttentionHeads;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_key_value_heads"] = numKeyValueHeads;
  o["rms_norm_eps"] = rmsNormEps;
  o["rope_theta"] = ropeTheta;
  o["rope_type"] = ropeType;
  o["tie_word_embeddings"] = tieWordEmbeddings;
  o["use_cache"] = useCache;
  o["vocab_size"] = vocabSize;
  return o;
}

OmniVoiceConfig OmniVoiceConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  OmniVoiceConfig c;
  omniVoiceRead(o, "model_type", "", c.modelType);
  omniVoiceRead(o, "architectures", "", c.architectures);
  omniVoiceRead(o, "dtype", "", c.dtype);
  c.llmConfig = OmniVoiceLLMConfig::decode(decoding::requiredObject(o, "llm_config", ""),
                                           "llm_config");
  omniVoiceReadInts(o, "audio_codebook_weights", "", c.audioCodebookWeights);
  omniVoiceRead(o, "audio_mask_id", "", c.audioMaskId);
  omniVoiceRead(o, "audio_vocab_size", "", c.audioVocabSize);
  c.bosTokenId = decoding::optional<Int>(o, "bos_token_id", "");
  omniVoiceRead(o, "eos_token_id", "", c.eosTokenId);
  omniVoiceRead(o, "pad_token_id", "", c.padTokenId);
  omniVoiceRead(o, "num_audio_codebook", "", c.numAudioCodebook);
  std::optional<BaseConfiguration> base;
  try {
    base = BaseConfiguration::decode(o);
  } catch (const std::exception&) {
    // Only the per-layer table is wanted from this second reading.
  }
  if (const json* q = decoding::member(o, "quantization", "")) {
    c.quantization = BaseConfiguration::Quantization::decode(*q, "quantization");
  } else {
    try {
      c.quantization = BaseConfiguration::Quantization::decode(o, "");
    } catch (const std::exception&) {
      c.quantization.reset();
    }
  }
  if (base) c.perLayerQuantization = base->perLayerQuantization();
  return c;
}

nlohmann::ordered_json OmniVoiceConfig::encode() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["model_type"] = modelType;
  o["architectures"] = architectures;
  o["dtype"] = dtype;
  o["llm_config"] = llmConfig.encode();
  o["audio_codebook_weights"] = audioCodebookWeights;
  o["audio_mask_id"] = audioMaskId;
  o["audio_vocab_size"] = audioVocabSize;
  if (bosTokenId) o["bos_token_id"] = *bosTokenId;
  o["eos_token_id"] = eosTokenId;
  o["pad_token_id"] = padTokenId;
  o["num_audio_codebook"] = numAudioCodebook;
  if (quantization) {
    nlohmann::ordered_json q = nlohmann::ordered_json::object();
    quantization->encodeInto(q);
    o["quantization"] = q;
  }
  return o;
}

void OmniVoiceConfig::validate() const {
  const OmniVoiceLLMConfig& l = llmConfig;
  omniVoiceRequireSize(l.hiddenSize, "llm_config.hidden_size");
  omniVoiceRequireSize(l.numHiddenLayers, "llm_config.num_hidden_layers", 4096);
  omniVoiceRequireSize(l.intermediateSize, "llm_config.intermediate_size");
  omniVoiceRequireSize(l.numAttentionHeads, "llm_config.num_attention_heads", 4096);
  omniVoiceRequireSize(l.numKeyValueHeads, "llm_config.num_key_value_heads", 4096);
  omniVoiceRequireSize(l.headDim, "llm_config.head_dim", 65536);
  omniVoiceRequireSize(l.vocabSize, "llm_config.vocab_size");
  omniVoiceRequireProduct(l.vocabSize, l.hiddenSize, "llm_config.vocab_size");
  omniVoiceRequireProduct(l.intermediateSize, l.hiddenSize, "llm_config.intermediate_size");
  omniVoiceRequireProduct(l.numAttentionHeads * l.headDim, l.hiddenSize, "llm_config.head_dim");
  omniVoiceRequireSize(numAudioCodebook, "num_audio_codebook", 64);
  omniVoiceRequireSize(audioVocabSize, "audio_vocab_size");
  omniVoiceRequireProduct(audioVocabSize, l.hiddenSize, "audio_vocab_size");
  omniVoiceRequireProduct(audioVocabSize * numAudioCodebook, 1, "audio_vocab_size");
  if (audioMaskId < 0 || audioMaskId >= audioVocabSize)
    omniVoiceRefuse("audio_mask_id " + std::to_string(audioMaskId) + " lies outside [0, " +
                    std::to_string(audioVocabSize) + ")");
  try {
    qwen3Configuration().validate();
  } catch (const std::invalid_argument& e) {
    omniVoiceRefuse(std::string("llm_config: ") + e.what());
  }
}

Qwen3Configuration OmniVoiceConfig::qwen3Configuration() const {
  const OmniVoiceLLMConfig& l = llmConfig;
  Qwen3Configuration q(static_cast<int>(l.hiddenSize), static_cast<int>(l.numHiddenLayers),
                       static_cast<int>(l.intermediateSize), static_cast<int>(l.numAttentionHeads),
                       static_cast<int>(l.numKeyValueHeads), static_cast<int>(l.headDim),
                       static_cast<int>(l.vocabSize), l.rmsNormEps, l.ropeTheta, std::nullopt,
                       l.tieWordEmbeddings, 24000, 151645, 32768);
  return q;
}

OmniVoiceAudioTokenizerConfig OmniVoiceAudioTokenizerConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  OmniVoiceAudioTokenizerConfig c;
  omniVoiceRead(o, "codebook_size", "", c.codebookSize);
  omniVoiceRead(o, "codebook_dim", "", c.codebookDim);
  omniVoiceRead(o, "n_codebooks", "", c.nCodebooks);
  omniVoiceRead(o, "hop_length", "", c.hopLength);
  omniVoiceRead(o, "sampling_rate", "", c.samplingRate);
  omniVoiceReadInts(o, "downsampling_ratios", "", c.downsamplingRatios);
  omniVoiceReadInts(o, "upsampling_ratios", "", c.upsamplingRatios);
  omniVoiceRead(o, "encoder_hidden_size", "", c.encoderHiddenSize);
  omniVoiceRead(o, "decoder_hidden_size", "", c.decoderHiddenSize);
  omniVoiceRead(o, "kernel_size", "", c.kernelSize);
  omniVoiceRead(o, "hidden_size", "", c.hiddenSize);
  omniVoiceRead(o, "num_hidden_layers", "", c.numHiddenLayers);
  omniVoiceRead(o, "num_attention_heads", "", c.numAttentionHeads);
  omniVoiceRead(o, "intermediate_size", "", c.intermediateSize);
  omniVoiceReadInts(o, "conv_dim", "", c.convDim);
  omniVoiceReadInts(o, "conv_kernel", "", c.convKernel);
  omniVoiceReadInts(o, "conv_stride", "", c.convStride);
  omniVoiceRead(o, "sample_rate", "", c.sampleRate);
  omniVoiceRead(o, "semantic_sample_rate", "", c.semanticSampleRate);
  omniVoiceRead(o, "downsample_factor", "", c.downsampleFactor);
  return c;
}

nlohmann::ordered_json OmniVoiceAudioTokenizerConfig::encode() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["codebook_size"] = codebookSize;
  o["codebook_dim"] = codebookDim;
  o["n_codebooks"] = nCodebooks;
  o["hop_length"] = hopLength;
  o["sampling_rate"] = samplingRate;
  o["downsampling_ratios"] = downsamplingRatios;
  o["upsampling_ratios"] = upsamplingRatios;
  o["encoder_hidden_size"] = encoderHiddenSize;
  o["decoder_hidden_size"] = decoderHiddenSize;
  o["kernel_size"] = kernelSize;
  o["hidden_size"] = hiddenSize;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_attention_heads"] = numAttentionHeads;
  o["intermediate_size"] = intermediateSize;
  o["conv_dim"] = convDim;
  o["conv_kernel"] = convKernel;
  o["conv_stride"] = convStride;
  o["sample_rate"] = sampleRate;
  o["semantic_sample_rate"] = semanticSampleRate;
  o["downsample_factor"] = downsampleFactor;
  return o;
}

int OmniVoiceAudioTokenizerConfig::semanticFrameStride() const {
  const double ratio = (static_cast<double>(semanticSampleRate) / static_cast<double>(downsampleFactor)) /
                       (static_cast<double>(sampleRate) / static_cast<double>(hopLength));
  const double s = std::round(ratio);
  if (!(s >= 2)) return 1;
  return s > 1 << 20 ? 1 << 20 : static_cast<int>(s);
}

void OmniVoiceAudioTokenizerConfig::validate(bool includeSemantic) const {
  omniVoiceRequireSize(codebookSize, "codebook_size", 1 << 24);
  omniVoiceRequireSize(codebookDim, "codebook_dim", 1 << 16);
  omniVoiceRequireSize(nCodebooks, "n_codebooks", 256);
  omniVoiceRequireSize(hopLength, "hop_length", 1 << 24);
  omniVoiceRequireSize(sampleRate, "sample_rate", 1 << 24);
  omniVoiceRequireSize(encoderHiddenSize, "encoder_hidden_size", 1 << 16);
  omniVoiceRequireSize(decoderHiddenSize, "decoder_hidden_size", 1 << 20);
  omniVoiceRequireProduct(codebookSize, codebookDim, "codebook_size");
  omniVoiceRequireProduct(decoderHiddenSize, codebookDim, "codebook_dim");
  if (downsamplingRatios.size() > 16) omniVoiceRefuse("downsampling_ratios has more than 16 entries");
  if (upsamplingRatios.size() > 16) omniVoiceRefuse("upsampling_ratios has more than 16 entries");
  Int width = encoderHiddenSize, product = 1;
  for (Int r : downsamplingRatios) {
    omniVoiceRequireSize(r, "downsampling_ratios entry", 4096);
    width *= 2;
    omniVoiceRequireProduct(width, 2 * r * width, "encoder_hidden_size");
    product *= r;
    if (product > INT_MAX) omniVoiceRefuse("downsampling_ratios multiply beyond the int range");
  }
  const Int h4 = 4 * encoderHiddenSize;
  if (width / 8 != h4)
    omniVoiceRefuse("acoustic encoder output " + std::to_string(width / 8) +
                    " must equal 4 x encoder_hidden_size = " + std::to_string(h4));
  Int g = decoderHiddenSize, upProduct = 1;
  for (Int r : upsamplingRatios) {
    omniVoiceRequireSize(r, "upsampling_ratios entry", 4096);
    omniVoiceRequireProduct(g, 2 * r * g, "decoder_hidden_size");
    g /= 2;
    if (g < 1) omniVoiceRefuse("decoder_hidden_size halves below one channel in the decoder");
    upProduct *= r;
    if (upProduct > INT_MAX) omniVoiceRefuse("upsampling_ratios multiply beyond the int range");
  }
  if (h4 + hiddenSize != decoderHiddenSize)
    omniVoiceRefuse("decoder_hidden_size " + std::to_string(decoderHiddenSize) +
                    " must equal 4 x encoder_hidden_size + hidden_size = " +
                    std::to_string(h4 + hiddenSize));
  if (!includeSemantic) return;
  omniVoiceRequireSize(semanticSampleRate, "semantic_sample_rate", 1 << 24);
  omniVoiceRequireSize(downsampleFactor, "downsample_factor", 1 << 20);
  if (product != hopLength)
    omniVoiceRefuse("downsampling_ratios multiply to " + std::to_string(product) +
                    ", not hop_length " + std::to_string(hopLength));
  HiggsAudioSemanticConfig s;
  s.hiddenSize = hiddenSize;
  s.numHiddenLayers = numHiddenLayers;
  s.numAttentionHeads = numAttentionHeads;
  s.intermediateSize = intermediateSize;
  s.convDim = convDim;
  s.convKernel = convKernel;
  s.convStride = convStride;
  s.kernelSize = kernelSize;
  try {
    s.validate();
  } catch (const std::exception& e) {
    omniVoiceRefuse(std::string("semantic model: ") + e.what());
  }
}

OmniVoiceGenerateParameters OmniVoiceGenerateParameters::fast() {
  OmniVoiceGenerateParameters p;
  p.numStep = 16;
  p.guidanceScale = 1.5f;
  return p;
}

OmniVoiceGenerateParameters OmniVoiceGenerateParameters::highQuality() {
  OmniVoiceGenerateParameters p;
  p.numStep = 64;
  p.guidanceScale = 2.5f;
  return p;
}

void OmniVoiceGenerateParameters::validate() const {
  const auto finite = [](float v, const char* name) {
    if (!std::isfinite(v)) omniVoiceRefuse(std::string(name) + " must be finite");
  };
  if (!std::isfinite(tShift) || tShift <= 0) omniVoiceRefuse("tShift must be finite and positive");
  finite(guidanceScale, "guidanceScale");
  finite(classTemperature, "classTemperature");
  finite(positionTemperature, "positionTemperature");
  finite(layerPenaltyFactor, "layerPenaltyFactor");
  finite(speed, "speed");
  if (duration) {
    finite(*duration, "duration");
    if (std::fabs(*duration) > 1e6f) omniVoiceRefuse("duration must be at most 1000000 seconds");
  }
}

}  // namespace corvane
