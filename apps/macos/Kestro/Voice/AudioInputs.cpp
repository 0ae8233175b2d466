#include "Kestro/Voice/AudioInputs.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Media/QtAudio.h"

namespace kestro {

namespace {

bool isHidden(const std::string& id) {
  constexpr std::string_view monitor = ".monitor";
  return id.size() >= monitor.size() && id.compare(id.size() - monitor.size(), monitor.size(), monitor) == 0;
}

std::uint32_t numberOf(const std::string& id) {
  static std::mutex mutex;
  static std::map<std::string, std::uint32_t> numbers;
  std::lock_guard lock(mutex);
  auto [it, added] = numbers.try_emplace(id, static_cast<std::uint32_t>(numbers.size() + 1));
  return it->second;
}

}  // namespace

std::vector<AudioInputRecord> listInputDevices(AudioDeviceList& devices) {
  std::vector<AudioInputRecord> out;
  for (const auto& d : devices.inputDevices()) {
    if (d.id.empty() || isHidden(d.id)) continue;
    out.push_back({d.id, d.name, numberOf(d.id)});
  }
  return out;
}

std::string useInputDevice(AudioDeviceList& devices, const std::string& id) {
  if (!id.empty())
    for (const auto& d : listInputDevices(devices))
      if (d.id == id) return d.id;
  return devices.defaultInputId();
}

AudioInputs::AudioInputs(AudioDeviceList* devices, Scheduler* main)
    : all(this, {}),
      systemDefault(this, std::nullopt),
      owned_(devices ? nullptr : makeQtAudioDeviceList()),
      devices_(devices ? devices : owned_.get()),
      main_(main ? *main : mainQueue()),
      alive_(std::make_shared<bool>(true)) {
  refresh();
  // The list calls back on any thread; the refresh runs on the main queue while this exists.
  std::weak_ptr<bool> weak = alive_;
  listener_ = devices_->onInputDevicesChanged([this, weak, main = &main_] {
    main->async([this, weak] {
      if (auto alive = weak.lock(); alive && *alive) refresh();
    });
  });
}

AudioInputs::~AudioInputs() {
  *alive_ = false;
  listener_.cancel();
}

void AudioInputs::refresh() {
  all = listInputDevices(*devices_);
  std::string id = devices_->defaultInputId();
  std::optional<AudioInputRecord> found;
  if (!id.empty()) {
    auto it = std::find_if(all->begin(), all->end(), [&](const auto& d) { return d.id == id; });
    if (it != all->end()) found = *it;
  }
  systemDefault = found;
}

MicrophoneTest::MicrophoneTest() : MicrophoneTest(Services{}) {}

MicrophoneTest::MicrophoneTest(Services s)
    : state(this, State::idle),
      level(this, 0.0),
      ownedInput_(s.input ? nullptr : makeQtAudioInput()),
      ownedPermission_(s.permission ? nullptr : makeSystemCapturePermission()),
      input_(s.input ? s.input : ownedInput_.get()),
      permission_(s.permission ? s.permission : ownedPermission_.get()),
      main_(s.main ? *s.main : mainQueue()),
      alive_(std::make_shared<bool>(true)) {}

MicrophoneTest::~MicrophoneTest() {
  *alive_ = false;
  if (timeout_) timeout_->cancel();
  if (running_) input_->stop();
}

void MicrophoneTest::start(const std::string& id) {
  stop();
  switch (permission_->status()) {
    case CaptureAuthorization::undetermined:
      permission_->request([this, weak = std::weak_ptr<bool>(alive_), main = &main_,
                            id](bool granted) {
        main->async([this, weak, id, granted] {
          auto alive = weak.lock();
          if (!alive || !*alive) return;
          if (granted)
            begin(id);
          else
            state = State::denied;
        });
      });
      break;
    case CaptureAuthorization::granted:
      begin(id);
      break;
    case CaptureAuthorization::denied:
      state = State::denied;
      break;
  }
}

void MicrophoneTest::begin(const std::string& requested) {
  // A device that is not there any more tests the default input.
  std::string id = requested;
  auto format = input_->inputFormat(id);
  if (!format && !id.empty()) {
    id.clear();
    format = input_->inputFormat(id);
  }
  if (!format || !(format->sampleRate > 0)) {
    state = State::failed;
    return;
  }
  std::weak_ptr<bool> weak = alive_;
  auto started = input_->start(id, 1024, [this, weak, main = &main_](const PcmBuffer& buffer) {
    double value = kestro::level(buffer);
    main->async([this, weak, value] {
      if (auto alive = weak.lock(); alive && *alive) meter(value);
    });
  });
  if (!started) {
    state = State::failed;
    return;
  }
  running_ = true;
  state = State::listening;
  timeout_ = WorkItem::make([this, weak] {
    if (auto alive = weak.lock(); alive && *alive) stop();
  });
  main_.asyncAfter(length, timeout_);
}

void MicrophoneTest::meter(double value) {
  if (state.get() != State::listening) return;
  level = std::max(value, level.get() - fallPerBuffer);
}

void MicrophoneTest::stop() {
  if (timeout_) timeout_->cancel();
  timeout_ = nullptr;
  if (running_) input_->stop();
  running_ = false;
  level = 0.0;
  if (state.get() == State::listening) state = State::idle;
}

}  // namespace kestro
