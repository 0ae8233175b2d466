#pragma once

// The readers of a Qwen3-ASR (or forced-aligner) folder: "config.json", and the "vocab.json",
// "merges.txt" and "tokenizer_config.json" a "tokenizer.json" is written from.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTokenizerFile.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane::fuzz {

inline void qwen3ASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    Qwen3ASRConfig c = Qwen3ASRConfig::decode(json);
    // What is written reads back the same (the quantization table is not written); a number
    // beyond float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      Qwen3ASRConfig again = Qwen3ASRConfig::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    // What passes the checks can be built and run: no zero divisor, no slice past the table.
    const auto& a = c.audioConfig;
    const auto& t = c.textConfig;
    if (a.dModel % 2 != 0 || a.dModel % a.encoderAttentionHeads != 0 || a.nWindow < 1 ||
        (2 * a.nWindow + 7) / 8 > a.maxSourcePositions || t.headDim % 2 != 0 ||
        t.numAttentionHeads % t.numKeyValueHeads != 0 || a.outputDim != t.hiddenSize ||
        c.audioTokenId < 0 || c.audioTokenId > INT32_MAX)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

/// The input is "vocab.json", a NUL, "merges.txt" and, after a second NUL, "tokenizer_config.json".
/// Whatever is written must be JSON holding the vocabulary as it was and one merge per kept line.
inline void qwen3ASRTokenizerFilesTarget(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path dir =
      fs::temp_directory_path() / ("qwen3asr-tokenizer-fuzz-" + std::to_string(::getpid()));
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  if (first == std::string_view::npos) return;
  const std::size_t second = input.find('\0', first + 1);
  const std::string_view vocab = input.substr(0, first);
  const std::string_view merges = input.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "vocab.json", std::ios::binary) << vocab;
  std::ofstream(dir / "merges.txt", std::ios::binary) << merges;
  if (second != std::string_view::npos)
    std::ofstream(dir / "tokenizer_config.json", std::ios::binary) << input.substr(second + 1);
  bool wrote = true;
  try {
    ensureTokenizerJSON(dir);
  } catch (const std::exception&) {
    wrote = false;
  }
  if (wrote != fs::exists(dir / "tokenizer.json")) __builtin_trap();
  if (!wrote) return;
  std::ifstream in(dir / "tokenizer.json", std::ios::binary);
  const auto file = nlohmann::json::parse(in, nullptr, false);
  if (file.is_discarded() || !file.is_object() || !file.contains("model")) __builtin_trap();
  const auto& model = file["model"];
  if (!model.is_object() || !model.contains("merges") || !model["merges"].is_array() ||
      !model.contains("vocab") || model["vocab"] != nlohmann::json::parse(vocab))
    __builtin_trap();
  std::size_t kept = 0;
  for (std::size_t at = 0; at <= merges.size();) {
    std::size_t end = merges.find('\n', at);
    if (end == std::string_view::npos) end = merges.size();
    std::string_view line = merges.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') {
      if (kept >= model["merges"].size() || model["merges"][kept] != line) __builtin_trap();
      ++kept;
    }
    at = end + 1;
  }
  if (model["merges"].size() != kept) __builtin_trap();
}

}  // namespace corvane::fuzz
