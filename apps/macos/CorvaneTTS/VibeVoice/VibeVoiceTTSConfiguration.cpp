// The multi-speaker voice's "config.json" and its compatibility check.

#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/KugelAudio/KugelAudioConfiguration.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"

namespace corvane {

using nlohmann::json;

namespace {

constexpr const char* kIncompatible = "Incompatible full VibeVoice synthesis configuration";

constexpr VibeVoiceTTSConfiguration::CodingKeys kAllKeys[] = {
    VibeVoiceTTSConfiguration::CodingKeys::modelType,
    VibeVoiceTTSConfiguration::CodingKeys::architectures,
    VibeVoiceTTSConfiguration::CodingKeys::sampleRate,
    VibeVoiceTTSConfiguration::CodingKeys::samplingRate,
    VibeVoiceTTSConfiguration::CodingKeys::acousticVAEDim,
    VibeVoiceTTSConfiguration::CodingKeys::misspelledVAEDim,
    VibeVoiceTTSConfiguration::CodingKeys::semanticVAEDim,
    VibeVoiceTTSConfiguration::CodingKeys::acousticTokenizer,
    VibeVoiceTTSConfiguration::CodingKeys::semanticTokenizer,
    VibeVoiceTTSConfiguration::CodingKeys::decoder,
    VibeVoiceTTSConfiguration::CodingKeys::diffusion,
};

// The product of the ratios, absent when one is below 1 or the product leaves 64 bits.
std::optional<std::int64_t> ratioProduct(const std::vector<int>& ratios) {
  std::int64_t product = 1;
  for (const int r : ratios)
    if (r < 1 || __builtin_mul_overflow(product, static_cast<std::int64_t>(r), &product))
      return std::nullopt;
  return product;
}

// The tokenizer check of both sections.
bool encoderSectionPasses(const VibeVoiceAcousticConfig& a) {
  bool ok = a.causal && a.channels == 1 && a.encoderNFilters >= 1 &&
            a.encoderDepths.size() == a.encoderRatios.size() + 1;
  for (const int r : a.encoderRatios) ok = ok && r >= 1;
  for (const int d : a.encoderDepths) ok = ok && d >= 1;
  return ok;
}

}  // namespace

std::string_view VibeVoiceTTSConfiguration::rawValue(CodingKeys key) {
  switch (key) {
    case CodingKeys::modelType:
      return "model_type";
    case CodingKeys::architectures:
      return "architectures";
    case CodingKeys::sampleRate:
      return "sample_rate";
    case CodingKeys::samplingRate:
      return "sampling_rate";
    case CodingKeys::acousticVAEDim:
      return "acoustic_vae_dim";
    case CodingKeys::misspelledVAEDim:
      return "acostic_vae_dim";
    case CodingKeys::semanticVAEDim:
      return "semantic_vae_dim";
    case CodingKeys::acousticTokenizer:
      return "acoustic_tokenizer_config";
    case CodingKeys::semanticTokenizer:
      return "semantic_tokenizer_config";
    case CodingKeys::decoder:
      return "decoder_config";
    case CodingKeys::diffusion:
      return "diffusion_head_config";
  }
  return "";
}

std::optional<VibeVoiceTTSConfiguration::CodingKeys> VibeVoiceTTSConfiguration::codingKey(
    std::string_view key) {
  for (const auto k : kAllKeys)
    if (rawValue(k) == key) return k;
  return std::nullopt;
}

VibeVoiceTTSConfiguration::VibeVoiceTTSConfiguration(Qwen2Configuration d,
                                                     VibeVoiceAcousticConfig a,
                                                     VibeVoiceAcousticConfig s,
                                                     VibeVoiceDiffusionConfig f)
    : acousticVAEDim(a.vaeDim),
      semanticVAEDim(s.vaeDim),
      acousticTokenizer(std::move(a)),
      semanticTokenizer(std::move(s)),
      decoder(std::move(d)),
      diffusion(std::move(f)) {}

VibeVoiceTTSConfiguration VibeVoiceTTSConfiguration::decode(const json& o) {
  const std::string root;
  decoding::expectObject(o, root);
  const auto key = [](CodingKeys k) { return std::string(rawValue(k)); };
  VibeVoiceTTSConfiguration c;
  c.modelType = decoding::required<std::string>(o, key(CodingKeys::modelType), root);
  c.architectures =
      decoding::optional<std::vector<std::string>>(o, key(CodingKeys::architectures), root);

  const std::string decoderKey = key(CodingKeys::decoder);
  const json& decoderSection = decoding::requiredObject(o, decoderKey, root);
  c.decoder = Qwen2Configuration::decode(decoderSection, decoderKey);
  c.maxPositionEmbeddings =
      decoding::optional<int>(decoderSection, "max_position_embeddings", decoderKey)
          .value_or(65536);

  const std::string acousticKey = key(CodingKeys::acousticTokenizer);
  const json& acousticSection = decoding::requiredObject(o, acousticKey, root);
  c.acousticTokenizer = VibeVoiceAcousticConfig::decode(acousticSection, acousticKey);
  c.referenceDistribution =
      decoding::optional<std::string>(acousticSection, "std_dist_type", acousticKey)
          .value_or("gaussian");

  const std::string semanticKey = key(CodingKeys::semanticTokenizer);
  c.semanticTokenizer =
      VibeVoiceAcousticConfig::decode(decoding::requiredObject(o, semanticKey, root), semanticKey);
  const std::string diffusionKey = key(CodingKeys::diffusion);
  c.diffusion = VibeVoiceDiffusionConfig::decode(decoding::requiredObject(o, diffusionKey, root),
                                                 diffusionKey);

  if (auto rate = decoding::optional<int>(o, key(CodingKeys::sampleRate), root))
    c.sampleRate = *rate;
  else
    c.sampleRate = decoding::optional<int>(o, key(CodingKeys::samplingRate), root).value_or(24000);
  if (auto width = decoding::optional<int>(o, key(CodingKeys::acousticVAEDim), root))
    c.acousticVAEDim = *width;
  else
    c.acousticVAEDim =
        decoding::optional<int>(o, key(CodingKeys::misspelledVAEDim), root).value_or(64);
  c.semanticVAEDim =
      decoding::optional<int>(o, key(CodingKeys::semanticVAEDim), root).value_or(128);

  c.quantization = BaseConfiguration::decode(o).perLayerQuantization();
  if (c.quantization) {
    // Two layers renamed onto one path would leave the setting to the table's order.
    std::map<std::string, std::string> origin;
    std::map<std::string, BaseConfiguration::QuantizationOption> renamed;
    auto originals = c.quantization->perLayerQuantization.begin();
    for (auto& [path, option] :
         remapPerLayerQuantizationKeys(c.quantization->perLayerQuantization)) {
      const std::string& original = (originals++)->first;
      const auto [at, fresh] = origin.emplace(path, original);
      if (!fresh)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "quantization",
                            "VibeVoice quantization entries \"" + at->second + "\" and \"" +
                                original + "\" name the same layer");
      renamed.emplace(path, option);
    }
    c.quantization->perLayerQuantization = std::move(renamed);
  }
  return c;
}

VibeVoiceTTSConfiguration VibeVoiceTTSConfiguration::decode(std::string_view text) {
  const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

void VibeVoiceTTSConfiguration::validate() const {
  const auto& d = decoder;
  const auto& f = diffusion;
  const auto& a = acousticTokenizer;
  bool ok = modelType == "vibevoice";
  if (ok && architectures) {
    bool named = false;
    for (const auto& name : *architectures)
      named = named || name == "VibeVoiceForConditionalGeneration";
    ok = named;
  }
  ok = ok && sampleRate >= 1 && maxPositionEmbeddings >= 1 && d.hiddenLayers >= 1 &&
       d.attentionHeads >= 1 && d.kvHeads >= 1;
  ok = ok && d.hiddenSize % d.attentionHeads == 0 && d.attentionHeads % d.kvHeads == 0;
  ok = ok && d.vocabularySize >= 151655;
  ok = ok && acousticVAEDim == a.vaeDim && semanticVAEDim == semanticTokenizer.vaeDim;
  ok = ok && d.hiddenSize == f.hiddenSize && acousticVAEDim == f.latentSize;
  ok = ok && encoderSectionPasses(a) && encoderSectionPasses(semanticTokenizer);
  const auto acousticProduct = ratioProduct(a.encoderRatios);
  const auto semanticProduct = ratioProduct(semanticTokenizer.encoderRatios);
  ok = ok && acousticProduct && semanticProduct && *acousticProduct == *semanticProduct;
  ok = ok && a.hopLength() == *acousticProduct;
  ok = ok && a.resolvedDecoderDepths().size() == a.resolvedDecoderRatios().size() + 1;
  ok = ok && f.ddpmNumInferenceSteps >= 1 && f.ddpmNumSteps >= 2 &&
       f.ddpmNumSteps >= f.ddpmNumInferenceSteps;
  ok = ok && (f.ddpmBetaSchedule == "cosine" || f.ddpmBetaSchedule == "linear") &&
       (f.predictionType == "v_prediction" || f.predictionType == "epsilon" ||
        f.predictionType == "sample") &&
       (referenceDistribution == "gaussian" || referenceDistribution == "fix" ||
        referenceDistribution == "none");
  // What the networks need to be built at all, refused with the same message: a head that is
  // not negative, a feed-forward width that is a number, widths that fit, finite norms and an
  // even rotary head.
  ok = ok && f.headLayers >= 0 && f.ffnWidth() && f.hiddenSize <= INT_MAX / 3 &&
       d.intermediateSize >= 1 && d.hiddenSize >= 1 && !a.decoderWidths().empty() &&
       !a.encoderWidths().empty() && !semanticTokenizer.encoderWidths().empty() &&
       std::isfinite(d.rmsNormEps) && std::isfinite(f.rmsNormEps) &&
       std::isfinite(a.layernormEps) && std::isfinite(semanticTokenizer.layernormEps) &&
       (d.hiddenSize / d.attentionHeads) % 2 == 0;
  if (!ok) throw AudioGenerationError::invalidInput(kIncompatible);
}

}  // namespace corvane
