#pragma once

// The English text processor of the phoneme-driven voices: fetches the pronunciation
// dictionaries and the fallback network once, then phonemizes with an American or a British
// engine built on first use.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/EnglishG2P/EnglishG2P.h"
#include "CorvaneTTS/TextProcessing/TextProcessor.h"

namespace corvane {

class MisakiTextProcessor : public TextProcessor {
 public:
  class MisakiError : public std::runtime_error {
   public:
    enum class Kind { resourcesNotDownloaded };
    explicit MisakiError(Kind kind)
        : std::runtime_error("G2P resources not downloaded. Call prepare() first."), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool operator==(const MisakiError& other) const { return kind_ == other.kind_; }

   private:
    Kind kind_;
  };

  /// The Hub repository of the English resources ("kitten-tts-g2p" under the build's owner).
  static RepoID defaultRepository();

  explicit MisakiTextProcessor(HubCache cache, RepoID repository = defaultRepository());

  /// Downloads the resources when the cache lacks them and records their folder. The download
  /// runs on the shared concurrent queue; its errors propagate and leave the processor as it was.
  kestro::Async<void> prepare() override;
  /// The phonemes of the text; British when the language contains "gb" in any case. Throws
  /// MisakiError before a successful prepare(), or the engine's load error.
  std::string process(const std::string& text, const std::optional<std::string>& language) override;
  /// The engine of a variant, built once.
  std::shared_ptr<EnglishG2P> g2p(bool british);

  bool hasEngine(bool british) const;
  std::optional<std::filesystem::path> resourceDirectory() const;

  const HubCache cache;
  const RepoID repository;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<EnglishG2P> usG2P_;  // guarded by lock_
  std::shared_ptr<EnglishG2P> gbG2P_;  // guarded by lock_
  std::optional<std::filesystem::path> resourceDirectory_;  // guarded by lock_
};

}  // namespace corvane
