#pragma once

// The "tokenizer.json" a Qwen3-ASR or forced-aligner folder is given when it ships only the older
// "vocab.json" and "merges.txt".

#include <filesystem>

namespace corvane {

/// Writes "tokenizer.json" from "vocab.json", "merges.txt" and "tokenizer_config.json" when the
/// folder has none and has both sources. A "vocab.json" that is not a JSON object of names to
/// integers, a "merges.txt" that is not UTF-8 or a "tokenizer_config.json" that is not JSON
/// throws an error naming the file, and nothing is written. Merge lines lose a CR before their
/// line feed, and control characters in them are escaped, so the written file is always JSON.
void ensureTokenizerJSON(const std::filesystem::path& folder);

}  // namespace corvane
