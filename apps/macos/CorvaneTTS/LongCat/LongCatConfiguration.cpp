#include "CorvaneTTS/LongCat/LongCatConfiguration.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using decoding::childPath;
using nlohmann::json;
using nlohmann::ordered_json;

// A present, non-null value replaces the default; a mistyped one fails the whole decoding.
template <class T>
void read(const json& o, const char* key, const std::string& path, T& field) {
  if (const json* v = decoding::member(o, key, path))
    decoding::decode(*v, childPath(path, key), field);
}

void read(const json& o, const char* key, const std::string& path,
          std::vector<std::int64_t>& field) {
  const json* v = decoding::member(o, key, path);
  if (!v) return;
  const std::string p = childPath(path, key);
  if (!v->is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, p, "Expected to decode Array");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    std::int64_t n = 0;
    decoding::decode((*v)[i], childPath(p, i), n);
    out.push_back(n);
  }
  field = std::move(out);
}

}  // namespace

LongCatVAEConfiguration::LongCatVAEConfiguration(
    std::int64_t inChannels, std::int64_t channels, std::vector<std::int64_t> cMults,
    std::vector<std::int64_t> strides, std::int64_t latentDim, std::int64_t encoderLatentDim,
    bool useSnake, std::string downsampleShortcut, std::string upsampleShortcut,
    std::string outShortcut, std::string inShortcut, bool finalTanh, std::int64_t downsamplingRatio,
    std::int64_t sampleRate, float scale)
    : inChannels(inChannels),
      channels(channels),
      cMults(std::move(cMults)),
      strides(std::move(strides)),
      latentDim(latentDim),
      encoderLatentDim(encoderLatentDim),
      useSnake(useSnake),
      downsampleShortcut(std::move(downsampleShortcut)),
      upsampleShortcut(std::move(upsampleShortcut)),
      outShortcut(std::move(outShortcut)),
      inShortcut(std::move(inShortcut)),
      finalTanh(finalTanh),
      downsamplingRatio(downsamplingRatio),
      sampleRate(sampleRate),
      scale(scale) {}

LongCatVAEConfiguration LongCatVAEConfiguration::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  LongCatVAEConfiguration c;
  read(o, "in_channels", p, c.inChannels);
  read(o, "channels", p, c.channels);
  read(o, "c_mults", p, c.cMults);
  read(o, "strides", p, c.strides);
  read(o, "latent_dim", p, c.latentDim);
  read(o, "encoder_latent_dim", p, c.encoderLatentDim);
  read(o, "use_snake", p, c.useSnake);
  read(o, "downsample_shortcut", p, c.downsampleShortcut);
  read(o, "upsample_shortcut", p, c.upsampleShortcut);
  read(o, "out_shortcut", p, c.outShortcut);
  read(o, "in_shortcut", p, c.inShortcut);
  read(o, "final_tanh", p, c.finalTanh);
  read(o, "downsampling_ratio", p, c.downsamplingRatio);
  read(o, "sample_rate", p, c.sampleRate);
  read(o, "scale", p, c.scale);
  return c;
}

ordered_json LongCatVAEConfiguration::encode() const {
  ordered_json o;
  o["in_channels"] = inChannels;
  o["channels"] = channels;
  o["c_mults"] = cMults;
  o["strides"] = strides;
  o["latent_dim"] = latentDim;
  o["encoder_latent_dim"] = encoderLatentDim;
  o["use_snake"] = useSnake;
  o["downsample_shortcut"] = downsampleShortcut;
  o["upsample_shortcut"] = upsampleShortcut;
  o["out_shortcut"] = outShortcut;
  o["in_shortcut"] = inShortcut;
  o["final_tanh"] = finalTanh;
  o["downsampling_ratio"] = downsamplingRatio;
  o["sample_rate"] = sampleRate;
  o["scale"] = scale;
  return o;
}

LongCatTextEncoderConfiguration::LongCatTextEncoderConfiguration(
    std::int64_t vocabSize, std::int64_t dModel, std::int64_t dKv, std::int64_t dFf,
    std::int64_t numLayers, std::int64_t numHeads, std::int64_t relativeAttentionNumBuckets,
    std::int64_t relativeAttentionMaxDistance, float dropoutRate, float layerNormEpsilon,
    bool isGatedAct, std::string denseActFn)
    : vocabSize(vocabSize),
      dModel(dModel),
      dKv(dKv),
      dFf(dFf),
      numLayers(numLayers),
      numHeads(numHeads),
      relativeAttentionNumBuckets(relativeAttentionNumBuckets),
      relativeAttentionMaxDistance(relativeAttentionMaxDistance),
      dropoutRate(dropoutRate),
      layerNormEpsilon(layerNormEpsilon),
      isGatedAct(isGatedAct),
      denseActFn(std::move(denseActFn)) {}

LongCatTextEncoderConfiguration LongCatTextEncoderConfiguration::decode(const json& o,
                                                                        const std::string& p) {
  decoding::expectObject(o, p);
  LongCatTextEncoderConfiguration c;
  read(o, "vocab_size", p, c.vocabSize);
  read(o, "d_model", p, c.dModel);
  read(o, "d_kv", p, c.dKv);
  read(o, "d_ff", p, c.dFf);
  read(o, "num_layers", p, c.numLayers);
  read(o, "num_heads", p, c.numHeads);
  read(o, "relative_attention_num_buckets", p, c.relativeAttentionNumBuckets);
  read(o, "relative_attention_max_distance", p, c.relativeAttentionMaxDistance);
  read(o, "dropout_rate", p, c.dropoutRate);
  read(o, "layer_norm_epsilon", p, c.layerNormEpsilon);
  read(o, "is_gated_act", p, c.isGatedAct);
  read(o, "dense_act_fn", p, c.denseActFn);
  return c;
}

ordered_json LongCatTextEncoderConfiguration::encode() const {
  ordered_json o;
  o["vocab_size"] = vocabSize;
  o["d_model"] = dModel;
  o["d_kv"] = dKv;
  o["d_ff"] = dFf;
  o["num_layers"] = numLayers;
  o["num_heads"] = numHeads;
  o["relative_attention_num_buckets"] = relativeAttentionNumBuckets;
  o["relative_attention_max_distance"] = relativeAttentionMaxDistance;
  o["dropout_rate"] = dropoutRate;
  o["layer_norm_epsilon"] = layerNormEpsilon;
  o["is_gated_act"] = isGatedAct;
  o["dense_act_fn"] = denseActFn;
  return o;
}

LongCatConfiguration::LongCatConfiguration(
    std::int64_t ditDim, std::int64_t ditDepth, std::int64_t ditHeads, float ditFfMult,
    std::int64_t ditTextDim, float ditDropout, bool ditBias, bool ditCrossAttn,
    std::string ditAdalnType, bool ditAdalnUseTextCond, bool ditLongSkip, bool ditTextConv,
    bool ditQkNorm, bool ditCrossAttnNorm, float ditEps, bool ditUseLatentCondition,
    std::int64_t repaDitLayer, std::int64_t latentDim, float sigma, std::int64_t samplingRate,
    std::int64_t latentHop, float maxWavDuration, std::string textEncoderModel, bool textAddEmbed,
    bool textNormFeat, LongCatVAEConfiguration vaeConfig,
    LongCatTextEncoderConfiguration textEncoderConfig,
    std::optional<BaseConfiguration::Quantization> quantization)
    : ditDim(ditDim),
      ditDepth(ditDepth),
      ditHeads(ditHeads),
      ditFfMult(ditFfMult),
      ditTextDim(ditTextDim),
      ditDropout(ditDropout),
      ditBias(ditBias),
      ditCrossAttn(ditCrossAttn),
      ditAdalnType(std::move(ditAdalnType)),
      ditAdalnUseTextCond(ditAdalnUseTextCond),
      ditLongSkip(ditLongSkip),
      ditTextConv(ditTextConv),
      ditQkNorm(ditQkNorm),
      ditCrossAttnNorm(ditCrossAttnNorm),
      ditEps(ditEps),
      ditUseLatentCondition(ditUseLatentCondition),
      repaDitLayer(repaDitLayer),
      latentDim(latentDim),
      sigma(sigma),
      samplingRate(samplingRate),
      latentHop(latentHop),
      maxWavDuration(maxWavDuration),
      textEncoderModel(std::move(textEncoderModel)),
      textAddEmbed(textAddEmbed),
      textNormFeat(textNormFeat),
      vaeConfig(std::move(vaeConfig)),
      textEncoderConfig(std::move(textEncoderConfig)),
      quantization(quantization) {}

LongCatConfiguration LongCatConfiguration::decode(const json& o) {
  const std::string p;
  decoding::expectObject(o, p);
  LongCatConfiguration c;
  read(o, "dit_dim", p, c.ditDim);
  read(o, "dit_depth", p, c.ditDepth);
  read(o, "dit_heads", p, c.ditHeads);
  read(o, "dit_ff_mult", p, c.ditFfMult);
  read(o, "dit_text_dim", p, c.ditTextDim);
  read(o, "dit_dropout", p, c.ditDropout);
  read(o, "dit_bias", p, c.ditBias);
  read(o, "dit_cross_attn", p, c.ditCrossAttn);
  read(o, "dit_adaln_type", p, c.ditAdalnType);
  read(o, "dit_adaln_use_text_cond", p, c.ditAdalnUseTextCond);
  read(o, "dit_long_skip", p, c.ditLongSkip);
  read(o, "dit_text_conv", p, c.ditTextConv);
  read(o, "dit_qk_norm", p, c.ditQkNorm);
  read(o, "dit_cross_attn_norm", p, c.ditCrossAttnNorm);
  read(o, "dit_eps", p, c.ditEps);
  read(o, "dit_use_latent_condition", p, c.ditUseLatentCondition);
  read(o, "repa_dit_layer", p, c.repaDitLayer);
  read(o, "latent_dim", p, c.latentDim);
  read(o, "sigma", p, c.sigma);
  read(o, "sampling_rate", p, c.samplingRate);
  read(o, "latent_hop", p, c.latentHop);
  read(o, "max_wav_duration", p, c.maxWavDuration);
  read(o, "text_encoder_model", p, c.textEncoderModel);
  read(o, "text_add_embed", p, c.textAddEmbed);
  read(o, "text_norm_feat", p, c.textNormFeat);
  if (const json* v = decoding::member(o, "vae_config", p))
    c.vaeConfig = LongCatVAEConfiguration::decode(*v, "vae_config");
  if (const json* v = decoding::member(o, "text_encoder_config", p))
    c.textEncoderConfig = LongCatTextEncoderConfiguration::decode(*v, "text_encoder_config");
  if (const json* v = decoding::member(o, "quantization", p)) {
    decoding::expectObject(*v, "quantization");
    c.quantization = BaseConfiguration::Quantization::decode(*v, "quantization");
  }
  return c;
}

LongCatConfiguration LongCatConfiguration::decode(std::string_view jsonText) {
  const json object = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

ordered_json LongCatConfiguration::encode() const {
  ordered_json o;
  o["model_type"] = modelType;
  o["dit_dim"] = ditDim;
  o["dit_depth"] = ditDepth;
  o["dit_heads"] = ditHeads;
  o["dit_ff_mult"] = ditFfMult;
  o["dit_text_dim"] = ditTextDim;
  o["dit_dropout"] = ditDropout;
  o["dit_bias"] = ditBias;
  o["dit_cross_attn"] = ditCrossAttn;
  o["dit_adaln_type"] = ditAdalnType;
  o["dit_adaln_use_text_cond"] = ditAdalnUseTextCond;
  o["dit_long_skip"] = ditLongSkip;
  o["dit_text_conv"] = ditTextConv;
  o["dit_qk_norm"] = ditQkNorm;
  o["dit_cross_attn_norm"] = ditCrossAttnNorm;
  o["dit_eps"] = ditEps;
  o["dit_use_latent_condition"] = ditUseLatentCondition;
  o["repa_dit_layer"] = repaDitLayer;
  o["latent_dim"] = latentDim;
  o["sigma"] = sigma;
  o["sampling_rate"] = samplingRate;
  o["latent_hop"] = latentHop;
  o["max_wav_duration"] = maxWavDuration;
  o["text_encoder_model"] = textEncoderModel;
  o["text_add_embed"] = textAddEmbed;
  o["text_norm_feat"] = textNormFeat;
  o["vae_config"] = vaeConfig.encode();
  o["text_encoder_config"] = textEncoderConfig.encode();
  if (quantization) {
    ordered_json q;
    quantization->encodeInto(q);
    o["quantization"] = q;
  }
  return o;
}

}  // namespace corvane
