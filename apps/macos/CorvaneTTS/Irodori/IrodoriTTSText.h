#pragma once

// The Irodori text front end: the two Japanese normalisers (one for the model's own text
// encoder, one for a pretrained one), the whitespace and bracket strippers they use, and the
// fixed-length tokenization of text and captions.

#include <string>
#include <string_view>
#include <utility>

#include "Tensor/Array.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

/// For the model's own text encoder: the replacement table, fullwidth letters and digits and
/// halfwidth katakana folded, long ellipses shortened, one enclosing pair of each bracket kind
/// and trailing "。" and "、" removed.
std::string irodoriNormalizeText(std::string_view text);
/// For a pretrained text encoder (the caller strips whitespace afterwards): literal and pattern
/// replacements, balanced enclosing brackets removed, NFKC, dot runs as ellipses.
std::string irodoriNormalizePretrainedText(std::string_view text);
/// Without leading and trailing members of the 29 whitespace scalars.
std::string irodoriStripWhitespace(std::string_view text);
/// Without enclosing bracket pairs that match each other across the whole text.
std::string irodoriStripEnclosingBrackets(std::string_view text);
/// Fullwidth A-Z, a-z and 0-9 as ASCII.
std::string irodoriFoldFullwidthAlphanumerics(std::string_view text);

/// (ids int32 [1, maxLength], mask bool [1, maxLength]): the encoding without special tokens,
/// after the beginning-of-sequence id when addBos, cut to maxLength and padded with the
/// end-of-sequence id ("</s>", else 0). Throws IrodoriTTSError::tokenizer when addBos and the
/// tokenizer has neither a beginning-of-sequence id nor "<s>".
std::pair<tensor::Array, tensor::Array> irodoriTokenize(
    std::string_view text, const kestro::PretrainedTokenizer& tokenizer, int maxLength,
    bool addBos);

}  // namespace corvane
