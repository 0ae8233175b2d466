#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/Cancellable.h"
#include "Platform/Foundation/Result.h"

// Audio devices as the voice capture, the microphone test and the players use them. The
// implementations live in PlatformMedia (Qt Multimedia) and PlatformTesting (fakes).
namespace kestro {

struct AudioInputDevice {
  std::string id;    // stable identifier; what the settings store
  std::string name;  // for people
  bool operator==(const AudioInputDevice&) const = default;
};

// The input devices, in the system's order, and notice when the list changes.
class AudioDeviceList {
 public:
  virtual ~AudioDeviceList() = default;
  virtual std::vector<AudioInputDevice> inputDevices() = 0;
  // The system default input's id; empty when there is none.
  virtual std::string defaultInputId() = 0;
  // Calls `changed` (on an unspecified thread) after each change of the list or the default.
  virtual AnyCancellable onInputDevicesChanged(std::function<void()> changed) = 0;
};

enum class CaptureAuthorization { undetermined, denied, granted };

// Whether the application may record from microphones.
class CapturePermission {
 public:
  virtual ~CapturePermission() = default;
  virtual CaptureAuthorization status() = 0;
  // Asks (once, if undetermined) and answers on an unspecified thread; at once when decided.
  virtual void request(std::function<void(bool granted)> answer) = 0;
};

// A microphone with a tap: buffers in the device's format as they are recorded.
class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // The format buffers will have when recording from `deviceId` (empty: the default input).
  virtual Result<AudioFormat> inputFormat(const std::string& deviceId) = 0;
  // Starts recording; `tap` gets buffers of about `bufferFrames` frames on the input's own
  // thread, in order. An error when the device is missing or cannot start; a running input is
  // stopped first.
  virtual Result<void> start(const std::string& deviceId, std::uint32_t bufferFrames,
                             std::function<void(const PcmBuffer&)> tap) = 0;
  // Stops recording; no tap call starts after it returns.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};

// An output engine with one player: float buffers play back to back in the order scheduled.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // The format schedule() takes: 32-bit float, non-interleaved.
  virtual AudioFormat format() const = 0;
  // Opens the output device. An error when there is none or it cannot start.
  virtual Result<void> start() = 0;
  // Queues a buffer in format(); `played` runs on the output's own thread once it has been
  // played or dropped by stop(). An error for a buffer in another format.
  virtual Result<void> schedule(PcmBuffer buffer, std::function<void()> played) = 0;
  // Stops playing and drops what is queued (their `played` callbacks still run).
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
  // Holds playback where it is, keeping what is queued; resume() goes on from there.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Started and not stopped since, neither by stop() nor by the system (a device that went away).
  virtual bool isRunning() const = 0;
  // The playback clock: frames of format() played since start(); none before the first frame.
  virtual std::optional<std::int64_t> playedFrames() const = 0;
  // Calls `changed` (on an unspecified thread) after the system changed the output
  // configuration: the device was switched or removed, which may have stopped the output.
  virtual AnyCancellable onConfigurationChange(std::function<void()> changed) = 0;
  // 0...1.
  virtual void setVolume(float volume) = 0;
  virtual float volume() const = 0;
  // Playback speed without a change of pitch, 0.5...2 (clamped); applies at once, also to what
  // is already queued.
  virtual void setRate(float rate) = 0;
  virtual float rate() const = 0;
};

// RMS level of a buffer's first channel on a meter scale: -50 dBFS and below is 0, 0 dBFS is 1.
float meterLevel(const PcmBuffer& buffer);

}  // namespace kestro
