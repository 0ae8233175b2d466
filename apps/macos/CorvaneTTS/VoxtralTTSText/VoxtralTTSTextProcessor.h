#pragma once

// The prompt side of the Voxtral voice: the speech metadata of "tekken.json" (control ids and
// each preset voice's placeholder count), the Tekken tokenizer, and the sanitiser that turns
// chat-style text into speakable English.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Tokenizers/TekkenTokenizer.h"

namespace corvane {

/// The HTML named character references, without the leading "&" (2,231 names, the 106 legacy
/// ones also without ";"), to their text.
const std::map<std::string, std::string>& htmlNamedCharacterReferences();

class VoxtralTTSTextProcessor {
 public:
  /// Reads "tekken.json" of the folder. Read, JSON and tokenizer errors pass through; missing
  /// control tokens or voice lengths fail with "Voxtral tekken.json is missing speech metadata".
  explicit VoxtralTTSTextProcessor(const std::filesystem::path& modelDirectory);

  /// <s> [BEGIN_AUDIO] [AUDIO]×n [NEXT_AUDIO_TEXT] text [REPEAT_AUDIO_TEXT] [BEGIN_AUDIO].
  std::vector<int> encode(const std::string& text, const std::string& voice, bool sanitize);

  static std::string sanitize(const std::string& text);
  static std::string decodeCharacterReferences(const std::string& text);
  static std::string spellNumbers(const std::string& text);
  static std::optional<std::string> currencyWords(const std::string& text, bool shortForm);
  static std::optional<std::string> numberWords(const std::string& text, bool withAnd);
  static std::string integerWords(std::uint64_t n, bool withAnd);
  static std::string wordsBelowThousand(int n, bool withAnd);
  static std::string asciiDigits(const std::string& text);

  std::map<std::string, std::int64_t> voiceLengths;
  std::map<std::string, std::int64_t> special;

 private:
  // The tokenizer fills caches while it encodes: one request at a time.
  std::mutex tokenizerLock_;
  std::optional<TekkenTokenizer> tokenizer_;
};

}  // namespace corvane
