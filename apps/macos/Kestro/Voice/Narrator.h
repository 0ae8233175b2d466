#pragma once

// Reads the tutor's newest answer aloud when read-aloud is on. All state lives on the main queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kestro/Voice/SpeechScript.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Cancellable.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Result.h"

namespace kestro {

class AppSettings;
class AudioOutput;
class HttpClient;
class LocalModelLoader;
class LocalVoice;
class Scheduler;
class SpeechOutput;
struct ChatMessage;
struct SpeechVoice;

class Narrator final : public ObservableObject {
 public:
  enum class LocalVoiceState { notDownloaded, downloading, ready };

  struct Services {
    Scheduler* main = nullptr;            // the main queue when null
    AudioOutput* output = nullptr;        // the system's 24 kHz output when null
    std::shared_ptr<LocalVoice> local;    // a new on-device voice when null
    HttpClient* http = nullptr;           // the shared client when null
    std::function<std::string()> apiBase = {};  // the API base URL when empty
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
  // Starts getting the on-device voice ready, when it is not and no load runs.
  void loadLocal();
  // Ends all work for good at quit: the reading, the load and its retry, so nothing resumes on
  // the main queue once it is gone.
  void shutdown();
  // Speaks the greeting of `voice` and makes it the chosen voice of its language.
  void preview(const SpeechVoice& voice);

  SpeechOutput& output() { return *output_; }
  // The wait before the next load after a failed one.
  Duration retryDelay = seconds(30);

 private:
  void enabledChanged(bool old);
  void begin(const std::string& id, std::optional<SpeechScript::Language> language);
  Async<void> read(AsyncStream<std::string> chunks);

  AppSettings& settings_;
  Scheduler& main_;
  std::shared_ptr<LocalVoice> local_;
  std::unique_ptr<SpeechOutput> output_;
  HttpClient* http_;
  std::function<std::string()> apiBase_;
  CancellableSet cancellables_;
  TaskHandle<void> job_;
  std::optional<AsyncStream<std::string>::Continuation> chunks_;
  std::size_t queuedCount_ = 0;
  std::optional<SpeechScript::Language> language_;
  std::set<std::string> knownIDs_;
  std::set<std::string> skipped_;
  std::shared_ptr<bool> alive_;
  std::unique_ptr<LocalModelLoader> loader_;
};

}  // namespace kestro
