#pragma once

// The readers of a SenseVoice folder's outside text: "config.json", "am.mvn" and "tokens.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceConfig.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceTokenizer.h"

namespace corvane::fuzz {

inline void senseVoiceConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const SenseVoiceConfig c = SenseVoiceConfig::decode(json);
    // What decodes builds a working encoder and front end.
    const auto& e = c.encoderConf;
    const auto& f = c.frontendConf;
    if (e.attentionHeads < 1 || e.outputSize % e.attentionHeads != 0 || e.tpBlocks < 0 ||
        e.numBlocks < 1 || e.kernelSize < 1 || e.rightPadding() < 0 || f.lfrM < 1 || f.lfrN < 1 ||
        f.nMels < 1 || f.fs < 1 || c.vocabSize < 1 || c.inputSize < 1)
      __builtin_trap();
    // Encoded and read back, every size and name holds (floats out of range may come back as
    // null, which reads as the default).
    const SenseVoiceConfig back =
        SenseVoiceConfig::decode(nlohmann::json::parse(c.encode().dump()));
    if (back.frontendConf != f || back.modelType != c.modelType || back.vocabSize != c.vocabSize ||
        back.inputSize != c.inputSize || back.encoderConf.outputSize != e.outputSize ||
        back.encoderConf.sanmShift != e.sanmShift || back.encoderConf.tpBlocks != e.tpBlocks)
      __builtin_trap();
  } catch (const DecodingError&) {
  } catch (const nlohmann::json::exception&) {
  }
}

inline void senseVoiceCMVNTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto [shift, scale] = parseSenseVoiceCMVN(text);
    // Every value comes from a piece of at least one byte.
    if (shift.size() > size || scale.size() > size) __builtin_trap();
  } catch (const SenseVoiceAudioError&) {
  }
}

inline void senseVoiceTokensTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    SenseVoiceTokenizer t;
    t.tokenList = SenseVoiceTokenizer::parseTokenList(text);
    std::vector<int32_t> ids;
    for (size_t i = 0; i < t.tokenList->size() + 2; ++i) ids.push_back(static_cast<int32_t>(i) - 1);
    (void)t.decode(ids);
  } catch (const DecodingError&) {
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace corvane::fuzz
