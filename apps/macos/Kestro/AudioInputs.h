#pragma once

// The input devices for the microphone settings: the list and the system default, kept current
// while the object exists. Main thread only.

#include <memory>
#include <optional>
#include <vector>

#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Publisher.h"

namespace kestro {

class Scheduler;

class AudioInputs final : public ObservableObject {
 public:
  // Fills both lists at once and refreshes them on `main` (the main queue when null) after every
  // change the device list reports.
  explicit AudioInputs(AudioDeviceList& devices, Scheduler* main = nullptr);
  ~AudioInputs() override;

  Published<std::vector<AudioInputDevice>> all{this, {}};
  // The entry of `all` that is the system default; none without a default or when it is not
  // listed.
  Published<std::optional<AudioInputDevice>> systemDefault{this, std::nullopt};

  void refresh();

 private:
  AudioDeviceList& devices_;
  Scheduler& main_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  AnyCancellable watch_;
};

}  // namespace kestro
