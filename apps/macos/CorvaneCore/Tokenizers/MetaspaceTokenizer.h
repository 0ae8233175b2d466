#pragma once

// The "▁" form of a "tokenizer.json" as a pretrained tokenizer: the text's spaces become word
// markers ("Replace" and "Prepend" normalisers, or a "Metaspace" pre-tokenizer), then the
// SentencePiece vocabulary segments it with byte fallback. A "tokenizer.json" whose model is
// "BPE" (vocabulary and merges with "<0xNN>" byte pieces) is read by kestro::BPETokenizer, which
// builds the same steps for merges. Registered for "XLMRobertaTokenizer", "LlamaTokenizer",
// "GemmaTokenizer" and "GemmaTokenizerFast"; the configuration's "add_bos_token" and "add_eos_token" say which of its
// "bos_token" and "eos_token" encoding with special tokens adds.

#include <memory>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// Strict: a normaliser or pre-tokenizer step other than those above is refused with
/// kestro::TokenizerError::unsupportedTokenizer naming it. A JSON null "normalizer",
/// "pre_tokenizer", "post_processor" or "decoder" counts as absent.
std::unique_ptr<kestro::PretrainedTokenizer> makeMetaspaceTokenizer(const nlohmann::json& config,
                                                                    const nlohmann::json& data,
                                                                    bool strict);

/// Registers makeMetaspaceTokenizer for "XLMRobertaTokenizer", "LlamaTokenizer",
/// "GemmaTokenizer" and "GemmaTokenizerFast" (once per process).
void registerMetaspaceTokenizer();

}  // namespace corvane
