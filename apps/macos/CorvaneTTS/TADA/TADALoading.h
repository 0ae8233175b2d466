#pragma once

// Pieces of loading a TADA voice that need no model: where the files are, what the Hub snapshot
// holds, and whether a tokenizer has the Llama 3 ids the prompt layout relies on.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

/// The five files a Hub snapshot of the voice must hold, in the order they are checked.
inline constexpr std::array<std::string_view, 5> kTADASnapshotFiles = {
    "model/config.json", "model/weights.safetensors", "decoder/weights.safetensors",
    "encoder/weights.safetensors", "aligner/weights.safetensors"};

/// "model/config.json" when it exists in the folder, else the flat "config.json"; the main
/// weights sit next to whichever is used.
std::filesystem::path tadaConfigurationFile(const std::filesystem::path& folder);

/// Throws TADAError::invalidInput "TADA requires a compatible Llama 3 tokenizer: <text>" for the
/// first of the five special token texts that does not encode to exactly its fixed id.
void tadaCheckTokenizer(const kestro::PretrainedTokenizer& tokenizer);

/// The chat prefix of every prompt: begin of text, a "system" header closed by end of turn,
/// then an "assistant" header.
std::vector<std::int64_t> tadaPromptPrefix(const kestro::PretrainedTokenizer& tokenizer);

}  // namespace corvane
