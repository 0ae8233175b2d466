#include "CorvaneTTS/KugelAudio/KugelAudioConfiguration.h"

#include <climits>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

using nlohmann::json;

namespace {

constexpr const char* kUntied = "KugelAudio requires the published untied LM head";
constexpr const char* kIncompatible = "Incompatible KugelAudio synthesis configuration";

}  // namespace

std::vector<std::pair<std::string, BaseConfiguration::QuantizationOption>>
remapPerLayerQuantizationKeys(
    const std::map<std::string, BaseConfiguration::QuantizationOption>& table) {
  std::vector<std::pair<std::string, BaseConfiguration::QuantizationOption>> out;
  out.reserve(table.size());
  for (const auto& [key, option] : table) out.emplace_back(sanitizeVibeVoiceKey(key), option);
  return out;
}

std::string_view KugelAudioConfiguration::rawValue(CodingKeys key) {
  switch (key) {
    case CodingKeys::sampleRate: return "sample_rate";
    case CodingKeys::acousticVAEDim: return "acoustic_vae_dim";
    case CodingKeys::misspelledVAEDim: return "acostic_vae_dim";
    case CodingKeys::acousticTokenizer: return "acoustic_tokenizer_config";
    case CodingKeys::decoder: return "decoder_config";
    case CodingKeys::diffusion: return "diffusion_head_config";
    case CodingKeys::tieWordEmbeddings: return "tie_word_embeddings";
  }
  return "";
}

KugelAudioConfiguration::KugelAudioConfiguration(Qwen2Configuration d, VibeVoiceAcousticConfig a,
                                                 VibeVoiceDiffusionConfig f)
    : acousticVAEDim(a.vaeDim),
      acousticTokenizer(std::move(a)),
      decoder(std::move(d)),
      diffusion(std::move(f)) {}

KugelAudioConfiguration KugelAudioConfiguration::decode(const json& o) {
  const std::string root;
  decoding::expectObject(o, root);
  const auto key = [](CodingKeys k) { return std::string(rawValue(k)); };
  KugelAudioConfiguration c;
  c.decoder = Qwen2Configuration::decode(
      decoding::requiredObject(o, key(CodingKeys::decoder), root), key(CodingKeys::decoder));
  c.acousticTokenizer = VibeVoiceAcousticConfig::decode(
      decoding::requiredObject(o, key(CodingKeys::acousticTokenizer), root),
      key(CodingKeys::acousticTokenizer));
  c.diffusion = VibeVoiceDiffusionConfig::decode(
      decoding::requiredObject(o, key(CodingKeys::diffusion), root), key(CodingKeys::diffusion));
  c.sampleRate = decoding::optional<int>(o, key(CodingKeys::sampleRate), root).value_or(24000);
  if (auto v = decoding::optional<int>(o, key(CodingKeys::acousticVAEDim), root))
    c.acousticVAEDim = *v;
  else
    c.acousticVAEDim =
        decoding::optional<int>(o, key(CodingKeys::misspelledVAEDim), root).value_or(64);
  c.tieWordEmbeddings =
      decoding::optional<bool>(o, key(CodingKeys::tieWordEmbeddings), root).value_or(false);

  c.quantization = BaseConfiguration::decode(o).perLayerQuantization();
  if (c.quantization && !c.quantization->perLayerQuantization.empty()) {
    // Two layers renamed onto one path would leave the setting to the table's order.
    std::map<std::string, std::string> origin;
    std::map<std::string, BaseConfiguration::QuantizationOption> renamed;
    auto originals = c.quantization->perLayerQuantization.begin();
    for (auto& [path, option] : remapPerLayerQuantizationKeys(c.quantization->perLayerQuantization)) {
      const std::string& original = (originals++)->first;
      const auto [at, fresh] = origin.emplace(path, original);
      if (!fresh)
        throw AudioGenerationError::invalidInput(
            "KugelAudio quantization entries \"" + at->second + "\" and \"" + original +
            "\" name the same layer");
      renamed.emplace(path, option);
    }
    c.quantization->perLayerQuantization = std::move(renamed);
  }
  return c;
}

KugelAudioConfiguration KugelAudioConfiguration::decode(std::string_view text) {
  json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

void KugelAudioConfiguration::validateSynthesisConfiguration() const {
  if (tieWordEmbeddings || decoder.tieWordEmbeddings)
    throw AudioGenerationError::invalidInput(kUntied);
  const auto& d = decoder;
  const auto& f = diffusion;
  bool ok = sampleRate > 0 && acousticVAEDim == acousticTokenizer.vaeDim &&
            acousticTokenizer.vaeDim == f.latentSize && d.hiddenSize == f.hiddenSize &&
            d.vocabularySize > 151654 && d.hiddenLayers > 0 && d.attentionHeads > 0 &&
            d.kvHeads > 0 && d.hiddenSize > 0 && d.hiddenSize % d.attentionHeads == 0 &&
            d.attentionHeads % d.kvHeads == 0 && f.ddpmNumInferenceSteps > 0 &&
            f.ddpmNumSteps >= 2 && f.ddpmNumSteps >= f.ddpmNumInferenceSteps &&
            (f.predictionType == "v_prediction" || f.predictionType == "epsilon" ||
             f.predictionType == "sample") &&
            (f.ddpmBetaSchedule == "cosine" || f.ddpmBetaSchedule == "linear") &&
            acousticTokenizer.causal;
  // What the networks need to be built at all, refused with the same message.
  ok = ok && !acousticTokenizer.decoderWidths().empty() && f.ffnWidth() && f.headLayers >= 0 &&
       f.hiddenSize <= INT_MAX / 3 && d.intermediateSize > 0 && std::isfinite(d.rmsNormEps) &&
       std::isfinite(f.rmsNormEps) && std::isfinite(acousticTokenizer.layernormEps) &&
       (d.hiddenSize / d.attentionHeads) % 2 == 0;
  if (!ok) throw AudioGenerationError::invalidInput(kIncompatible);
}

}  // namespace corvane
