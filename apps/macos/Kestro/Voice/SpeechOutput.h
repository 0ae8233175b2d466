#pragma once

// Playback of a reading: buffers of 24 kHz mono audio back to back at the chosen speed, a count
// of what has been heard, and a wait for the end. Also the cloud voice, which speaks one chunk
// through "api/speech" and decodes the MP3 reply.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Audio/AudioFormat.h"

namespace kestro {

class AudioOutput;
class HttpClient;
class Scheduler;

// A failed cloud reading, as the student is told about it.
class SpeechError : public std::runtime_error {
 public:
  enum class Kind { signedOut, unreachable };
  explicit SpeechError(Kind kind);
  Kind kind;
  static std::string message(Kind kind);
};

// MP3 bytes to PCM at their own rate and channel count (32-bit float, non-interleaved). Throws
// for bytes that hold no MP3 audio, or more frames than a 32-bit count.
PcmBuffer decodeSpeech(std::string_view mp3);

// The audio of one chunk spoken by the cloud voice `voice`. Fails with SpeechError, HttpError or
// a decoding error; without a token nothing is sent.
struct CloudSpeechRequest {
  std::function<std::optional<std::string>()> sessionToken;
  std::string apiBase;
  HttpClient* http = nullptr;  // the shared client when null
};
Future<PcmBuffer> cloudSpeech(const CloudSpeechRequest& request, std::string text,
                              std::string voice);

class SpeechOutput {
 public:
  static constexpr double sampleRate = 24000;
  static constexpr std::size_t mp3Limit = 64u << 20;

  // The system's output when `output` is null; the main queue when `main` is null.
  explicit SpeechOutput(AudioOutput* output = nullptr, Scheduler* main = nullptr);
  ~SpeechOutput();

  // The format schedule() takes: 32-bit float, non-interleaved, 24 kHz mono.
  AudioFormat format() const;
  // Opens the output and plays; throws when it cannot start.
  void start();
  // Silences at once, forgets what was queued and releases a waiting drain().
  void stop();
  // The buffer in format(), itself when it already is; none when it cannot be converted.
  std::optional<PcmBuffer> convert(const PcmBuffer& buffer) const;
  // Queues a buffer (in format()) behind the earlier ones.
  void schedule(PcmBuffer buffer);
  // Completes once every scheduled buffer has been heard, or at stop().
  Future<void> drain();
  // The speed without a change of pitch, clamped to 0.5...2.
  void setRate(float rate);
  float rate() const;

  int scheduled() const { return scheduled_; }
  int played() const { return played_; }
  int generation() const { return generation_; }

 private:
  void bufferPlayed(int generation);

  std::unique_ptr<AudioOutput> owned_;
  AudioOutput* output_;
  Scheduler& main_;
  int scheduled_ = 0;
  int played_ = 0;
  int generation_ = 0;
  std::optional<Promise<void>> drained_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kestro
