#pragma once

// Push-to-talk capture: records the chosen microphone at 16 kHz mono, drives the level meter
// and turns each take into text. All published state changes on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Result.h"

namespace kestro {

class AudioInput;
class CapturePermission;
class Executor;
class HttpClient;
class LocalModelLoader;
class LocalTranscriber;
class PcmBuffer;
class Scheduler;

// A failed cloud recognition, as the student is told about it.
class TranscriptionError : public std::runtime_error {
 public:
  enum class Kind { signedOut, tooLong, unreachable };
  explicit TranscriptionError(Kind kind);
  Kind kind;
  // The localized sentence of a case.
  static std::string message(Kind kind);
};

// A 16-bit PCM WAV image of 16 kHz mono samples; none when the sizes would not fit the file's
// 32-bit fields.
std::optional<std::string> wavData(std::span<const float> samples);
// The meter value of a buffer's first channel: -50 dBFS and below give 0, 0 dBFS gives 1.
double level(const PcmBuffer& buffer);

class VoiceCapture final : public ObservableObject {
 public:
  struct State {
    enum class Kind { idle, listening, transcribing, captured, failed, denied };
    Kind kind = Kind::idle;
    std::string text;  // the recognised text (captured) or the sentence for the student (failed)

    static State idle() { return {Kind::idle, {}}; }
    static State listening() { return {Kind::listening, {}}; }
    static State transcribing() { return {Kind::transcribing, {}}; }
    static State captured(std::string t) { return {Kind::captured, std::move(t)}; }
    static State failed(std::string sentence) { return {Kind::failed, std::move(sentence)}; }
    static State denied() { return {Kind::denied, {}}; }
    bool is(Kind k) const { return kind == k; }
    bool operator==(const State&) const = default;
  };

  enum class LocalModelState { notDownloaded, downloading, ready };

  struct Services {
    AudioInput* input = nullptr;              // the system's default microphone service when null
    CapturePermission* permission = nullptr;  // the system's capture permission when null
    Executor* audioQueue = nullptr;           // a serial queue of our own when null
    Scheduler* main = nullptr;                // the main queue when null
    std::shared_ptr<LocalTranscriber> local;  // a new on-device recogniser when null
    HttpClient* http = nullptr;               // the shared client when null
    std::function<std::string()> apiBase;     // the API base URL when empty
    bool playsSound = true;                   // the listening pop at the start of a take
  };

  static constexpr int levelCount = 28;
  static constexpr std::size_t shortestTake = 4800;   // 0.3 s; shorter takes are not recognised
  static constexpr std::size_t longestLive = 960000;  // 60 s; longer takes get no partials
  static constexpr double sampleRate = 16000;
  static constexpr Duration livePeriod = milliseconds(700);
  static constexpr Duration firstRetry = seconds(30);
  static constexpr Duration longestRetry = seconds(1800);

  VoiceCapture();
  explicit VoiceCapture(Services services);
  ~VoiceCapture() override;

  Published<State> state;
  // Text of the current take: empty at its start, the recognised text on success.
  Published<std::string> transcript;
  // Input levels 0...1, oldest first, always `levelCount` long.
  Published<std::vector<double>> levels;
  Published<LocalModelState> localModel;
  // A result is applied only while this still has the value of the take it belongs to; the
  // composer increases it after taking a captured text so a late result is dropped.
  int take = 0;

  // Installed by the application delegate; called each time a value is needed.
  std::function<std::string()> inputDevice = [] { return std::string(); };
  std::function<std::optional<std::string>()> sessionToken = [] {
    return std::optional<std::string>();
  };
  std::function<std::string()> language = [] { return std::string(); };

  // Begins a take (does nothing while already listening).
  void start();
  // Ends a take: recognises it and publishes captured / idle / failed, then calls `completion`.
  // When not listening, calls `completion` at once.
  void stop(bool keepEmpty, std::function<void()> completion = {});
  // Abandons any take and returns to idle.
  void reset();
  // Stops the microphone; leaves `state` to the caller.
  void stopRecording();
  // Starts getting the on-device recogniser ready, when it is not and no load runs.
  void loadLocal();
  // Ends all work for good at quit: the microphone, the load and its retry, partials and
  // transcriptions, so nothing resumes on the main queue once it is gone. The destructor does it.
  void shutdown();

  // The text of a take from the cloud recogniser; fails with TranscriptionError, HttpError or
  // a decoding error. Runs off the main queue.
  Future<std::string> transcribeInCloud(std::vector<float> samples);

  // The meter value of a buffer's RMS: -50 dBFS and below give 0, 0 dBFS gives 1.
  static double level(double rms);

  // The wait before the next reload after a failed one.
  Duration retryDelay = firstRetry;

 private:
  struct Recording;
  void accessAnswered(bool granted, int forTake);
  void startRecording();
  void startLive();
  void microphoneDidFail(int forTake);
  void pushLevel(double value);
  bool canTranscribeLocally() const;
  void finish(const std::optional<std::string>& text, const std::string& failure, int forTake,
              bool keepEmpty, const std::function<void()>& completion);

  std::unique_ptr<CapturePermission> ownedPermission_;
  std::unique_ptr<Executor> ownedQueue_;
  std::shared_ptr<AudioInput> input_;
  CapturePermission* permission_;
  Executor* audioQueue_;
  Scheduler& main_;
  std::shared_ptr<LocalTranscriber> local_;
  HttpClient* http_;
  std::function<std::string()> apiBase_;
  bool playsSound_;
  TaskHandle<void> live_;
  std::vector<TaskHandle<void>> transcriptions_;
  std::shared_ptr<Recording> recording_;
  std::optional<int> microphoneFailedTake_;  // the take whose microphone failed after its release
  std::shared_ptr<bool> alive_;
  std::unique_ptr<LocalModelLoader> loader_;
};

}  // namespace kestro
