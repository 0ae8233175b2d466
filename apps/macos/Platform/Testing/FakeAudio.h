#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Foundation/Audio/AudioDevices.h"

namespace kestro::testing {

// An input device list the test edits; every edit notifies the subscribers at once.
class FakeAudioDeviceList final : public AudioDeviceList {
 public:
  std::vector<AudioInputDevice> inputDevices() override;
  std::string defaultInputId() override;
  AnyCancellable onInputDevicesChanged(std::function<void()> changed) override;

  void setDevices(std::vector<AudioInputDevice> devices, std::string defaultId);

 private:
  std::mutex mutex_;
  std::vector<AudioInputDevice> devices_;
  std::string defaultId_;
  std::map<int, std::function<void()>> subscribers_;
  int nextId_ = 0;
};

// Capture permission with a scripted answer. With deferred answers, request() waits until the
// test calls answerPending(), like a user looking at the prompt.
class FakeCapturePermission final : public CapturePermission {
 public:
  explicit FakeCapturePermission(CaptureAuthorization status = CaptureAuthorization::undetermined,
                                 bool grantsWhenAsked = true)
      : status_(status), grants_(grantsWhenAsked) {}

  CaptureAuthorization status() override;
  void request(std::function<void(bool)> answer) override;

  void setDeferredAnswers(bool deferred) { deferred_ = deferred; }
  // Answers every waiting request; returns how many there were.
  int answerPending();
  int requestCount() const { return requests_; }

 private:
  void decide();
  CaptureAuthorization status_;
  bool grants_;
  bool deferred_ = false;
  int requests_ = 0;
  std::vector<std::function<void(bool)>> pending_;
};

// A microphone that records what the test feeds it. Buffers reach the tap on the caller's
// thread, in the input's format.
class FakeAudioInput final : public AudioInput {
 public:
  // 1024-frame buffers at 48 kHz mono by default; 44.1 kHz stereo is another common device.
  explicit FakeAudioInput(AudioFormat format = AudioFormat::standard(48000, 1)) : format_(format) {}

  Result<AudioFormat> inputFormat(const std::string& deviceId) override;
  Result<void> start(const std::string& deviceId, std::uint32_t bufferFrames,
                     std::function<void(const PcmBuffer&)> tap) override;
  void stop() override;
  bool isRunning() const override;

  // The next start() fails with this error (until cleared with nullopt).
  void setStartFailure(std::optional<Error> error) { failure_ = std::move(error); }
  // Device ids that exist; empty means any id is accepted.
  void setKnownDevices(std::vector<std::string> ids) { known_ = std::move(ids); }

  // Feeds `count` buffers of a sine (continuous across calls) to the tap; returns how many
  // were delivered (0 when stopped).
  int deliverSine(int count, double frequency = 440, float amplitude = 0.5f);
  // Feeds one buffer as is.
  bool deliver(const PcmBuffer& buffer);

  const std::string& lastDevice() const { return device_; }
  std::uint32_t lastBufferFrames() const { return frames_; }
  int startCount() const { return starts_; }

 private:
  AudioFormat format_;
  std::optional<Error> failure_;
  std::vector<std::string> known_;
  mutable std::mutex mutex_;
  std::function<void(const PcmBuffer&)> tap_;
  bool running_ = false;
  std::string device_;
  std::uint32_t frames_ = 0;
  int starts_ = 0;
  std::uint64_t phaseFrames_ = 0;
};

// An output that records what was scheduled. Buffers are "played" when the test says so
// (completeNext/completeAll), or at once in auto-complete mode.
class FakeAudioOutput final : public AudioOutput {
 public:
  explicit FakeAudioOutput(AudioFormat format = AudioFormat::standard(24000, 1))
      : format_(format) {}

  AudioFormat format() const override { return format_; }
  Result<void> start() override;
  Result<void> schedule(PcmBuffer buffer, std::function<void()> played) override;
  void stop() override;
  bool isPlaying() const override;
  void setVolume(float volume) override;
  float volume() const override;
  void setRate(float rate) override;
  float rate() const override;
  void pause() override;
  void resume() override;
  bool isRunning() const override;
  std::optional<std::int64_t> playedFrames() const override;
  AnyCancellable onConfigurationChange(std::function<void()> changed) override;

  // The system switches the device; with `stopsOutput` the output stops running, as a real
  // engine does when its device goes away.
  void changeConfiguration(bool stopsOutput);
  bool isPaused() const;
  int startCount() const { return starts_; }

  void setStartFailure(std::optional<Error> error) { failure_ = std::move(error); }
  void setAutoComplete(bool on) { autoComplete_ = on; }
  // Plays the oldest queued buffer to its end; false when none is queued or while paused.
  bool completeNext();
  int completeAll();

  // Everything that was played to its end, first channel, in order.
  std::vector<float> playedSamples() const;
  std::size_t queuedCount() const;
  int scheduledCount() const { return scheduled_; }
  int stopCount() const { return stops_; }

 private:
  struct Item {
    PcmBuffer buffer;
    std::function<void()> played;
  };
  AudioFormat format_;
  std::optional<Error> failure_;
  bool autoComplete_ = false;
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
  std::vector<float> played_;
  bool started_ = false;
  bool paused_ = false;
  std::int64_t playedFrames_ = 0;  // since the last start()
  int starts_ = 0;
  std::map<int, std::function<void()>> configurationSubscribers_;
  int nextSubscriber_ = 0;
  float volume_ = 1;
  float rate_ = 1;
  int scheduled_ = 0;
  int stops_ = 0;
};

}  // namespace kestro::testing
