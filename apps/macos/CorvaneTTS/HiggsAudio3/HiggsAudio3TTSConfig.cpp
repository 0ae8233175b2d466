#include "CorvaneTTS/HiggsAudio3/HiggsAudio3TTSConfig.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

namespace {
const char* const kTopKeys[] = {
    "text_config",        "audio_encoder_config", "audio_num_codebooks", "audio_codebook_size",
    "audio_boc_token_id", "audio_eoc_token_id",   "use_delay_pattern",   "sample_rate"};
const char* const kAudioKeys[] = {"num_codebooks", "vocab_size", "use_delay_pattern"};

[[noreturn]] void refuse(const std::string& key, const std::string& rule) {
  throw AudioGenerationError::invalidInput("Higgs v3 configuration: \"" + key + "\" " + rule);
}
}  // namespace

const char* HiggsAudio3TTSConfig::rawValue(CodingKeys key) {
  return kTopKeys[static_cast<int>(key)];
}
const char* HiggsAudio3TTSConfig::rawValue(AudioKeys key) {
  return kAudioKeys[static_cast<int>(key)];
}

HiggsAudio3TTSConfig::HiggsAudio3TTSConfig(MossQwen3Config text, int k, int v, int boc, int eoc,
                                           bool delay, int rate)
    : textConfig(std::move(text)),
      audioNumCodebooks(k),
      audioCodebookSize(v),
      audioBOCTokenID(boc),
      audioEOCTokenID(eoc),
      useDelayPattern(delay),
      sampleRate(rate) {}

HiggsAudio3TTSConfig HiggsAudio3TTSConfig::decode(const nlohmann::json& json) {
  using decoding::optional;
  const std::string root;
  decoding::expectObject(json, root);
  const nlohmann::json* nested = decoding::member(json, "audio_encoder_config", root);
  const std::string nestedPath = "audio_encoder_config";
  if (nested) decoding::expectObject(*nested, nestedPath);
  const auto& text = decoding::requiredObject(json, "text_config", root);
  auto config = MossQwen3Config::decode(text, "text_config");
  const auto fallback = [&](const char* top, const char* inner, auto value) {
    using T = decltype(value);
    if (auto v = optional<T>(json, top, root)) return *v;
    if (nested)
      if (auto v = optional<T>(*nested, inner, nestedPath)) return *v;
    return value;
  };
  const int k = fallback("audio_num_codebooks", "num_codebooks", 8);
  const int v = fallback("audio_codebook_size", "vocab_size", 1026);
  const int boc = optional<int>(json, "audio_boc_token_id", root).value_or(v - 2);
  const int eoc = optional<int>(json, "audio_eoc_token_id", root).value_or(v - 1);
  const bool delay = fallback("use_delay_pattern", "use_delay_pattern", true);
  const int rate = optional<int>(json, "sample_rate", root).value_or(24000);
  return HiggsAudio3TTSConfig(std::move(config), k, v, boc, eoc, delay, rate);
}

void HiggsAudio3TTSConfig::validate() const {
  // K = 0 would read codebook 0 of an empty frame; a marker at V or above indexes the next
  // codebook's rows or past the table.
  if (audioNumCodebooks < 1) refuse("audio_num_codebooks", "must be at least 1");
  if (audioCodebookSize < 3) refuse("audio_codebook_size", "must be at least 3");
  if (audioBOCTokenID < 0 || audioBOCTokenID >= audioCodebookSize)
    refuse("audio_boc_token_id", "must lie in [0, audio_codebook_size)");
  if (audioEOCTokenID < 0 || audioEOCTokenID >= audioCodebookSize)
    refuse("audio_eoc_token_id", "must lie in [0, audio_codebook_size)");
  if (sampleRate <= 0) refuse("sample_rate", "must be positive");
  textConfig.validate("text_config");
  const std::int64_t rows = static_cast<std::int64_t>(audioNumCodebooks) * audioCodebookSize;
  if (rows * textConfig.hiddenSize > std::numeric_limits<int>::max())
    refuse("audio_codebook_size", "gives an audio table too large to build");
}

}  // namespace corvane
