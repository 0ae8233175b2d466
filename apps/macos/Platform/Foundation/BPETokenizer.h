#pragma once

// The BPE tokenizer of "tokenizer.json" files, in its byte-level form (GPT-2 and the model
// families after it) and its "▁" form (Llama and the families after it): added tokens are cut
// out of the text first, the rest is normalized, split by the pre-tokenizers (byte level: mapped
// byte by byte to printable characters; Metaspace: blanks become the word marker), and merged
// pair by pair in the order of "merges"; with byte fallback a symbol outside the vocabulary
// becomes its bytes' "<0xNN>" pieces.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/PretrainedTokenizer.h"

namespace kestro {

enum class Strictness { lenient, strict };

// The normalizer and pre-tokenizer of a "tokenizer.json" (the steps BPETokenizer reads, with the
// same refusals): a section of text (what lies between added tokens) to the pieces a model
// segments. Shared with the SentencePiece form of the word-marker tokenizers.
class TokenizerTextSteps {
 public:
  static TokenizerTextSteps read(const nlohmann::json& data, Strictness strictness);
  // `first`: the section starts the text (where Metaspace's "first" scheme prepends).
  std::vector<std::string> apply(const std::string& section, bool first) const;
  bool empty() const;
  // Whether a pre-tokenizer maps bytes to GPT-2's stand-in characters.
  bool byteLevel() const;
  // What the first step that puts a prefix before a text puts there, if one does.
  std::optional<std::string> prefix() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

class BPETokenizer final : public PretrainedTokenizer {
 public:
  // Reads the tokenizer data ("tokenizer.json") and its configuration ("tokenizer_config.json";
  // null when absent). Reads: model "BPE" with "vocab", "merges" (strings "a b" or pairs),
  // "ignore_merges", "unk_token", "byte_fallback" and "fuse_unk"; "added_tokens" (with
  // "special", "lstrip", "rstrip" and "single_word"); the normalizers NFC, NFKC, Lowercase,
  // Prepend, Replace (of a string) and Sequence; the pre-tokenizers ByteLevel, Split, Metaspace
  // ("replacement", "prepend_scheme" first, always or never, "split") and Sequence; the decoders
  // ByteLevel, Replace (of a string), ByteFallback, Fuse, Strip, Metaspace and Sequence, run in
  // order over the list of token texts; the post-processors
  // ByteLevel (adds nothing) and TemplateProcessing (its "single" template). From the
  // configuration: "eos_token" and "bos_token" (strings or objects with "content") and
  // "chat_template". Data that breaks the format throws TokenizerError::invalidData. A model,
  // normalizer, pre-tokenizer, decoder or post-processor type we do not build throws
  // TokenizerError::unsupportedTokenizer naming it when `strictness` is strict, and is skipped
  // otherwise (a model type other than BPE is read as BPE).
  static std::unique_ptr<BPETokenizer> create(const nlohmann::json& config,
                                              const nlohmann::json& data, Strictness strictness);
  ~BPETokenizer() override;

  std::vector<int> encode(const std::string& text) const override;
  std::vector<int> encode(const std::string& text, AddSpecialTokens add) const override;
  std::string decode(const std::vector<int>& ids) const override;
  std::string decode(const std::vector<int>& ids, SpecialTokens special) const override;
  std::optional<int> tokenToId(const std::string& token) const override;
  std::optional<int> eosTokenId() const override;
  std::optional<int> bosTokenId() const override;
  std::vector<int> applyChatTemplate(const nlohmann::json& messages,
                                     GenerationPrompt generationPrompt) const override;

  // The rendered chat template, before encoding.
  std::string renderChatTemplate(const nlohmann::json& messages,
                                 GenerationPrompt generationPrompt) const;
  // The token text of an id, if the vocabulary or the added tokens hold it.
  std::optional<std::string> idToToken(int id) const;
  // The id of the model's "unk_token", if the vocabulary holds it.
  std::optional<int> unknownTokenId() const;
  // The largest id of the vocabulary and the added tokens; absent for an empty tokenizer.
  std::optional<int> largestId() const;

  struct State;

 private:
  explicit BPETokenizer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Registers BPETokenizer with PretrainedTokenizerFactory for "GPT2Tokenizer"; the factory calls
// it before its first use.
void registerBPETokenizer();

}  // namespace kestro
