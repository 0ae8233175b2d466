#pragma once

// The English phonemizer engine of one variant: tokenisation with tags, right-to-left lookup
// with what follows each word, the fallback network for unknown words, and assembly.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "CorvaneTTS/EnglishG2P/PartOfSpeechTagger.h"
#include "CorvaneTTS/Misaki/EnglishFallbackNetwork.h"
#include "CorvaneTTS/Misaki/Lexicon.h"

namespace corvane {

class EnglishG2P {
 public:
  /// A single token, or tokens written together without space.
  using Word = std::variant<MTokenRef, std::vector<MTokenRef>>;

  struct PreprocessFeature {
    using Value = std::variant<std::int64_t, double, std::string>;
    Value value;
    kestro::TextRange tokenRange;  // bytes of the preprocessed text
  };

  /// Builds the tagger (the English tagger when none is given), the lexicon and the fallback
  /// network; throws the network's BARTLoadError.
  EnglishG2P(bool british, std::string unk, std::filesystem::path directory,
             std::unique_ptr<PartOfSpeechTagger> tagger = nullptr);

  /// The phonemes of a text and the tokens they were built from. One conversion runs at a
  /// time per engine: callers on several threads wait for each other.
  std::pair<std::string, std::vector<MTokenRef>> phonemize(std::string_view text, bool preprocess = true);

  static MTokenRef mergeTokens(const std::vector<MTokenRef>& tokens, const std::optional<std::string>& unk);
  static TokenContext tokenContext(const TokenContext& context, const std::optional<std::string>& phonemes,
                                   const MToken& token);
  static int stressWeight(const std::optional<std::string>& phonemes);
  static void resolveTokens(std::vector<MTokenRef>& tokens);

  /// Takes Markdown links out of the text; their targets become features of the link text.
  static std::pair<std::string, std::vector<PreprocessFeature>> preprocess(std::string_view text);
  std::vector<MTokenRef> tokenize(std::string_view text, const std::vector<PreprocessFeature>& features);
  static std::vector<Word> retokenize(const std::vector<MTokenRef>& tokens);

  const bool british;
  const std::string unk;
  const std::filesystem::path directory;

 private:
  std::vector<MTokenRef> tokenizeLocked(std::string_view text, const std::vector<PreprocessFeature>& features);
  void resolveWord(std::vector<MTokenRef>& word, TokenContext& context);

  std::mutex mutex_;  // held for a whole conversion: the tagger and the network are not shared
  std::unique_ptr<PartOfSpeechTagger> tagger_;
  Lexicon lexicon_;
  EnglishFallbackNetwork fallback_;

 public:
  const Lexicon& lexicon() const { return lexicon_; }
};

}  // namespace corvane
