#include "Kestro/AudioInputs.h"

#include "Platform/Foundation/Dispatch.h"

namespace kestro {

AudioInputs::AudioInputs(AudioDeviceList& devices, Scheduler* main)
    : devices_(devices), main_(main ? *main : mainQueue()) {
  refresh();
  std::weak_ptr<bool> alive = alive_;
  watch_ = devices_.onInputDevicesChanged([this, alive, main = &main_] {
    main->async([this, alive] {
      if (alive.lock()) refresh();
    });
  });
}

AudioInputs::~AudioInputs() {
  watch_.cancel();
  *alive_ = false;
}

void AudioInputs::refresh() {
  std::vector<AudioInputDevice> list = devices_.inputDevices();
  std::string id = devices_.defaultInputId();
  std::optional<AudioInputDevice> chosen;
  for (const auto& d : list)
    if (!id.empty() && d.id == id) chosen = d;
  all = std::move(list);
  systemDefault = chosen;
}

}  // namespace kestro
