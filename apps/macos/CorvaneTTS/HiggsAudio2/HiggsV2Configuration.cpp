#include "CorvaneTTS/HiggsAudio2/HiggsV2Configuration.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

HiggsV2Configuration::HiggsV2Configuration(LlamaTTSConfiguration text, int k, int c)
    : textConfig(std::move(text)),
      audioNumCodebooks(k),
      audioCodebookSize(c),
      audioStreamBOS(c),
      audioStreamEOS(c + 1) {}

HiggsV2Configuration HiggsV2Configuration::decode(const nlohmann::json& json) {
  using decoding::optional;
  const std::string root;
  decoding::expectObject(json, root);
  const auto& text = decoding::requiredObject(json, "text_config", root);
  LlamaTTSConfiguration textConfig;
  try {
    textConfig = LlamaTTSConfiguration::decode(text);
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), decoding::childPath("text_config", e.codingPath()),
                        e.description());
  }
  const int k = optional<int>(json, "audio_num_codebooks", root).value_or(8);
  const std::int64_t c = optional<std::int64_t>(json, "audio_codebook_size", root).value_or(1024);
  const auto bos = optional<std::int64_t>(json, "audio_stream_bos_id", root);
  const auto eos = optional<std::int64_t>(json, "audio_stream_eos_id", root);
  std::optional<BaseConfiguration::Quantization> quantization;
  if (const auto* q = decoding::member(json, "quantization", root))
    quantization = BaseConfiguration::Quantization::decode(*q, "quantization");
  bool selfAttention = false;
  if (const auto* v = decoding::member(json, "use_audio_out_self_attention", root)) {
    if (v->is_boolean())
      selfAttention = v->get<bool>();
    else if (v->is_number_integer())
      selfAttention = v->get<std::int64_t>() != 0;
  }
  const auto dual = optional<std::vector<int>>(json, "audio_dual_ffn_layers", root);
  const auto projectorLayers = optional<int>(json, "audio_decoder_proj_num_layers", root);
  const auto delay = optional<bool>(json, "use_delay_pattern", root);

  bool everyLayer = true;
  if (dual) {
    everyLayer = static_cast<int>(dual->size()) == textConfig.hiddenLayers;
    for (std::size_t i = 0; everyLayer && i < dual->size(); ++i)
      everyLayer = (*dual)[i] == static_cast<int>(i);
  }
  // C + 2 codes per codebook and K·(C + 2)·hidden table entries must fit an int.
  const std::int64_t rows = static_cast<std::int64_t>(k) * (c + 2);
  const bool fits = c >= 1 && c <= std::numeric_limits<int>::max() - 2 && k >= 1 &&
                    rows * textConfig.hiddenSize <= std::numeric_limits<int>::max();
  const bool supported = !selfAttention && projectorLayers.value_or(0) == 0 &&
                         delay.value_or(true) && everyLayer && fits && bos.value_or(c) == c &&
                         eos.value_or(c + 1) == c + 1;
  if (!supported)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                        "Unsupported Higgs v2 architecture or delay-pattern configuration");
  HiggsV2Configuration out(std::move(textConfig), k, static_cast<int>(c));
  out.quantization = quantization;
  return out;
}

}  // namespace corvane
