#pragma once

// The reader of a NemotronASR folder's "config.json": the non-finite clean-up, then the decoding
// with its checks.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"

namespace corvane::fuzz {

inline void nemotronASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      replaceNonFiniteJSONNumbers(std::string(reinterpret_cast<const char*>(data), size));
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const NemotronASRConfig c = NemotronASRConfig::decode(json);
    // What decodes encodes back to the same record; "prompt" is always written.
    NemotronASRConfig again = NemotronASRConfig::decode(nlohmann::json::parse(c.encode().dump()));
    NemotronASRConfig want = c;
    want.hasPromptConditioning = true;
    if (!(again == want)) __builtin_trap();
    // What passes the checks can be built and run: a stride of one sample or more, heads that
    // split the width, a blank the joint emits, a convolution context that keeps the length.
    const auto& e = c.encoder;
    if (c.preprocessor.hopLength() < 1 || c.preprocessor.winLength() < 0 ||
        e.dModel % e.nHeads != 0 || c.joint.numClasses != c.decoder.vocabSize ||
        c.joint.encoderHidden != e.dModel || e.subsamplingFactor < 2 ||
        (e.subsamplingFactor & (e.subsamplingFactor - 1)) != 0)
      __builtin_trap();
    if (e.convContextSize.kind == NemotronASRConvContextSize::Kind::explicit_ &&
        e.convContextSize.left + e.convContextSize.right != e.convKernelSize - 1)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
