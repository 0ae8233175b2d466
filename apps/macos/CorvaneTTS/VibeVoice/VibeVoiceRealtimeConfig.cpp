// The realtime voice's "config.json" and its check.

#include <algorithm>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/KugelAudio/KugelAudioConfiguration.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"

namespace corvane {

using nlohmann::json;

namespace {

constexpr const char* kUnsupported = "Unsupported VibeVoice Realtime configuration";

template <class T>
void readOptional(const json& o, const char* key, T& field) {
  if (auto v = decoding::optional<T>(o, key, "")) field = *v;
}

bool positiveFinite(float v) {
  return std::isfinite(v) && v > 0;
}

// The per-layer table on this system's module paths; two entries that meet would leave the
// setting to the table's order, so they are refused.
std::optional<BaseConfiguration::PerLayerQuantization> remappedQuantization(const json& document) {
  std::optional<BaseConfiguration::PerLayerQuantization> q;
  try {
    q = BaseConfiguration::decode(document).perLayerQuantization();
  } catch (const std::exception&) {
    return std::nullopt;  // a document without the base sections has no quantization
  }
  if (!q) return q;
  std::map<std::string, std::string> origin;
  std::map<std::string, BaseConfiguration::QuantizationOption> renamed;
  auto originals = q->perLayerQuantization.begin();
  for (auto& [path, option] : remapPerLayerQuantizationKeys(q->perLayerQuantization)) {
    const std::string& original = (originals++)->first;
    const auto [at, fresh] = origin.emplace(path, original);
    if (!fresh)
      throw DecodingError(DecodingError::Kind::dataCorrupted, "quantization",
                          "VibeVoice quantization entries \"" + at->second + "\" and \"" +
                              original + "\" name the same layer");
    renamed.emplace(path, option);
  }
  q->perLayerQuantization = std::move(renamed);
  return q;
}

}  // namespace

Qwen2Configuration VibeVoiceRealtimeConfig::defaultDecoder() {
  Qwen2Configuration d;
  d.hiddenSize = 896;
  d.hiddenLayers = 24;
  d.intermediateSize = 4864;
  d.attentionHeads = 14;
  d.kvHeads = 2;
  d.vocabularySize = 151936;
  d.rmsNormEps = 1e-6f;
  d.ropeTheta = 1000000.0f;
  d.ropeTraditional = false;
  d.tieWordEmbeddings = false;
  return d;
}

VibeVoiceRealtimeConfig VibeVoiceRealtimeConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  VibeVoiceRealtimeConfig c;
  readOptional(o, "model_type", c.modelType);
  if (const json* a = decoding::member(o, "acoustic_tokenizer_config", ""))
    c.acousticTokenizerConfig = VibeVoiceAcousticConfig::decode(*a, "acoustic_tokenizer_config");
  if (const json* d = decoding::member(o, "diffusion_head_config", ""))
    c.diffusionHeadConfig = VibeVoiceDiffusionConfig::decode(*d, "diffusion_head_config");
  if (const json* d = decoding::member(o, "decoder_config", ""))
    c.decoderConfig = Qwen2Configuration::decode(*d, "decoder_config");
  readOptional(o, "tts_backbone_num_hidden_layers", c.ttsBackboneNumHiddenLayers);
  c.acousticVaeDim = c.acousticTokenizerConfig.vaeDim;
  readOptional(o, "acoustic_vae_dim", c.acousticVaeDim);
  if (auto rate = decoding::optional<int>(o, "sample_rate", ""))
    c.sampleRate = *rate;
  else if (auto other = decoding::optional<int>(o, "sampling_rate", ""))
    c.sampleRate = *other;
  c.quantization = remappedQuantization(o);
  return c;
}

VibeVoiceRealtimeConfig VibeVoiceRealtimeConfig::decode(std::string_view text) {
  const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

void VibeVoiceRealtimeConfig::validate() const {
  const auto& a = acousticTokenizerConfig;
  const auto& f = diffusionHeadConfig;
  const auto& d = decoderConfig;
  const auto atLeastOne = [](const std::vector<int>& v) {
    return std::all_of(v.begin(), v.end(), [](int x) { return x >= 1; });
  };
  const auto nonNegative = [](const std::vector<int>& v) {
    return std::all_of(v.begin(), v.end(), [](int x) { return x >= 0; });
  };
  const auto decoderRatios = a.resolvedDecoderRatios();
  const auto decoderDepths = a.resolvedDecoderDepths();
  bool ok = modelType == "vibevoice_streaming" && a.causal && a.channels == 1 &&
            !a.encoderRatios.empty() && atLeastOne(a.encoderRatios) &&
            a.encoderDepths.size() == a.encoderRatios.size() + 1 && nonNegative(a.encoderDepths) &&
            atLeastOne(decoderRatios) && decoderDepths.size() == decoderRatios.size() + 1 &&
            nonNegative(decoderDepths) && positiveFinite(a.layernormEps) &&
            std::isfinite(a.layerScaleInitValue) && a.vaeDim >= 1 && a.encoderNFilters >= 1 &&
            a.decoderNFilters >= 1;
  ok = ok && acousticVaeDim == a.vaeDim && f.latentSize == a.vaeDim;
  ok = ok && d.intermediateSize >= 1 && d.attentionHeads >= 1 && d.vocabularySize >= 1 &&
       d.kvHeads >= 1 && d.hiddenSize >= 1 && d.hiddenSize == f.hiddenSize &&
       d.hiddenSize % d.attentionHeads == 0 && d.attentionHeads % d.kvHeads == 0;
  ok = ok && ttsBackboneNumHiddenLayers >= 1 && ttsBackboneNumHiddenLayers < d.hiddenLayers;
  ok = ok && f.headLayers >= 0 && positiveFinite(f.headFFNRatio) && positiveFinite(f.rmsNormEps) &&
       f.ddpmNumSteps >= 1 && f.ddpmNumInferenceSteps >= 1 &&
       f.ddpmNumSteps >= f.ddpmNumInferenceSteps &&
       (f.predictionType == "epsilon" || f.predictionType == "v_prediction" ||
        f.predictionType == "sample") &&
       (f.ddpmBetaSchedule == "cosine" || f.ddpmBetaSchedule == "scaled_linear" ||
        f.ddpmBetaSchedule == "squaredcos_cap_v2" || f.ddpmBetaSchedule == "linear");
  ok = ok && sampleRate >= 1;
  // What the networks need to be built at all, refused with the same message: widths that fit,
  // a feed-forward width that is a number, finite norms and an even rotary head.
  ok = ok && !a.decoderWidths().empty() && f.ffnWidth() && f.hiddenSize <= INT_MAX / 3 &&
       std::isfinite(d.rmsNormEps) && (d.hiddenSize / d.attentionHeads) % 2 == 0;
  if (!ok) throw AudioGenerationError::invalidInput(kUnsupported);
}

}  // namespace corvane
