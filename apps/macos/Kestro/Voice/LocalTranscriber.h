#pragma once

// Speech to text on the device with the Sonark-2 recogniser. The model files come from a local
// folder (KESTRO_SPEECH_MODELS) or a mirror of the download server; the model is loaded once,
// warmed up and kept. Every model operation runs on the model thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.h"

namespace kestro {

class HttpClient;

// A loaded recogniser as the transcriber uses it.
class SpeechRecognitionModel {
 public:
  virtual ~SpeechRecognitionModel() = default;
  // The transcript of 16 kHz mono samples with the model's default parameters.
  virtual std::string generate(const std::vector<float>& samples) = 0;
};

class LocalTranscriber {
 public:
  using Loader = std::function<std::shared_ptr<SpeechRecognitionModel>(
      const std::filesystem::path& folder, const std::filesystem::path& speechFolder)>;

  struct Options {
    Loader loader;                       // Sonark-2 of the speech package when empty
    std::function<bool()> familyBuilt;   // whether this build can run Sonark-2, when set
    std::optional<std::string> source;   // as KESTRO_SPEECH_MODELS; the environment's when unset
    std::optional<std::string> origin;   // the download server; the build's when unset
    std::filesystem::path speechFolder;  // "Kestro/Speech" in Application Support when empty
    HttpClient* http = nullptr;          // the shared client when null
  };

  static constexpr std::string_view serverPath = "/mac/speech/sonark-2.5/";
  static constexpr std::string_view archiveSuffix = ".bps.tar.zst";

  LocalTranscriber();
  explicit LocalTranscriber(Options options);

  // Makes the model ready (finding, mirroring and loading its files); nothing when it is.
  Future<void> load();
  // The transcript, trimmed; empty samples give empty text. Fails before load() has finished.
  Future<std::string> transcribe(std::vector<float> samples);

  // The 25 language codes the on-device model serves.
  static const std::vector<std::string>& servedLanguages();
  static bool serves(std::string_view code);

  // The folder to load: the configured folder, a complete converted checkpoint, or the mirror.
  Future<std::filesystem::path> modelDirectory() const;
  // After a load from `loadedFrom`: drops downloaded archives and checkpoints not in use.
  void removeStaleFiles(const std::filesystem::path& loadedFrom) const;
  // Complete converted checkpoints, sorted by name.
  std::vector<std::filesystem::path> completeCheckpoints() const;
  static bool isCompleteCheckpoint(const std::filesystem::path& folder);

  const std::filesystem::path& modelFolder() const;
  const std::filesystem::path& checkpointCache() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestro
