#pragma once

// Text preparation of the PocketTTS voice: normalising a prompt and cutting a text into sentence
// groups of about 50 tokens, the unit of one generation.

#include <string>
#include <utility>
#include <vector>

namespace corvane {

class PocketTTSSentencePieceTokenizer;

namespace PocketTTSTextUtils {

/// Trimmed, single-spaced, capitalised, closed with "." after a letter or digit and padded with
/// 8 spaces when shorter than 5 words; with the frames to keep after end of speech (3 for such a
/// short text, else 1). Throws "PocketTTSTextUtils" 1 "Text prompt cannot be empty".
std::pair<std::string, int> prepareTextPrompt(const std::string& text);

/// Sentences (cut after runs of sentence-end tokens) joined into groups of at most 50 tokens; a
/// longer sentence stands alone.
std::vector<std::string> splitIntoBestSentences(PocketTTSSentencePieceTokenizer& tokenizer,
                                                const std::string& text);

}  // namespace PocketTTSTextUtils
}  // namespace corvane
