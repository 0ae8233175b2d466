#pragma once

// Canary's special-token ids, its prompt and the decoding of emitted ids, from "tokens.txt" and a
// SentencePiece model (a file of the folder or the configuration's base64 text).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneSTT/Canary/CanaryConfig.h"

namespace corvane {

class CanaryTokenizer {
 public:
  /// Reads "tokens.txt", then the first SentencePiece source of "tokenizer.model",
  /// "tokenizer.json" and valid base64 in the configuration; registers the special and language
  /// tokens the model knows and the list does not. Nothing when there is neither a model nor a
  /// listed token. A source that exists but cannot be read or parsed throws its error; so does a
  /// "tokens.txt" that is not UTF-8.
  static std::shared_ptr<CanaryTokenizer> fromModelDirectory(const std::filesystem::path& folder,
                                                             const CanaryConfig& config);

  /// The token list of a "tokens.txt" text: one token and its id per line, a lone id standing for
  /// the space token; malformed lines skipped. Throws std::invalid_argument for invalid UTF-8.
  static std::vector<std::pair<std::string, int64_t>> parseTokenList(std::string_view text);

  /// Start of context, start of transcript, emotion: the configuration's ids.
  static std::vector<int64_t> defaultPromptTokens(const CanaryConfig& config);
  std::vector<int64_t> buildPromptTokens(const CanaryConfig& config,
                                         const std::string& sourceLanguage,
                                         const std::string& targetLanguage,
                                         bool usePunctuationAndCapitalization) const;
  int64_t eosTokenId(const CanaryConfig& config) const;
  std::string decode(const std::vector<int64_t>& ids) const;

  /// The id of a token text: the list's, else the model's piece, else nothing.
  std::optional<int64_t> tokenId(const std::string& token) const;
  /// The file an id of tokenId() came from, for messages.
  std::string sourceOf(const std::string& token) const;
  /// The fixed special tokens followed by one token per supported language.
  static std::vector<std::string> specialTokens(const CanaryConfig& config);

  std::optional<SentencePieceTokenizer> tokenizer;
  std::map<std::string, int64_t> tokenToId;
  std::map<int64_t, std::string> idToToken;
  std::string modelSource;
  std::map<std::string, int64_t> listed;
};

}  // namespace corvane
