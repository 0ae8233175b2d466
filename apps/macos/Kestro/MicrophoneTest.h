#pragma once

// A short level test of one microphone for the settings: a meter with a fall-off and a 10 s
// limit. Main thread only; the input's buffers reach the meter through the main queue.

#include <memory>
#include <string>

#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro {

class MicrophoneTest final : public ObservableObject {
 public:
  enum class State { idle, listening, denied, failed };

  MicrophoneTest(CapturePermission& permission, AudioInput& input, Scheduler* main = nullptr);
  ~MicrophoneTest() override;

  Published<State> state{this, State::idle};
  Published<double> level{this, 0};

  // Stops a running test, then tests the device with this id (empty: the system default).
  void start(const std::string& deviceId);
  // Ends the test; the meter returns to 0 and a listening test to idle.
  void stop();

  // A buffer's loudness on its first channel: 0 at -50 dBFS and below, 1 at full scale.
  static double bufferLevel(const PcmBuffer& buffer);

 private:
  void begin(const std::string& deviceId);
  void meter(double value);

  CapturePermission& permission_;
  AudioInput& input_;
  Scheduler& main_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  WorkItemRef timeout_;
  std::uint64_t run_ = 0;  // buffers of an earlier test are dropped
};

}  // namespace kestro
