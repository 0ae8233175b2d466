#pragma once

// Text to speech on the device with the PocketTTS voice. The model files come from a local
// folder (KESTRO_VOICE_MODELS) or a mirror of the download server; the model is loaded once and
// kept. Every model operation runs on the model thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Audio/AudioFormat.h"

namespace kestro {

class HttpClient;

// A loaded voice as the narrator's on-device voice uses it.
class SpeechSynthesisModel {
 public:
  virtual ~SpeechSynthesisModel() = default;
  // Mono samples of `text` spoken by the named voice, with the model's default parameters.
  // Called on the model thread; the work it starts runs there too.
  virtual Future<std::vector<float>> generate(const std::string& text,
                                              const std::string& voice) = 0;
  virtual int sampleRate() const = 0;
};

class LocalVoice {
 public:
  // Called on the model thread.
  using Loader = std::function<Future<std::shared_ptr<SpeechSynthesisModel>>(
      const std::filesystem::path& folder)>;

  struct Options {
    Loader loader;                      // PocketTTS of the speech package when empty
    std::function<bool()> familyBuilt;  // whether this build can run PocketTTS, when set
    std::optional<std::string> source;  // as KESTRO_VOICE_MODELS; the environment's when unset
    std::optional<std::string> origin;  // the download server; the build's when unset
    std::filesystem::path folder;       // "Kestro/Voice" in Application Support when empty
    HttpClient* http = nullptr;         // the shared client when null
  };

  static constexpr std::string_view serverPath = "/mac/voice/sonark-40m-multilingual/";

  LocalVoice();
  explicit LocalVoice(Options options);

  // Makes the model ready (mirroring its files when needed); nothing when it is.
  Future<void> load();
  // The audio of one chunk. Fails before load(), on a voice the model lacks, on no samples, and
  // with CancellationError when the calling task was cancelled meanwhile.
  Future<PcmBuffer> speak(std::string text, std::string voice);

  // The configured folder, or the mirror's folder once it is in sync.
  Future<std::filesystem::path> modelDirectory() const;
  // A mono standard-format buffer holding exactly the samples; throws for none.
  static PcmBuffer makePCMBuffer(const std::vector<float>& samples, double sampleRate);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestro
