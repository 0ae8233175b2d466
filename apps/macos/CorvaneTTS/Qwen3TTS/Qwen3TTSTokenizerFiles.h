#pragma once

// The "tokenizer.json" written for model folders that ship only "vocab.json" and "merges.txt":
// a byte-level BPE tokenizer with the regular-expression split ahead of the byte-level step and
// the added tokens of "tokenizer_config.json".

#include <filesystem>
#include <string>

namespace corvane {

/// The document's bytes: compact, keys sorted at every level, UTF-8 unescaped. Throws
/// std::runtime_error naming the file and entry for a vocabulary entry that is not an id in
/// [0, 2^31 - 1], and the reading and JSON errors of "vocab.json" and "merges.txt". Problems of
/// "tokenizer_config.json" only leave the added tokens empty; added-token ids outside
/// [0, 2^31 - 1] are skipped.
std::string tokenizerJSONDocument(const std::filesystem::path& vocab,
                                  const std::filesystem::path& merges,
                                  const std::filesystem::path& tokenizerConfig);

/// Writes that document to `output` atomically (a half-written file is never left behind).
void generateTokenizerJSON(const std::filesystem::path& vocab, const std::filesystem::path& merges,
                           const std::filesystem::path& tokenizerConfig,
                           const std::filesystem::path& output);

}  // namespace corvane
