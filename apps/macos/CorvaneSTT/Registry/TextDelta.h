#pragma once

// Shared services of streaming recognisers: the text a stream emits when its transcription
// changes, and tokenizers loaded from a local model folder.

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

/// The text to emit now, comparing Unicode scalars: nothing when unchanged; while not final,
/// nothing for a transcription that shrank or ends in U+FFFD; the new tail when the current text
/// extends the previous one, else the whole current text.
std::optional<std::string> textDelta(const std::string& previous, const std::string& current,
                                     bool isFinal);

/// The tokenizer data with the configuration's "added_tokens_decoder" entries merged into its
/// "added_tokens" (an id already present wins), sorted by id. Non-object data is returned as is.
nlohmann::json mergeAddedTokens(const nlohmann::json& config, const nlohmann::json& data);

/// A tokenizer from the folder's "tokenizer_config.json" and "tokenizer.json", with the added
/// tokens merged; `tokenizerClass` replaces the configured class. Throws the tokenizer layer's
/// missing-configuration error when the folder has no configuration.
std::unique_ptr<kestro::PretrainedTokenizer> loadTokenizer(
    const std::filesystem::path& modelFolder,
    const std::optional<std::string>& tokenizerClass = std::nullopt);

}  // namespace corvane
