#include "CorvaneTTS/VoxCPM/VoxCPMConfig.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class T>
void voxRead(const json& object, std::string_view key, const std::string& path, T& field) {
  if (const json* v = decoding::member(object, key, path))
    decoding::decode(*v, decoding::childPath(path, key), field);
}

template <class T>
void voxReadOptional(const json& object, std::string_view key, const std::string& path,
                     std::optional<T>& field) {
  if (const json* v = decoding::member(object, key, path)) {
    T value{};
    decoding::decode(*v, decoding::childPath(path, key), value);
    field = std::move(value);
  }
}

// The object of a section, or null when it is absent or null.
const json* voxSection(const json& object, std::string_view key, const std::string& path) {
  const json* v = decoding::member(object, key, path);
  if (v) decoding::expectObject(*v, decoding::childPath(path, key));
  return v;
}

std::optional<BaseConfiguration::Quantization> voxQuantization(const json& object,
                                                               std::string_view key) {
  const json* v = decoding::member(object, key, "");
  if (!v) return std::nullopt;
  decoding::expectObject(*v, std::string(key));
  return BaseConfiguration::Quantization::decode(*v, std::string(key));
}

// "quantization", else "quantization_config", else the base configuration's default; the base
// configuration's failure is swallowed.
template <class Record>
void voxQuantizationFields(const json& object, Record& r) {
  std::optional<BaseConfiguration::PerLayerQuantization> perLayer;
  try {
    perLayer = BaseConfiguration::decode(object).perLayerQuantization();
  } catch (const DecodingError&) {
  }
  r.perLayerQuantization = perLayer;
  const auto primary = voxQuantization(object, "quantization");
  const auto secondary = voxQuantization(object, "quantization_config");
  if (primary)
    r.quantization = primary;
  else if (secondary)
    r.quantization = secondary;
  else if (perLayer)
    r.quantization = perLayer->quantization;
}

[[noreturn]] void voxRefuse(const std::string& what) {
  throw AudioGenerationError::invalidInput("Invalid VoxCPM configuration: " + what);
}

void voxPositive(std::int64_t v, const std::string& key) {
  if (v <= 0) voxRefuse(key + " must be positive");
}

constexpr std::int64_t kVoxIndexLimit = std::numeric_limits<std::int32_t>::max();

void voxProduct(std::int64_t a, std::int64_t b, const std::string& key) {
  if (a > 0 && b > 0 && a > kVoxIndexLimit / b) voxRefuse(key + " is too large");
}

ordered_json voxFloats(const std::vector<float>& v) {
  ordered_json out = ordered_json::array();
  for (float f : v) out.push_back(f);
  return out;
}

}  // namespace

int VoxCPM2LMConfig::headDim() const {
  if (kvChannels) return *kvChannels;
  return numAttentionHeads == 0 ? 0 : hiddenSize / numAttentionHeads;
}

VoxCPM2LMConfig VoxCPM2LMConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  VoxCPM2LMConfig c;
  voxRead(o, "hidden_size", path, c.hiddenSize);
  voxRead(o, "num_hidden_layers", path, c.numHiddenLayers);
  voxRead(o, "num_attention_heads", path, c.numAttentionHeads);
  voxRead(o, "num_key_value_heads", path, c.numKeyValueHeads);
  voxRead(o, "intermediate_size", path, c.intermediateSize);
  voxRead(o, "vocab_size", path, c.vocabSize);
  voxRead(o, "rms_norm_eps", path, c.rmsNormEps);
  voxRead(o, "rope_theta", path, c.ropeTheta);
  voxRead(o, "scale_emb", path, c.scaleEmb);
  voxRead(o, "dim_model_base", path, c.dimModelBase);
  voxRead(o, "scale_depth", path, c.scaleDepth);
  voxRead(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  voxRead(o, "bos_token_id", path, c.bosTokenId);
  voxRead(o, "eos_token_id", path, c.eosTokenId);
  voxRead(o, "use_mup", path, c.useMup);
  voxReadOptional(o, "kv_channels", path, c.kvChannels);
  voxRead(o, "no_rope", path, c.noRope);
  if (const json* rs = voxSection(o, "rope_scaling", path)) {
    const std::string p = decoding::childPath(path, "rope_scaling");
    c.ropeScalingType = decoding::required<std::string>(*rs, "type", p);
    c.ropeLongFactor = decoding::required<std::vector<float>>(*rs, "long_factor", p);
    c.ropeShortFactor = decoding::required<std::vector<float>>(*rs, "short_factor", p);
    c.originalMaxPositionEmbeddings =
        decoding::optional<int>(*rs, "original_max_position_embeddings", p).value_or(32768);
  } else {
    voxRead(o, "rope_scaling_type", path, c.ropeScalingType);
    voxRead(o, "rope_long_factor", path, c.ropeLongFactor);
    voxRead(o, "rope_short_factor", path, c.ropeShortFactor);
    voxRead(o, "original_max_position_embeddings", path, c.originalMaxPositionEmbeddings);
  }
  return c;
}

ordered_json VoxCPM2LMConfig::encode() const {
  ordered_json o = ordered_json::object();
  o["hidden_size"] = hiddenSize;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_attention_heads"] = numAttentionHeads;
  o["num_key_value_heads"] = numKeyValueHeads;
  o["intermediate_size"] = intermediateSize;
  o["vocab_size"] = vocabSize;
  o["rms_norm_eps"] = rmsNormEps;
  o["rope_theta"] = ropeTheta;
  o["rope_scaling_type"] = ropeScalingType;
  o["rope_long_factor"] = voxFloats(ropeLongFactor);
  o["rope_short_factor"] = voxFloats(ropeShortFactor);
  o["scale_emb"] = scaleEmb;
  o["dim_model_base"] = dimModelBase;
  o["scale_depth"] = scaleDepth;
  o["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  o["max_position_embeddings"] = maxPositionEmbeddings;
  o["bos_token_id"] = bosTokenId;
  o["eos_token_id"] = eosTokenId;
  o["use_mup"] = useMup;
  if (kvChannels) o["kv_channels"] = *kvChannels;
  o["no_rope"] = noRope;
  return o;
}

void VoxCPM2LMConfig::validate(const std::string& s) const {
  voxPositive(hiddenSize, s + ".hidden_size");
  voxPositive(numHiddenLayers, s + ".num_hidden_layers");
  voxPositive(numAttentionHeads, s + ".num_attention_heads");
  voxPositive(numKeyValueHeads, s + ".num_key_value_heads");
  voxPositive(intermediateSize, s + ".intermediate_size");
  if (vocabSize < 0) voxRefuse(s + ".vocab_size must not be negative");
  if (kvChannels) voxPositive(*kvChannels, s + ".kv_channels");
  const int hd = headDim();
  voxPositive(hd, s + ".head_dim");
  if (numAttentionHeads % numKeyValueHeads != 0)
    voxRefuse(s + ".num_key_value_heads must divide num_attention_heads");
  if (!(rmsNormEps >= 0) || !std::isfinite(rmsNormEps)) voxRefuse(s + ".rms_norm_eps is invalid");
  voxProduct(numAttentionHeads, hd, s + ".num_attention_heads");
  voxProduct(std::max(numAttentionHeads, numKeyValueHeads) * static_cast<std::int64_t>(hd),
             hiddenSize, s + ".hidden_size");
  voxProduct(intermediateSize, hiddenSize, s + ".intermediate_size");
  voxProduct(vocabSize, hiddenSize, s + ".vocab_size");
  if (!noRope) {
    if (hd % 2 != 0) voxRefuse(s + ".head_dim must be even with rotary positions");
    const std::size_t half = static_cast<std::size_t>(hd / 2);
    if (ropeShortFactor.size() != half)
      voxRefuse(s + ".rope_short_factor must hold " + std::to_string(half) + " values");
    if (ropeLongFactor.size() != half)
      voxRefuse(s + ".rope_long_factor must hold " + std::to_string(half) + " values");
    if (originalMaxPositionEmbeddings <= 1)
      voxRefuse(s + ".original_max_position_embeddings must exceed 1");
    voxPositive(maxPositionEmbeddings, s + ".max_position_embeddings");
    if (!std::isfinite(ropeTheta) || !(ropeTheta > 0)) voxRefuse(s + ".rope_theta is invalid");
  }
}

VoxCPM2EncoderConfig VoxCPM2EncoderConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  VoxCPM2EncoderConfig c;
  voxRead(o, "hidden_dim", path, c.hiddenDim);
  voxRead(o, "ffn_dim", path, c.ffnDim);
  voxRead(o, "num_heads", path, c.numHeads);
  voxRead(o, "num_layers", path, c.numLayers);
  voxReadOptional(o, "kv_channels", path, c.kvChannels);
  return c;
}

ordered_json VoxCPM2EncoderConfig::encode() const {
  ordered_json o = ordered_json::object();
  o["hidden_dim"] = hiddenDim;
  o["ffn_dim"] = ffnDim;
  o["num_heads"] = numHeads;
  o["num_layers"] = numLayers;
  if (kvChannels) o["kv_channels"] = *kvChannels;
  return o;
}

VoxCPM2CFMConfig VoxCPM2CFMConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  VoxCPM2CFMConfig c;
  c.sigmaMin = decoding::required<float>(o, "sigma_min", path);
  c.solver = decoding::required<std::string>(o, "solver", path);
  c.tScheduler = decoding::required<std::string>(o, "t_scheduler", path);
  c.inferenceCfgRate = decoding::required<float>(o, "inference_cfg_rate", path);
  return c;
}

ordered_json VoxCPM2CFMConfig::encode() const {
  ordered_json o = ordered_json::object();
  o["sigma_min"] = sigmaMin;
  o["solver"] = solver;
  o["t_scheduler"] = tScheduler;
  o["inference_cfg_rate"] = inferenceCfgRate;
  return o;
}

VoxCPM2DiTConfig VoxCPM2DiTConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  VoxCPM2DiTConfig c;
  voxRead(o, "hidden_dim", path, c.hiddenDim);
  voxRead(o, "ffn_dim", path, c.ffnDim);
  voxRead(o, "num_heads", path, c.numHeads);
  voxRead(o, "num_layers", path, c.numLayers);
  voxReadOptional(o, "kv_channels", path, c.kvChannels);
  if (const json* cfm = voxSection(o, "cfm_config", path))
    c.cfmConfig = VoxCPM2CFMConfig::decode(*cfm, decoding::childPath(path, "cfm_config"));
  if (const auto v = decoding::optional<bool>(o, "dit_mean_mode", path))
    c.ditMeanMode = *v;
  else
    c.ditMeanMode = decoding::optional<bool>(o, "mean_mode", path).value_or(false);
  return c;
}

ordered_json VoxCPM2DiTConfig::encode() const {
  ordered_json o = ordered_json::object();
  o["hidden_dim"] = hiddenDim;
  o["ffn_dim"] = ffnDim;
  o["num_heads"] = numHeads;
  o["num_layers"] = numLayers;
  if (kvChannels) o["kv_channels"] = *kvChannels;
  o["dit_mean_mode"] = ditMeanMode;
  o["cfm_config"] = cfmConfig.encode();
  return o;
}

VoxCPM2AudioVAEConfig VoxCPM2AudioVAEConfig::defaultRecord() {
  VoxCPM2AudioVAEConfig c;
  c.srBinBoundaries = std::vector<int>{20000, 30000, 40000};
  return c;
}

VoxCPM2AudioVAEConfig VoxCPM2AudioVAEConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  VoxCPM2AudioVAEConfig c;
  voxRead(o, "encoder_dim", path, c.encoderDim);
  voxRead(o, "encoder_rates", path, c.encoderRates);
  voxRead(o, "latent_dim", path, c.latentDim);
  voxRead(o, "decoder_dim", path, c.decoderDim);
  voxRead(o, "decoder_rates", path, c.decoderRates);
  voxRead(o, "depthwise", path, c.depthwise);
  voxRead(o, "sample_rate", path, c.sampleRate);
  voxRead(o, "out_sample_rate", path, c.outSampleRate);
  voxRead(o, "use_noise_block", path, c.useNoiseBlock);
  voxReadOptional(o, "sr_bin_boundaries", path, c.srBinBoundaries);
  voxRead(o, "cond_type", path, c.condType);
  voxRead(o, "cond_dim", path, c.condDim);
  voxRead(o, "cond_out_layer", path, c.condOutLayer);
  return c;
}

ordered_json VoxCPM2AudioVAEConfig::encode() const {
  ordered_json o = ordered_json::object();
  o["encoder_dim"] = encoderDim;
  o["encoder_rates"] = encoderRates;
  o["latent_dim"] = latentDim;
  o["decoder_dim"] = decoderDim;
  o["decoder_rates"] = decoderRates;
  o["depthwise"] = depthwise;
  o["sample_rate"] = sampleRate;
  o["out_sample_rate"] = outSampleRate;
  o["use_noise_block"] = useNoiseBlock;
  if (srBinBoundaries) o["sr_bin_boundaries"] = *srBinBoundaries;
  o["cond_type"] = condType;
  o["cond_dim"] = condDim;
  o["cond_out_layer"] = condOutLayer;
  return o;
}

void VoxCPM2AudioVAEConfig::validate() const {
  const std::string s = "audio_vae_config";
  voxPositive(encoderDim, s + ".encoder_dim");
  voxPositive(latentDim, s + ".latent_dim");
  voxPositive(decoderDim, s + ".decoder_dim");
  voxPositive(sampleRate, s + ".sample_rate");
  voxPositive(outSampleRate, s + ".out_sample_rate");
  if (encoderRates.empty()) voxRefuse(s + ".encoder_rates must not be empty");
  if (decoderRates.empty()) voxRefuse(s + ".decoder_rates must not be empty");
  std::int64_t hop = 1, width = encoderDim;
  for (int r : encoderRates) {
    voxPositive(r, s + ".encoder_rates");
    voxProduct(hop, r, s + ".encoder_rates");
    hop *= r;
    voxProduct(width, 2, s + ".encoder_dim");
    width *= 2;
    voxProduct(width, 2 * static_cast<std::int64_t>(r), s + ".encoder_dim");
  }
  std::int64_t stride = 1, channels = decoderDim;
  for (int r : decoderRates) {
    voxPositive(r, s + ".decoder_rates");
    voxProduct(stride, r + 1, s + ".decoder_rates");
    stride *= r;
    voxProduct(channels, 2 * static_cast<std::int64_t>(r), s + ".decoder_dim");
    channels /= 2;
    if (channels == 0) voxRefuse(s + ".decoder_dim is halved to 0 by the decoder's stages");
  }
  voxProduct(decoderDim, 7, s + ".decoder_dim");
  if (srBinBoundaries) {
    voxPositive(condDim, s + ".cond_dim");
    voxProduct(static_cast<std::int64_t>(srBinBoundaries->size()) + 1, decoderDim + condDim,
               s + ".sr_bin_boundaries");
    if (condType == "concat" && !condOutLayer)
      voxRefuse(s + ".cond_type \"concat\" requires cond_out_layer");
  }
}

VoxCPM2Configuration VoxCPM2Configuration::decode(std::string_view text) {
  json object;
  try {
    object = json::parse(text);
  } catch (const json::parse_error& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", e.what());
  }
  return decode(object);
}

VoxCPM2Configuration VoxCPM2Configuration::decode(const json& o) {
  decoding::expectObject(o, "");
  VoxCPM2Configuration c;
  voxRead(o, "model_type", "", c.modelType);
  if (const json* s = voxSection(o, "lm_config", ""))
    c.lmConfig = VoxCPM2LMConfig::decode(*s, "lm_config");
  if (const json* s = voxSection(o, "encoder_config", ""))
    c.encoderConfig = VoxCPM2EncoderConfig::decode(*s, "encoder_config");
  if (const json* s = voxSection(o, "dit_config", ""))
    c.ditConfig = VoxCPM2DiTConfig::decode(*s, "dit_config");
  if (const json* s = voxSection(o, "audio_vae_config", ""))
    c.audioVaeConfig = VoxCPM2AudioVAEConfig::decode(*s, "audio_vae_config");
  voxRead(o, "patch_size", "", c.patchSize);
  voxRead(o, "feat_dim", "", c.featDim);
  voxRead(o, "scalar_quantization_latent_dim", "", c.scalarQuantizationLatentDim);
  voxRead(o, "scalar_quantization_scale", "", c.scalarQuantizationScale);
  voxRead(o, "residual_lm_num_layers", "", c.residualLmNumLayers);
  voxRead(o, "residual_lm_no_rope", "", c.residualLmNoRope);
  voxRead(o, "max_length", "", c.maxLength);
  voxRead(o, "inference_timesteps", "", c.inferenceTimesteps);
  voxRead(o, "cfg_scale", "", c.cfgScale);
  voxQuantizationFields(o, c);
  return c;
}

ordered_json VoxCPM2Configuration::encode() const {
  ordered_json o = ordered_json::object();
  o["model_type"] = modelType;
  o["lm_config"] = lmConfig.encode();
  o["encoder_config"] = encoderConfig.encode();
  o["dit_config"] = ditConfig.encode();
  o["audio_vae_config"] = audioVaeConfig.encode();
  o["patch_size"] = patchSize;
  o["feat_dim"] = featDim;
  o["scalar_quantization_latent_dim"] = scalarQuantizationLatentDim;
  o["scalar_quantization_scale"] = scalarQuantizationScale;
  o["residual_lm_num_layers"] = residualLmNumLayers;
  o["residual_lm_no_rope"] = residualLmNoRope;
  o["max_length"] = maxLength;
  o["inference_timesteps"] = inferenceTimesteps;
  o["cfg_scale"] = cfgScale;
  if (quantization) {
    ordered_json q = ordered_json::object();
    quantization->encodeInto(q);
    o["quantization"] = q;
  }
  return o;
}

VoxCPM2LMConfig VoxCPM2Configuration::residualConfig() const {
  VoxCPM2LMConfig c = lmConfig;
  c.numHiddenLayers = residualLmNumLayers;
  c.vocabSize = 0;
  c.noRope = residualLmNoRope;
  return c;
}

VoxCPM2LMConfig VoxCPM2Configuration::encoderLMConfig() const {
  VoxCPM2LMConfig c = lmConfig;
  c.hiddenSize = encoderConfig.hiddenDim;
  c.numHiddenLayers = encoderConfig.numLayers;
  c.numAttentionHeads = encoderConfig.numHeads;
  c.intermediateSize = encoderConfig.ffnDim;
  c.kvChannels = encoderConfig.kvChannels;
  c.vocabSize = 0;
  return c;
}

VoxCPM2LMConfig VoxCPM2Configuration::ditLMConfig() const {
  VoxCPM2LMConfig c = lmConfig;
  c.hiddenSize = ditConfig.hiddenDim;
  c.numHiddenLayers = ditConfig.numLayers;
  c.numAttentionHeads = ditConfig.numHeads;
  c.intermediateSize = ditConfig.ffnDim;
  c.kvChannels = ditConfig.kvChannels;
  c.vocabSize = 0;
  return c;
}

void VoxCPM2Configuration::validate() const {
  voxPositive(lmConfig.vocabSize, "lm_config.vocab_size");
  lmConfig.validate("lm_config");
  residualConfig().validate("residual_lm");
  encoderLMConfig().validate("encoder_config");
  ditLMConfig().validate("dit_config");
  audioVaeConfig.validate();
  voxPositive(patchSize, "patch_size");
  voxPositive(featDim, "feat_dim");
  voxPositive(scalarQuantizationLatentDim, "scalar_quantization_latent_dim");
  voxPositive(scalarQuantizationScale, "scalar_quantization_scale");
  voxPositive(maxLength, "max_length");
  voxPositive(inferenceTimesteps, "inference_timesteps");
  if (inferenceTimesteps == std::numeric_limits<int>::max())
    voxRefuse("inference_timesteps is too large");
  if (!std::isfinite(cfgScale)) voxRefuse("cfg_scale must be finite");
  if (featDim != audioVaeConfig.latentDim)
    voxRefuse("feat_dim must equal audio_vae_config.latent_dim");
  std::int64_t hop = 1;
  for (int r : audioVaeConfig.encoderRates) hop *= r;
  voxProduct(patchSize, hop, "patch_size");
  voxProduct(patchSize, featDim, "patch_size");
  voxProduct(2 * static_cast<std::int64_t>(lmConfig.hiddenSize), lmConfig.hiddenSize,
             "lm_config.hidden_size");
  voxProduct(scalarQuantizationLatentDim, lmConfig.hiddenSize, "scalar_quantization_latent_dim");
}

VoxCPMAudioVAEConfig VoxCPMAudioVAEConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  VoxCPMAudioVAEConfig c;
  voxRead(o, "encoder_dim", path, c.encoderDim);
  voxRead(o, "encoder_rates", path, c.encoderRates);
  voxRead(o, "latent_dim", path, c.latentDim);
  voxRead(o, "decoder_dim", path, c.decoderDim);
  voxRead(o, "decoder_rates", path, c.decoderRates);
  voxRead(o, "sample_rate", path, c.sampleRate);
  return c;
}

ordered_json VoxCPMAudioVAEConfig::encode() const {
  ordered_json o = ordered_json::object();
  o["encoder_dim"] = encoderDim;
  o["encoder_rates"] = encoderRates;
  o["latent_dim"] = latentDim;
  o["decoder_dim"] = decoderDim;
  o["decoder_rates"] = decoderRates;
  o["sample_rate"] = sampleRate;
  return o;
}

VoxCPM2AudioVAEConfig VoxCPMAudioVAEConfig::voxCPM2Config() const {
  VoxCPM2AudioVAEConfig c;
  c.encoderDim = encoderDim;
  c.encoderRates = encoderRates;
  c.latentDim = latentDim;
  c.decoderDim = decoderDim;
  c.decoderRates = decoderRates;
  c.depthwise = true;
  c.sampleRate = sampleRate;
  c.outSampleRate = sampleRate;
  c.useNoiseBlock = false;
  c.srBinBoundaries = std::nullopt;
  c.condType = "scale_bias";
  c.condDim = 128;
  c.condOutLayer = false;
  return c;
}

VoxCPM2LMConfig VoxCPMConfiguration::defaultLMConfig() {
  VoxCPM2LMConfig c;
  c.useMup = false;
  return c;
}

VoxCPMConfiguration VoxCPMConfiguration::decode(std::string_view text) {
  json object;
  try {
    object = json::parse(text);
  } catch (const json::parse_error& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", e.what());
  }
  return decode(object);
}

VoxCPMConfiguration VoxCPMConfiguration::decode(const json& o) {
  decoding::expectObject(o, "");
  VoxCPMConfiguration c;
  // A section present as null counts as absent for the first read, and cannot be opened again
  // for the second one.
  const auto reopen = [&](std::string_view key) -> const json& {
    const json& v = o.at(std::string(key));
    decoding::expectObject(v, std::string(key));
    return v;
  };
  if (o.contains("lm_config")) {
    if (const json* s = voxSection(o, "lm_config", ""))
      c.lmConfig = VoxCPM2LMConfig::decode(*s, "lm_config");
    c.lmConfig.useMup =
        decoding::optional<bool>(reopen("lm_config"), "use_mup", "lm_config").value_or(false);
  }
  if (o.contains("encoder_config")) {
    if (const json* s = voxSection(o, "encoder_config", ""))
      c.encoderConfig = VoxCPM2EncoderConfig::decode(*s, "encoder_config");
    c.encoderConfig.numLayers =
        decoding::optional<int>(reopen("encoder_config"), "num_layers", "encoder_config")
            .value_or(8);
  }
  if (o.contains("dit_config")) {
    if (const json* s = voxSection(o, "dit_config", ""))
      c.ditConfig = VoxCPM2DiTConfig::decode(*s, "dit_config");
    c.ditConfig.numLayers =
        decoding::optional<int>(reopen("dit_config"), "num_layers", "dit_config").value_or(8);
  }
  if (const json* s = voxSection(o, "audio_vae_config", ""))
    c.audioVaeConfig = VoxCPMAudioVAEConfig::decode(*s, "audio_vae_config");
  voxRead(o, "patch_size", "", c.patchSize);
  voxRead(o, "feat_dim", "", c.featDim);
  voxRead(o, "scalar_quantization_latent_dim", "", c.scalarQuantizationLatentDim);
  voxRead(o, "scalar_quantization_scale", "", c.scalarQuantizationScale);
  voxRead(o, "residual_lm_num_layers", "", c.residualLmNumLayers);
  voxRead(o, "max_length", "", c.maxLength);
  voxQuantizationFields(o, c);
  return c;
}

ordered_json VoxCPMConfiguration::encode() const {
  ordered_json o = ordered_json::object();
  o["architecture"] = "voxcpm";
  o["lm_config"] = lmConfig.encode();
  o["encoder_config"] = encoderConfig.encode();
  o["dit_config"] = ditConfig.encode();
  o["audio_vae_config"] = audioVaeConfig.encode();
  o["patch_size"] = patchSize;
  o["feat_dim"] = featDim;
  o["scalar_quantization_latent_dim"] = scalarQuantizationLatentDim;
  o["scalar_quantization_scale"] = scalarQuantizationScale;
  o["residual_lm_num_layers"] = residualLmNumLayers;
  o["max_length"] = maxLength;
  if (quantization) {
    ordered_json q = ordered_json::object();
    quantization->encodeInto(q);
    o["quantization"] = q;
  }
  return o;
}

VoxCPM2LMConfig completingRopeFactors(VoxCPM2LMConfig c) {
  const int hd = c.headDim();
  const std::size_t half = hd >= 2 ? static_cast<std::size_t>(hd / 2) : 0;
  if (c.ropeShortFactor.empty()) c.ropeShortFactor.assign(half, 1.0f);
  if (c.ropeLongFactor.empty()) c.ropeLongFactor.assign(half, 1.0f);
  return c;
}

VoxCPM2LMConfig VoxCPMConfiguration::baseConfig() const {
  return completingRopeFactors(lmConfig);
}

VoxCPM2LMConfig VoxCPMConfiguration::residualConfig() const {
  VoxCPM2LMConfig c = baseConfig();
  c.numHiddenLayers = residualLmNumLayers;
  c.vocabSize = 0;
  return c;
}

VoxCPM2LMConfig VoxCPMConfiguration::encoderLMConfig() const {
  VoxCPM2LMConfig c = baseConfig();
  c.hiddenSize = encoderConfig.hiddenDim;
  c.intermediateSize = encoderConfig.ffnDim;
  c.numHiddenLayers = encoderConfig.numLayers;
  c.numAttentionHeads = encoderConfig.numHeads;
  c.vocabSize = 0;
  return completingRopeFactors(c);
}

VoxCPM2LMConfig VoxCPMConfiguration::ditLMConfig() const {
  VoxCPM2LMConfig c = baseConfig();
  c.hiddenSize = ditConfig.hiddenDim;
  c.intermediateSize = ditConfig.ffnDim;
  c.numHiddenLayers = ditConfig.numLayers;
  c.numAttentionHeads = ditConfig.numHeads;
  c.vocabSize = 0;
  return completingRopeFactors(c);
}

void VoxCPMConfiguration::validate() const {
  voxPositive(lmConfig.vocabSize, "lm_config.vocab_size");
  baseConfig().validate("lm_config");
  residualConfig().validate("residual_lm");
  encoderLMConfig().validate("encoder_config");
  ditLMConfig().validate("dit_config");
  const VoxCPM2AudioVAEConfig vae = audioVaeConfig.voxCPM2Config();
  vae.validate();
  voxPositive(patchSize, "patch_size");
  voxPositive(featDim, "feat_dim");
  voxPositive(scalarQuantizationLatentDim, "scalar_quantization_latent_dim");
  voxPositive(scalarQuantizationScale, "scalar_quantization_scale");
  voxPositive(maxLength, "max_length");
  if (featDim != vae.latentDim) voxRefuse("feat_dim must equal audio_vae_config.latent_dim");
  std::int64_t hop = 1;
  for (int r : vae.encoderRates) hop *= r;
  voxProduct(patchSize, hop, "patch_size");
  voxProduct(patchSize, featDim, "patch_size");
  voxProduct(scalarQuantizationLatentDim, lmConfig.hiddenSize, "scalar_quantization_latent_dim");
}

}  // namespace corvane
