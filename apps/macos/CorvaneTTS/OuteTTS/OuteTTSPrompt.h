#pragma once

// The text side of the OuteTTS voice: normalisation and sentence chunking, the prompt of a chunk
// with or without a speaker profile, and the map of the tokenizer's codec, stop and forbidden
// token ids.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneTTS/OuteTTS/OuteTTSSpeaker.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

std::string normalizeText(const std::string& text);
/// Whole sentences joined into chunks of at most `maxWords` words (a longer sentence alone).
std::vector<std::string> chunkText(const std::string& text, int maxWords);
bool containsCJK(const std::string& text);
std::string featureTokens(const OuteTTSFeatures& features);
std::string codeTokens(const std::vector<std::int64_t>& c1, const std::vector<std::int64_t>& c2);
std::string wordPrompt(const OuteTTSSpeaker::Word& word);
/// Validates the speaker first (its errors propagate).
std::string buildPrompt(const std::string& text, const std::optional<OuteTTSSpeaker>& speaker);

struct OuteTTSTokenMap {
  std::map<int, int> c1;
  std::map<int, int> c2;
  std::set<int> stop;
  std::set<int> forbidden;

  /// The tokenizer's two lookups: a token's id and an id's token.
  struct Lookups {
    std::function<std::optional<int>(const std::string&)> tokenToId;
    std::function<std::optional<std::string>(int)> idToToken;
  };

  OuteTTSTokenMap() = default;
  /// Throws AudioGenerationError.invalidInput for missing or shared codec tokens and missing
  /// stop tokens. The id-to-token lookup comes from the byte-level BPE tokenizer; another
  /// tokenizer class is refused as missing its codec tokens.
  OuteTTSTokenMap(const kestro::PretrainedTokenizer& tokenizer, int vocabularySize,
                  int codebookSize);
  OuteTTSTokenMap(const Lookups& lookups, int vocabularySize, int codebookSize);
};

}  // namespace corvane
