#pragma once

// The byte-level BPE tokenizer of "tokenizer.json" files (GPT-2 and the model families after it):
// added tokens are cut out of the text first, the rest is split by the pre-tokenizers, mapped
// byte by byte to printable characters, and merged pair by pair in the order of "merges".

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

class BPETokenizer final : public PretrainedTokenizer {
 public:
  // Reads the tokenizer data ("tokenizer.json") and its configuration ("tokenizer_config.json";
  // null when absent). Reads: model "BPE" with "vocab", "merges" (strings "a b" or pairs),
  // "ignore_merges", "unk_token" and "byte_fallback"; "added_tokens" (with "special", "lstrip",
  // "rstrip" and "single_word"); the normalizers NFC, NFKC and Sequence; the pre-tokenizers
  // ByteLevel, Split and Sequence; the decoders ByteLevel and Sequence; the post-processors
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
