#pragma once

// Reads the tutor's newest answer aloud when read-aloud is on. All state lives on the main queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Result.h"

namespace kestro {

class AppSettings;
class Scheduler;
struct ChatMessage;
struct SpeechVoice;

class Narrator final : public ObservableObject {
 public:
  enum class LocalVoiceState { notDownloaded, downloading, ready };

  // Speaks `text` with `voice` and calls `done` once, on any thread, after the audio has played.
  // An error's message is the sentence shown to the student.
  using Speaker = std::function<void(std::string text, const SpeechVoice& voice,
                                     std::function<void(Result<void>)> done)>;
  // Gets the on-device voice ready and calls `done` once, on any thread.
  using VoiceLoader = std::function<void(std::function<void(Result<void>)> done)>;

  struct Services {
    Scheduler* main = nullptr;  // the main queue when null
    Speaker speaker;            // a stand-in that reports reading aloud as unavailable
    VoiceLoader voiceLoader;    // none: there is no on-device voice to load
  };

  // A published Bool whose change handler runs after the subscribers, with the old value.
  class Switch {
   public:
    Switch(ObservableObject* owner, bool initial, std::function<void(bool old)> didChange)
        : published_(owner, initial), didChange_(std::move(didChange)) {}
    bool get() const { return published_.get(); }
    operator bool() const { return published_.get(); }
    void set(bool value) {
      bool old = published_.get();
      published_.set(value);
      if (old != value) didChange_(old);
    }
    Switch& operator=(bool value) {
      set(value);
      return *this;
    }
    Publisher<bool> publisher() const { return published_.publisher(); }

   private:
    Published<bool> published_;
    std::function<void(bool)> didChange_;
  };

  // Must run on the main queue. Read-aloud starts from the default "readAloudEnabled" (off
  // when absent).
  explicit Narrator(AppSettings& settings);
  Narrator(AppSettings& settings, Services services);
  ~Narrator() override;

  // Read-aloud on; each change is saved under "readAloudEnabled".
  Switch isEnabled;
  // The message being read; none when idle.
  Published<std::optional<std::string>> speakingID;
  // From the start of a reading until its audio is ready.
  Published<bool> isPreparing;
  Published<LocalVoiceState> localVoice;
  // The last read-aloud failure, one sentence for the student.
  Published<std::optional<std::string>> problem;

  std::function<std::optional<std::string>()> sessionToken = [] {
    return std::optional<std::string>();
  };

  // Takes every new message list of the chat store, oldest first.
  void feed(const std::vector<ChatMessage>& messages);
  // Stops reading at once.
  void stop();
  // Makes `voice` the chosen one of its list and speaks its greeting in the effective reply
  // language, as a reading of its own that the next reading or preview stops.
  void preview(const SpeechVoice& voice);
  // Starts getting the on-device voice ready, when it is not and no load runs.
  void loadLocal();

 private:
  void enabledChanged(bool old);
  void begin(const ChatMessage& message);

  AppSettings& settings_;
  Scheduler& main_;
  Speaker speaker_;
  VoiceLoader voiceLoader_;
  bool loading_ = false;
  std::set<std::string> knownIDs_;
  std::set<std::string> skipped_;
  std::uint64_t reading_ = 0;  // identifies the current reading; late completions of older ones
                               // are dropped
  std::shared_ptr<bool> alive_;
};

}  // namespace kestro
