#pragma once

// The microphone pane's two objects: the live list of input devices with the system default,
// and a short level test of one device. Both live on the main queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Cancellable.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro {

class AudioDeviceList;
class AudioInput;
class CapturePermission;

// One input device: its id (what the settings store), its name, and a number the process gives
// each id once.
struct AudioInputRecord {
  std::string id;
  std::string name;
  std::uint32_t deviceID = 0;
  bool operator==(const AudioInputRecord&) const = default;
};

// Every input device that is not hidden (monitors of the outputs are), in the system's order.
std::vector<AudioInputRecord> listInputDevices(AudioDeviceList& devices);
// The device to record from for a chosen id: that device when it is listed, else the system
// default input (empty when there is none).
std::string useInputDevice(AudioDeviceList& devices, const std::string& id);

class AudioInputs final : public ObservableObject {
 public:
  // The system's device list when `devices` is null; the main queue when `main` is null.
  explicit AudioInputs(AudioDeviceList* devices = nullptr, Scheduler* main = nullptr);
  ~AudioInputs() override;

  Published<std::vector<AudioInputRecord>> all;
  Published<std::optional<AudioInputRecord>> systemDefault;

  // Re-reads both values; `all` is published first.
  void refresh();

 private:
  std::unique_ptr<AudioDeviceList> owned_;
  AudioDeviceList* devices_;
  Scheduler& main_;
  std::shared_ptr<bool> alive_;
  AnyCancellable listener_;
};

class MicrophoneTest final : public ObservableObject {
 public:
  enum class State { idle, listening, denied, failed };
  static constexpr double fallPerBuffer = 0.06;
  static constexpr Duration length = seconds(10);

  struct Services {
    AudioInput* input = nullptr;              // the system's microphones when null
    CapturePermission* permission = nullptr;  // the system's capture permission when null
    Scheduler* main = nullptr;                // the main queue when null
  };
  MicrophoneTest();
  explicit MicrophoneTest(Services services);
  ~MicrophoneTest() override;

  Published<State> state;
  Published<double> level;  // 0...1

  // Stops any running test and starts one on `id` (empty: the system default input), asking for
  // microphone access first when the student has not decided yet.
  void start(const std::string& id);
  // Ends the test; the meter returns to 0.
  void stop();

 private:
  void begin(const std::string& id);
  void meter(double value);

  std::unique_ptr<AudioInput> ownedInput_;
  std::unique_ptr<CapturePermission> ownedPermission_;
  AudioInput* input_;
  CapturePermission* permission_;
  Scheduler& main_;
  bool running_ = false;
  WorkItemRef timeout_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kestro
