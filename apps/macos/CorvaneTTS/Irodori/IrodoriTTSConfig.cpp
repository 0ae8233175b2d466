#include "CorvaneTTS/Irodori/IrodoriTTSConfig.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

using decoding::childPath;
using nlohmann::json;
using Int = std::int64_t;

constexpr Int kIntMax = std::numeric_limits<int>::max();

/// A present value replaces the default; missing and null keep it.
template <class T>
void read(const json& o, std::string_view key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = std::move(*v);
}

template <class T>
void read(const json& o, std::string_view key, const std::string& path, std::optional<T>& field) {
  field = decoding::optional<T>(o, key, path);
}

/// Optional fields whose missing or null key still gives the default.
template <class T>
void readKeepingDefault(const json& o, std::string_view key, const std::string& path,
                        std::optional<T>& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = std::move(*v);
}

template <class J, class T>
void write(J& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

// Space separators (Zs) and the tab: what the switch strings are trimmed of.
bool isTrimmedScalar(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 scalar at i (bytes that do not form one count as themselves).
char32_t scalarAt(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    length = 1;
    return b;
  }
  char32_t c = b & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  length = n;
  return c;
}

[[noreturn]] void refuse(const std::string& key) {
  throw IrodoriTTSError::generation("Invalid Irodori configuration value: " + key);
}

void atLeast(Int v, Int low, const std::string& key, Int high = kIntMax) {
  if (v < low || v > high) refuse(key);
}

void heads(Int width, Int count, const std::string& widthKey, const std::string& countKey) {
  atLeast(width, 1, widthKey);
  atLeast(count, 1, countKey);
  if (width % count != 0 || (width / count) % 2 != 0) refuse(countKey);
}

void finite(float v, const std::string& key) {
  if (!std::isfinite(v)) refuse(key);
}

// The hidden width ratio × width, in single precision and truncated, as the blocks build it.
void hiddenWidth(float ratio, Int width, const std::string& key) {
  const float product = ratio * static_cast<float>(width);
  if (!std::isfinite(product) || product < 1 || product >= static_cast<float>(kIntMax)) refuse(key);
}

void product(Int a, Int b, const std::string& key) {
  Int out = 0;
  if (__builtin_mul_overflow(a, b, &out) || out > kIntMax) refuse(key);
}

void validateModernBert(const IrodoriModernBertConfig& c) {
  const std::string p = "dit.text_encoder_config.";
  atLeast(c.vocabSize, 1, p + "vocab_size");
  heads(c.hiddenSize, c.numAttentionHeads, p + "hidden_size", p + "num_attention_heads");
  product(c.hiddenSize, 3, p + "hidden_size");
  atLeast(c.intermediateSize, 1, p + "intermediate_size");
  product(c.intermediateSize, 2, p + "intermediate_size");
  atLeast(c.numHiddenLayers, 0, p + "num_hidden_layers");
  atLeast(c.globalAttnEveryNLayers, 0, p + "global_attn_every_n_layers");
  atLeast(c.localAttention, 0, p + "local_attention");
  finite(c.normEps, p + "norm_eps");
  finite(c.globalRopeTheta, p + "global_rope_theta");
  finite(c.localRopeTheta, p + "local_rope_theta");
}

}  // namespace

std::string irodoriNormalizedSwitch(std::string_view value) {
  std::size_t begin = 0, end = value.size();
  while (begin < end) {
    std::size_t n = 0;
    if (!isTrimmedScalar(scalarAt(value, begin, n))) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    const char32_t c = scalarAt(value, start, n);
    if (start + n != end || !isTrimmedScalar(c)) break;
    end = start;
  }
  return kestro::lowercased(value.substr(begin, end - begin));
}

// MARK: - Sampler

IrodoriSamplerConfig IrodoriSamplerConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  IrodoriSamplerConfig c;
  read(o, "num_steps", p, c.numSteps);
  read(o, "cfg_scale_text", p, c.cfgScaleText);
  read(o, "cfg_scale_speaker", p, c.cfgScaleSpeaker);
  read(o, "cfg_scale_caption", p, c.cfgScaleCaption);
  read(o, "cfg_guidance_mode", p, c.cfgGuidanceMode);
  read(o, "cfg_min_t", p, c.cfgMinT);
  read(o, "cfg_max_t", p, c.cfgMaxT);
  read(o, "truncation_factor", p, c.truncationFactor);
  read(o, "rescale_k", p, c.rescaleK);
  read(o, "rescale_sigma", p, c.rescaleSigma);
  read(o, "context_kv_cache", p, c.contextKvCache);
  read(o, "speaker_kv_scale", p, c.speakerKvScale);
  readKeepingDefault(o, "speaker_kv_min_t", p, c.speakerKvMinT);
  read(o, "speaker_kv_max_layers", p, c.speakerKvMaxLayers);
  read(o, "sequence_length", p, c.sequenceLength);
  read(o, "t_schedule_mode", p, c.tScheduleMode);
  read(o, "sway_coeff", p, c.swayCoeff);
  read(o, "duration_scale", p, c.durationScale);
  read(o, "min_seconds", p, c.minSeconds);
  read(o, "max_seconds", p, c.maxSeconds);
  return c;
}

nlohmann::ordered_json IrodoriSamplerConfig::encode() const {
  nlohmann::ordered_json o;
  o["num_steps"] = numSteps;
  o["cfg_scale_text"] = cfgScaleText;
  o["cfg_scale_speaker"] = cfgScaleSpeaker;
  o["cfg_scale_caption"] = cfgScaleCaption;
  o["cfg_guidance_mode"] = cfgGuidanceMode;
  o["cfg_min_t"] = cfgMinT;
  o["cfg_max_t"] = cfgMaxT;
  write(o, "truncation_factor", truncationFactor);
  write(o, "rescale_k", rescaleK);
  write(o, "rescale_sigma", rescaleSigma);
  o["context_kv_cache"] = contextKvCache;
  write(o, "speaker_kv_scale", speakerKvScale);
  write(o, "speaker_kv_min_t", speakerKvMinT);
  write(o, "speaker_kv_max_layers", speakerKvMaxLayers);
  o["sequence_length"] = sequenceLength;
  o["t_schedule_mode"] = tScheduleMode;
  o["sway_coeff"] = swayCoeff;
  o["duration_scale"] = durationScale;
  o["min_seconds"] = minSeconds;
  o["max_seconds"] = maxSeconds;
  return o;
}

// MARK: - ModernBERT

std::int64_t IrodoriModernBertConfig::headDim() const {
  return numAttentionHeads == 0 ? 0 : hiddenSize / numAttentionHeads;
}

bool IrodoriModernBertConfig::isGlobalLayer(std::int64_t index) const {
  return globalAttnEveryNLayers == 0 || index % globalAttnEveryNLayers == 0;
}

IrodoriModernBertConfig IrodoriModernBertConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  IrodoriModernBertConfig c;
  read(o, "model_type", p, c.modelType);
  read(o, "vocab_size", p, c.vocabSize);
  read(o, "hidden_size", p, c.hiddenSize);
  read(o, "intermediate_size", p, c.intermediateSize);
  read(o, "num_hidden_layers", p, c.numHiddenLayers);
  read(o, "num_attention_heads", p, c.numAttentionHeads);
  read(o, "hidden_activation", p, c.hiddenActivation);
  read(o, "norm_eps", p, c.normEps);
  read(o, "norm_bias", p, c.normBias);
  read(o, "attention_bias", p, c.attentionBias);
  read(o, "mlp_bias", p, c.mlpBias);
  read(o, "global_attn_every_n_layers", p, c.globalAttnEveryNLayers);
  read(o, "local_attention", p, c.localAttention);
  read(o, "max_position_embeddings", p, c.maxPositionEmbeddings);
  read(o, "pad_token_id", p, c.padTokenId);
  read(o, "bos_token_id", p, c.bosTokenId);
  read(o, "eos_token_id", p, c.eosTokenId);

  // Layer-type name -> its "rope_theta"; any malformed part drops the whole map.
  std::optional<std::map<std::string, std::optional<float>>> rope;
  if (const json* r = decoding::member(o, "rope_parameters", p)) {
    try {
      const std::string rp = childPath(p, "rope_parameters");
      decoding::expectObject(*r, rp);
      std::map<std::string, std::optional<float>> entries;
      for (const auto& [name, entry] : r->items()) {
        const std::string ep = childPath(rp, name);
        decoding::expectObject(entry, ep);
        entries[name] = decoding::optional<float>(entry, "rope_theta", ep);
      }
      rope = std::move(entries);
    } catch (const DecodingError&) {
    }
  }
  const auto fallback = [&](const char* layerType) -> std::optional<float> {
    if (!rope) return std::nullopt;
    const auto it = rope->find(layerType);
    return it == rope->end() ? std::nullopt : it->second;
  };
  if (auto v = decoding::optional<float>(o, "global_rope_theta", p))
    c.globalRopeTheta = *v;
  else if (auto f = fallback("full_attention"))
    c.globalRopeTheta = *f;
  if (auto v = decoding::optional<float>(o, "local_rope_theta", p))
    c.localRopeTheta = *v;
  else if (auto f = fallback("sliding_attention"))
    c.localRopeTheta = *f;
  return c;
}

nlohmann::ordered_json IrodoriModernBertConfig::encode() const {
  nlohmann::ordered_json o;
  o["model_type"] = modelType;
  o["vocab_size"] = vocabSize;
  o["hidden_size"] = hiddenSize;
  o["intermediate_size"] = intermediateSize;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_attention_heads"] = numAttentionHeads;
  o["hidden_activation"] = hiddenActivation;
  o["norm_eps"] = normEps;
  o["norm_bias"] = normBias;
  o["attention_bias"] = attentionBias;
  o["mlp_bias"] = mlpBias;
  o["global_attn_every_n_layers"] = globalAttnEveryNLayers;
  o["local_attention"] = localAttention;
  o["global_rope_theta"] = globalRopeTheta;
  o["local_rope_theta"] = localRopeTheta;
  o["max_position_embeddings"] = maxPositionEmbeddings;
  o["pad_token_id"] = padTokenId;
  o["bos_token_id"] = bosTokenId;
  o["eos_token_id"] = eosTokenId;
  return o;
}

// MARK: - DiT

bool IrodoriDiTConfig::useMeanflow() const {
  return irodoriNormalizedSwitch(flowParameterization) == "meanflow";
}

bool IrodoriDiTConfig::usePretrainedTextEncoder() const {
  return irodoriNormalizedSwitch(textEncoderType) == "pretrained";
}

std::optional<std::int64_t> IrodoriDiTConfig::patchedLatentDim() const {
  Int out = 0;
  if (__builtin_mul_overflow(latentDim, latentPatchSize, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> IrodoriDiTConfig::speakerPatchedLatentDim() const {
  const auto patched = patchedLatentDim();
  Int out = 0;
  if (!patched || __builtin_mul_overflow(*patched, speakerPatchSize, &out)) return std::nullopt;
  return out;
}

IrodoriDiTConfig IrodoriDiTConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  IrodoriDiTConfig c;
  read(o, "flow_parameterization", p, c.flowParameterization);
  read(o, "latent_dim", p, c.latentDim);
  read(o, "latent_patch_size", p, c.latentPatchSize);
  read(o, "model_dim", p, c.modelDim);
  read(o, "num_layers", p, c.numLayers);
  read(o, "num_heads", p, c.numHeads);
  read(o, "mlp_ratio", p, c.mlpRatio);
  readKeepingDefault(o, "text_mlp_ratio", p, c.textMlpRatio);
  readKeepingDefault(o, "speaker_mlp_ratio", p, c.speakerMlpRatio);
  read(o, "text_vocab_size", p, c.textVocabSize);
  read(o, "text_tokenizer_repo", p, c.textTokenizerRepo);
  read(o, "text_add_bos", p, c.textAddBos);
  read(o, "text_dim", p, c.textDim);
  read(o, "text_layers", p, c.textLayers);
  read(o, "text_heads", p, c.textHeads);
  read(o, "text_encoder_type", p, c.textEncoderType);
  read(o, "text_encoder_revision", p, c.textEncoderRevision);
  if (const json* t = decoding::member(o, "text_encoder_config", p))
    c.textEncoderConfig = IrodoriModernBertConfig::decode(*t, childPath(p, "text_encoder_config"));
  read(o, "pretrained_projector_type", p, c.pretrainedProjectorType);
  read(o, "pretrained_projector_hidden_ratio", p, c.pretrainedProjectorHiddenRatio);
  read(o, "pretrained_projector_dropout", p, c.pretrainedProjectorDropout);
  read(o, "speaker_dim", p, c.speakerDim);
  read(o, "speaker_layers", p, c.speakerLayers);
  read(o, "speaker_heads", p, c.speakerHeads);
  read(o, "speaker_patch_size", p, c.speakerPatchSize);
  read(o, "timestep_embed_dim", p, c.timestepEmbedDim);
  read(o, "adaln_rank", p, c.adalnRank);
  read(o, "norm_eps", p, c.normEps);
  read(o, "use_caption_condition", p, c.useCaptionCondition);
  read(o, "use_speaker_condition", p, c.useSpeakerCondition);
  read(o, "caption_vocab_size", p, c.captionVocabSize);
  read(o, "caption_tokenizer_repo", p, c.captionTokenizerRepo);
  read(o, "caption_add_bos", p, c.captionAddBos);
  read(o, "caption_dim", p, c.captionDim);
  read(o, "caption_layers", p, c.captionLayers);
  read(o, "caption_heads", p, c.captionHeads);
  read(o, "caption_mlp_ratio", p, c.captionMlpRatio);
  read(o, "use_duration_predictor", p, c.useDurationPredictor);
  read(o, "duration_aux_dim", p, c.durationAuxDim);
  read(o, "duration_hidden_dim", p, c.durationHiddenDim);
  read(o, "duration_layers", p, c.durationLayers);
  read(o, "duration_dropout", p, c.durationDropout);
  read(o, "duration_attention_heads", p, c.durationAttentionHeads);
  read(o, "duration_architecture", p, c.durationArchitecture);
  read(o, "duration_token_init_frames", p, c.durationTokenInitFrames);
  read(o, "duration_speaker_fusion", p, c.durationSpeakerFusion);
  read(o, "duration_caption_fusion", p, c.durationCaptionFusion);
  read(o, "duration_caption_pooling", p, c.durationCaptionPooling);
  return c;
}

nlohmann::ordered_json IrodoriDiTConfig::encode() const {
  nlohmann::ordered_json o;
  o["flow_parameterization"] = flowParameterization;
  o["latent_dim"] = latentDim;
  o["latent_patch_size"] = latentPatchSize;
  o["model_dim"] = modelDim;
  o["num_layers"] = numLayers;
  o["num_heads"] = numHeads;
  o["mlp_ratio"] = mlpRatio;
  write(o, "text_mlp_ratio", textMlpRatio);
  write(o, "speaker_mlp_ratio", speakerMlpRatio);
  o["text_vocab_size"] = textVocabSize;
  o["text_tokenizer_repo"] = textTokenizerRepo;
  o["text_add_bos"] = textAddBos;
  o["text_dim"] = textDim;
  o["text_layers"] = textLayers;
  o["text_heads"] = textHeads;
  o["text_encoder_type"] = textEncoderType;
  write(o, "text_encoder_revision", textEncoderRevision);
  if (textEncoderConfig) o["text_encoder_config"] = textEncoderConfig->encode();
  o["pretrained_projector_type"] = pretrainedProjectorType;
  o["pretrained_projector_hidden_ratio"] = pretrainedProjectorHiddenRatio;
  o["pretrained_projector_dropout"] = pretrainedProjectorDropout;
  o["speaker_dim"] = speakerDim;
  o["speaker_layers"] = speakerLayers;
  o["speaker_heads"] = speakerHeads;
  o["speaker_patch_size"] = speakerPatchSize;
  o["timestep_embed_dim"] = timestepEmbedDim;
  o["adaln_rank"] = adalnRank;
  o["norm_eps"] = normEps;
  o["use_caption_condition"] = useCaptionCondition;
  write(o, "use_speaker_condition", useSpeakerCondition);
  write(o, "caption_vocab_size", captionVocabSize);
  write(o, "caption_tokenizer_repo", captionTokenizerRepo);
  write(o, "caption_add_bos", captionAddBos);
  write(o, "caption_dim", captionDim);
  write(o, "caption_layers", captionLayers);
  write(o, "caption_heads", captionHeads);
  write(o, "caption_mlp_ratio", captionMlpRatio);
  o["use_duration_predictor"] = useDurationPredictor;
  o["duration_aux_dim"] = durationAuxDim;
  o["duration_hidden_dim"] = durationHiddenDim;
  o["duration_layers"] = durationLayers;
  o["duration_dropout"] = durationDropout;
  o["duration_attention_heads"] = durationAttentionHeads;
  o["duration_architecture"] = durationArchitecture;
  o["duration_token_init_frames"] = durationTokenInitFrames;
  o["duration_speaker_fusion"] = durationSpeakerFusion;
  o["duration_caption_fusion"] = durationCaptionFusion;
  o["duration_caption_pooling"] = durationCaptionPooling;
  return o;
}

// MARK: - Root

IrodoriTTSConfig IrodoriTTSConfig::decode(const json& root) {
  decoding::expectObject(root, "");
  IrodoriTTSConfig c;
  read(root, "model_type", "", c.modelType);
  read(root, "sample_rate", "", c.sampleRate);
  read(root, "max_text_length", "", c.maxTextLength);
  read(root, "max_caption_length", "", c.maxCaptionLength);
  read(root, "max_speaker_latent_length", "", c.maxSpeakerLatentLength);
  read(root, "ref_max_seconds", "", c.refMaxSeconds);
  read(root, "audio_downsample_factor", "", c.audioDownsampleFactor);
  read(root, "dacvae_repo", "", c.dacvaeRepo);
  read(root, "model_path", "", c.modelPath);
  if (const json* d = decoding::member(root, "dit", ""))
    c.dit = IrodoriDiTConfig::decode(*d, "dit");
  if (const json* s = decoding::member(root, "sampler", ""))
    c.sampler = IrodoriSamplerConfig::decode(*s, "sampler");
  return c;
}

IrodoriTTSConfig IrodoriTTSConfig::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error(
        "Cannot read", file, std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream text;
  text << in.rdbuf();
  return decode(json::parse(text.str()));
}

nlohmann::ordered_json IrodoriTTSConfig::encode() const {
  nlohmann::ordered_json o;
  o["model_type"] = modelType;
  o["sample_rate"] = sampleRate;
  o["max_text_length"] = maxTextLength;
  o["max_caption_length"] = maxCaptionLength;
  o["max_speaker_latent_length"] = maxSpeakerLatentLength;
  write(o, "ref_max_seconds", refMaxSeconds);
  o["audio_downsample_factor"] = audioDownsampleFactor;
  o["dacvae_repo"] = dacvaeRepo;
  write(o, "model_path", modelPath);
  o["dit"] = dit.encode();
  o["sampler"] = sampler.encode();
  return o;
}

void validateIrodoriDiTConfig(const IrodoriDiTConfig& d) {
  atLeast(d.latentDim, 1, "dit.latent_dim");
  atLeast(d.latentPatchSize, 1, "dit.latent_patch_size");
  atLeast(d.speakerPatchSize, 1, "dit.speaker_patch_size");
  const auto patched = d.patchedLatentDim();
  if (!patched || *patched > kIntMax) refuse("dit.latent_patch_size");
  const auto speakerPatched = d.speakerPatchedLatentDim();
  if (!speakerPatched || *speakerPatched > kIntMax) refuse("dit.speaker_patch_size");

  heads(d.modelDim, d.numHeads, "dit.model_dim", "dit.num_heads");
  product(d.modelDim, 3, "dit.model_dim");
  atLeast(d.numLayers, 0, "dit.num_layers");
  hiddenWidth(d.mlpRatio, d.modelDim, "dit.mlp_ratio");
  atLeast(d.timestepEmbedDim, 2, "dit.timestep_embed_dim");
  if (d.timestepEmbedDim % 2 != 0) refuse("dit.timestep_embed_dim");
  atLeast(d.adalnRank, 1, "dit.adaln_rank");
  if (!std::isfinite(d.normEps) || d.normEps < 0) refuse("dit.norm_eps");

  atLeast(d.textDim, 1, "dit.text_dim");
  if (d.usePretrainedTextEncoder()) {
    if (d.textEncoderConfig) validateModernBert(*d.textEncoderConfig);
    if (!std::isfinite(d.pretrainedProjectorHiddenRatio) ||
        std::fabs(d.pretrainedProjectorHiddenRatio * static_cast<float>(d.textDim)) >= kIntMax ||
        std::fabs(d.pretrainedProjectorHiddenRatio * static_cast<float>(d.captionDimResolved())) >=
            kIntMax)
      refuse("dit.pretrained_projector_hidden_ratio");
  } else {
    atLeast(d.textVocabSize, 1, "dit.text_vocab_size");
    heads(d.textDim, d.textHeads, "dit.text_dim", "dit.text_heads");
    atLeast(d.textLayers, 0, "dit.text_layers");
    hiddenWidth(d.textMlpRatioResolved(), d.textDim, "dit.text_mlp_ratio");
  }
  if (d.useSpeakerConditionResolved()) {
    heads(d.speakerDim, d.speakerHeads, "dit.speaker_dim", "dit.speaker_heads");
    atLeast(d.speakerLayers, 0, "dit.speaker_layers");
    hiddenWidth(d.speakerMlpRatioResolved(), d.speakerDim, "dit.speaker_mlp_ratio");
  }
  if (d.useCaptionCondition) {
    atLeast(d.captionDimResolved(), 1, "dit.caption_dim");
    if (!d.usePretrainedTextEncoder()) {
      atLeast(d.captionVocabSizeResolved(), 1, "dit.caption_vocab_size");
      heads(d.captionDimResolved(), d.captionHeadsResolved(), "dit.caption_dim",
            "dit.caption_heads");
      atLeast(d.captionLayersResolved(), 0, "dit.caption_layers");
      hiddenWidth(d.captionMlpRatioResolved(), d.captionDimResolved(), "dit.caption_mlp_ratio");
    }
  }
  if (d.useDurationPredictor) {
    atLeast(d.durationAuxDim, 0, "dit.duration_aux_dim");
    atLeast(d.durationHiddenDim, 1, "dit.duration_hidden_dim");
    product(d.durationHiddenDim, 3, "dit.duration_hidden_dim");
    atLeast(d.durationLayers, 0, "dit.duration_layers");
  }
}

void IrodoriTTSConfig::validate() const {
  atLeast(sampleRate, 1, "sample_rate");
  atLeast(maxTextLength, 1, "max_text_length");
  atLeast(maxCaptionLength, 1, "max_caption_length");
  atLeast(maxSpeakerLatentLength, 0, "max_speaker_latent_length");
  atLeast(audioDownsampleFactor, 1, "audio_downsample_factor");
  product(maxSpeakerLatentLength, audioDownsampleFactor, "max_speaker_latent_length");
  if (refMaxSeconds && !std::isfinite(*refMaxSeconds)) refuse("ref_max_seconds");
  validateIrodoriDiTConfig(dit);
  atLeast(sampler.numSteps, 0, "sampler.num_steps");
  atLeast(sampler.sequenceLength, 1, "sampler.sequence_length");
  if (sampler.speakerKvMaxLayers)
    atLeast(*sampler.speakerKvMaxLayers, 0, "sampler.speaker_kv_max_layers",
            std::numeric_limits<Int>::max());
}

}  // namespace corvane
