#include "Platform/Testing/FakeAudio.h"

#include <algorithm>
#include <cmath>

namespace kestro::testing {

// MARK: Device list

std::vector<AudioInputDevice> FakeAudioDeviceList::inputDevices() {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::string FakeAudioDeviceList::defaultInputId() {
  std::lock_guard lock(mutex_);
  return defaultId_;
}

AnyCancellable FakeAudioDeviceList::onInputDevicesChanged(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  const int id = nextId_++;
  subscribers_[id] = std::move(changed);
  return AnyCancellable([this, id] {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
  });
}

void FakeAudioDeviceList::setDevices(std::vector<AudioInputDevice> devices, std::string defaultId) {
  std::vector<std::function<void()>> notify;
  {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
    defaultId_ = std::move(defaultId);
    for (auto& [id, f] : subscribers_) notify.push_back(f);
  }
  for (auto& f : notify) f();
}

// MARK: Permission

CaptureAuthorization FakeCapturePermission::status() {
  return status_;
}

void FakeCapturePermission::decide() {
  if (status_ == CaptureAuthorization::undetermined) {
    status_ = grants_ ? CaptureAuthorization::granted : CaptureAuthorization::denied;
  }
}

void FakeCapturePermission::request(std::function<void(bool)> answer) {
  ++requests_;
  if (deferred_ && status_ == CaptureAuthorization::undetermined) {
    pending_.push_back(std::move(answer));
    return;
  }
  decide();
  answer(status_ == CaptureAuthorization::granted);
}

int FakeCapturePermission::answerPending() {
  decide();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& a : pending) a(status_ == CaptureAuthorization::granted);
  return static_cast<int>(pending.size());
}

// MARK: Input

Result<AudioFormat> FakeAudioInput::inputFormat(const std::string& deviceId) {
  if (!deviceId.empty() && !known_.empty() &&
      std::find(known_.begin(), known_.end(), deviceId) == known_.end()) {
    return Error("no input device \"" + deviceId + "\"");
  }
  return format_;
}

Result<void> FakeAudioInput::start(const std::string& deviceId, std::uint32_t bufferFrames,
                                   std::function<void(const PcmBuffer&)> tap) {
  auto format = inputFormat(deviceId);
  if (!format) return format.error();
  if (failure_) return *failure_;
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
  running_ = true;
  device_ = deviceId;
  frames_ = bufferFrames;
  ++starts_;
  return {};
}

void FakeAudioInput::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  tap_ = nullptr;
}

bool FakeAudioInput::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeAudioInput::deliver(const PcmBuffer& buffer) {
  std::function<void(const PcmBuffer&)> tap;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    tap = tap_;
  }
  tap(buffer);
  return true;
}

int FakeAudioInput::deliverSine(int count, double frequency, float amplitude) {
  int delivered = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t frames = frames_ ? frames_ : 1024;
    auto buffer = *PcmBuffer::create(format_, frames);
    for (std::uint32_t f = 0; f < frames; ++f) {
      const double t = static_cast<double>(phaseFrames_ + f) / format_.sampleRate;
      const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * t));
      for (std::uint32_t c = 0; c < format_.channelCount; ++c) buffer.setSample(c, f, v);
    }
    buffer.setFrameLength(frames);
    if (!deliver(buffer)) break;
    phaseFrames_ += frames;
    ++delivered;
  }
  return delivered;
}

// MARK: Output

Result<void> FakeAudioOutput::start() {
  if (failure_) return *failure_;
  std::lock_guard lock(mutex_);
  started_ = true;
  paused_ = false;
  playedFrames_ = 0;
  ++starts_;
  return {};
}

void FakeAudioOutput::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void FakeAudioOutput::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

bool FakeAudioOutput::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool FakeAudioOutput::isRunning() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::optional<std::int64_t> FakeAudioOutput::playedFrames() const {
  std::lock_guard lock(mutex_);
  if (!started_ || playedFrames_ == 0) return std::nullopt;
  return playedFrames_;
}

AnyCancellable FakeAudioOutput::onConfigurationChange(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  const int id = nextSubscriber_++;
  configurationSubscribers_[id] = std::move(changed);
  return AnyCancellable([this, id] {
    std::lock_guard lock(mutex_);
    configurationSubscribers_.erase(id);
  });
}

void FakeAudioOutput::changeConfiguration(bool stopsOutput) {
  std::vector<std::function<void()>> subscribers;
  {
    std::lock_guard lock(mutex_);
    if (stopsOutput) started_ = false;
    for (auto& [id, f] : configurationSubscribers_) subscribers.push_back(f);
  }
  for (auto& f : subscribers) f();
}

Result<void> FakeAudioOutput::schedule(PcmBuffer buffer, std::function<void()> played) {
  if (buffer.format() != format_) return Error("the buffer is not in the output's format");
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(buffer), std::move(played)});
    ++scheduled_;
  }
  if (autoComplete_) completeAll();
  return {};
}

bool FakeAudioOutput::completeNext() {
  std::function<void()> played;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || paused_) return false;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    playedFrames_ += item.buffer.frameLength();
    auto s = item.buffer.channelSamples(0);
    played_.insert(played_.end(), s.begin(), s.end());
    played = std::move(item.played);
  }
  if (played) played();
  return true;
}

int FakeAudioOutput::completeAll() {
  int n = 0;
  while (completeNext()) ++n;
  return n;
}

void FakeAudioOutput::stop() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    started_ = false;
    ++stops_;
  }
  for (auto& item : dropped) {
    if (item.played) item.played();
  }
}

bool FakeAudioOutput::isPlaying() const {
  std::lock_guard lock(mutex_);
  return started_ && !queue_.empty();
}

void FakeAudioOutput::setVolume(float volume) {
  std::lock_guard lock(mutex_);
  volume_ = std::clamp(volume, 0.0f, 1.0f);
}

float FakeAudioOutput::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

void FakeAudioOutput::setRate(float rate) {
  std::lock_guard lock(mutex_);
  rate_ = std::clamp(rate, 0.5f, 2.0f);
}

float FakeAudioOutput::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

std::vector<float> FakeAudioOutput::playedSamples() const {
  std::lock_guard lock(mutex_);
  return played_;
}

std::size_t FakeAudioOutput::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace kestro::testing
