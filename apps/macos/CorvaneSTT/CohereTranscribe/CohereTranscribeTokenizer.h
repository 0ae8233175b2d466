#pragma once

// Cohere Transcribe's tokenizer: the SentencePiece model of the folder and the added special
// tokens of its "tokenizer_config.json", with the decoder's prompt.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeConfig.h"

namespace corvane {

/// The one part of "tokenizer_config.json" read: "added_tokens_decoder", id text -> content.
struct CohereTokenizerConfig {
  struct AddedToken {
    std::string content;
  };
  std::map<std::string, AddedToken> addedTokensDecoder;

  /// Throws DecodingError for a missing "added_tokens_decoder" or an entry without "content".
  static CohereTokenizerConfig decode(const nlohmann::json& object);
  /// Content -> id of the entries whose key is a signed decimal 64-bit integer; the others are
  /// left out (an id of -1 would read the embedding's last row). Of two entries with one content
  /// the larger id wins, so the table does not depend on the document's order.
  std::map<std::string, int64_t> specialTokens() const;
};

class CohereTranscribeTokenizer {
 public:
  /// Reads "tokenizer.model", then "tokenizer_config.json"; their errors pass through.
  CohereTranscribeTokenizer(const std::filesystem::path& modelDir,
                            const CohereTranscribeConfig& config);

  /// One id for a text that is exactly an added token, else the SentencePiece pieces.
  std::vector<int64_t> encode(const std::string& text);
  /// The text of the ids that are not special.
  std::string decode(const std::vector<int64_t>& tokens) const;
  /// Start of context, start of transcript, emotion, the language token twice, punctuation,
  /// no normalisation, timestamps, no diarization: each only when it is an added token.
  std::vector<int64_t> buildPromptTokens(const std::string& language, bool usePunctuation,
                                         bool useTimestamps) const;
  /// The added token of a language name or code (case ignored); "<|en|>" for any other.
  static std::string languageToken(const std::string& language);
  /// Throws STTError::invalidInput naming the token and the file when an id a prompt or the end
  /// token can hold lies outside [0, vocabSize).
  void checkPromptIds(int64_t vocabSize) const;

  SentencePieceTokenizer tokenizer;
  std::map<std::string, int64_t> specialTokenToID;
  std::set<int64_t> specialIDs;
};

}  // namespace corvane
