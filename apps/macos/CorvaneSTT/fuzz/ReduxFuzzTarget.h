#pragma once

// Fuzz entry point of the Parakeet Redux readers: "config.json", "tokenizer.json" and
// "ternary.json" in one input, split at the first two record-separator lines, read in the
// loader's order. Any bytes must end in an accepted folder or one of the readers' own errors;
// the libFuzzer main and the in-test mutation run both call it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "CorvaneSTT/Parakeet/ParakeetRedux.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane::fuzz {

/// Separates the three documents of one input.
inline constexpr std::string_view kReduxSeparator = "\n\x1e\n";

/// Returns 1 when the configuration, tokenizer and manifest were all accepted.
inline int reduxReadersTarget(const std::uint8_t* data, std::size_t size, const std::filesystem::path& scratch) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto at = i < 2 ? rest.find(kReduxSeparator) : std::string_view::npos;
    parts[i] = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + kReduxSeparator.size());
  }
  std::filesystem::create_directories(scratch);
  const auto write = [&](const char* name, std::string_view text) {
    std::ofstream(scratch / name, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  write("tokenizer.json", parts[1]);
  write("ternary.json", parts[2]);
  try {
    const auto config = ParakeetReduxConfig::decode(std::string(parts[0]));
    const ParakeetRawConfig raw = config.makeRawConfig(scratch / "tokenizer.json");
    (void)ParakeetConfigParser::parseTDT(raw);
    config.validateTernaryManifest(scratch);
    return 1;
  } catch (const STTError&) {
  } catch (const DecodingError&) {
  } catch (const ParakeetConfigError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}

}  // namespace corvane::fuzz
