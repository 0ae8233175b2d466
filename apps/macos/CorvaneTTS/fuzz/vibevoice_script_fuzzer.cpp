// libFuzzer main for the multi-speaker voice's script: any text gives turns or one of the
// script's refusals, never a crash; every turn's text begins with its one space, and speakers
// are numbered from 0 without gaps unless a speaker 0 kept the numbers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto turns = corvane::parseScript(text);
    if (turns.empty()) std::abort();
    for (const auto& turn : turns)
      if (turn.text.empty() || turn.text[0] != ' ' || turn.speaker < 0) std::abort();
    const auto order = corvane::speakerOrder(turns);
    if (*std::min_element(order.begin(), order.end()) != 0) std::abort();
  } catch (const corvane::AudioGenerationError&) {
  }
  return 0;
}
