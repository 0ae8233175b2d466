#pragma once

// Kokoro's text front end: English through the English processor, twelve languages through a
// pronunciation lexicon each, Japanese, Hindi and Mandarin through the byte-level neural model.
// Lexicons and the model are fetched from the Hub by prepareFor() and loaded on first use.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Kokoro/KokoroLexicon.h"
#include "CorvaneTTS/TextProcessing/TextProcessor.h"
#include "Platform/Foundation/Async.h"

namespace corvane {

class G2P;
class MisakiTextProcessor;

class LexiconError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedLanguage,
    lexiconNotFound,
    lexiconNotDownloaded,
    neuralModelNotDownloaded,
    invalidRepo
  };
  static LexiconError unsupportedLanguage(const std::string& code);
  static LexiconError lexiconNotFound(const std::string& file);
  static LexiconError lexiconNotDownloaded(const std::string& repository);
  static LexiconError neuralModelNotDownloaded(const std::string& repository);
  static LexiconError invalidRepo(const std::string& repository);

  Kind kind() const { return kind_; }
  /// The language code, file name or repository id the case carries.
  const std::string& payload() const { return payload_; }

 private:
  LexiconError(Kind kind, std::string payload, const std::string& description)
      : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

class KokoroMultilingualProcessor : public TextProcessor {
 public:
  /// Touches neither disk nor network.
  KokoroMultilingualProcessor(std::string lexiconRepo, std::string neuralG2PRepo, HubCache cache);
  ~KokoroMultilingualProcessor() override;

  /// Fetches what process() needs for a language: the English resources, the neural model
  /// folder or the language's lexicon (which it then parses). A code without an engine does
  /// nothing. Throws LexiconError::invalidRepo, file-system and Hub errors.
  virtual kestro::Async<void> prepareFor(std::string language);
  /// The phonemes of a text; an absent language is "en-us". Throws LexiconError, the English
  /// processor's errors, and reading or model-loading errors.
  std::string process(const std::string& text, const std::optional<std::string>& language) override;

  /// The language of a Kokoro voice from the first character of its name, compared as it is.
  static std::optional<std::string> languageForVoice(const std::string& voice);
  static const std::map<char, std::string>& voiceLanguageMap();
  /// Language code to the tag the neural model is prompted with.
  static const std::map<std::string, std::string>& neuralLanguageCodes();
  /// Language code to its lexicon file in the lexicon repository.
  static const std::map<std::string, std::string>& lexiconFiles();
  static bool isCharacterLevel(const std::string& code);

  /// <cache>/corvane/<repository with "/" as "_">.
  std::filesystem::path lexiconFolder() const;
  std::filesystem::path neuralModelFolder() const;

  /// The word map of a lexicon language, parsed once per code.
  std::shared_ptr<const KokoroLexicon> loadLexicon(const std::string& code);
  /// The neural model, loaded once.
  std::shared_ptr<const G2P> loadNeuralG2P();

  MisakiTextProcessor& englishProcessor() const { return *englishProcessor_; }
  std::optional<std::filesystem::path> lexiconDirectory() const;

  const HubCache cache;
  const std::string lexiconRepo;
  const std::string neuralG2PRepo;

 private:
  enum class Engine { english, neural, lexicon };
  static Engine engineFor(const std::string& lowerCode);
  std::string processWithNeuralG2P(const std::string& text, const std::string& code,
                                   const std::string& tag);

  std::shared_ptr<MisakiTextProcessor> englishProcessor_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const KokoroLexicon>> lexiconCache_;  // guarded by lock_
  std::optional<std::filesystem::path> lexiconDirectory_;                     // guarded by lock_
  std::shared_ptr<const G2P> neuralG2P_;                                      // guarded by lock_
};

}  // namespace corvane
