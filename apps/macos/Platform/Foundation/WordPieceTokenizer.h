#pragma once

// The WordPiece tokenizer of BERT-style "tokenizer.json" files: added tokens are cut out of the
// text first, the rest is cleaned, lower-cased and stripped of accents as the BERT normalizer
// says, split at whitespace and punctuation, and each word is cut greedily into the longest
// vocabulary pieces, the continuing ones with the "##" prefix.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace kestro {

class WordPieceTokenizer final : public PretrainedTokenizer {
 public:
  // Reads model "WordPiece" ("vocab", "unk_token", "continuing_subword_prefix",
  // "max_input_chars_per_word"), "added_tokens", the normalizer "BertNormalizer" (or none), the
  // pre-tokenizer "BertPreTokenizer" (or none: whitespace only), the decoder "WordPiece" and the
  // post-processors "BertProcessing" and "TemplateProcessing" (its "single" template). From the
  // configuration: "eos_token". Data that breaks the format throws TokenizerError::invalidData;
  // other types throw TokenizerError::unsupportedTokenizer naming them when `strictness` is
  // strict and are skipped otherwise.
  static std::unique_ptr<WordPieceTokenizer> create(const nlohmann::json& config,
                                                    const nlohmann::json& data,
                                                    Strictness strictness);
  ~WordPieceTokenizer() override;

  std::vector<int> encode(const std::string& text) const override;
  std::vector<int> encode(const std::string& text, AddSpecialTokens add) const override;
  std::string decode(const std::vector<int>& ids) const override;
  std::string decode(const std::vector<int>& ids, SpecialTokens special) const override;
  std::optional<int> tokenToId(const std::string& token) const override;
  std::optional<int> eosTokenId() const override;
  // WordPiece configurations carry no chat template: always throws ChatTemplateError.
  std::vector<int> applyChatTemplate(const nlohmann::json& messages,
                                     GenerationPrompt generationPrompt) const override;

  // Entries of the vocabulary and the added tokens together (distinct ids).
  int vocabularySize() const;
  // The largest id of the vocabulary and the added tokens; absent for an empty tokenizer.
  std::optional<int> largestId() const;

  struct State;

 private:
  explicit WordPieceTokenizer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Registers WordPieceTokenizer for "BertTokenizer" and "BertTokenizerFast"; the factory calls it
// before its first use.
void registerWordPieceTokenizer();

}  // namespace kestro
