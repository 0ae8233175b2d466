#include "Kestro/MicrophoneTest.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/Foundation/Dispatch.h"

namespace kestro {

MicrophoneTest::MicrophoneTest(CapturePermission& permission, AudioInput& input, Scheduler* main)
    : permission_(permission), input_(input), main_(main ? *main : mainQueue()) {}

MicrophoneTest::~MicrophoneTest() {
  *alive_ = false;
  if (timeout_) timeout_->cancel();
  input_.stop();  // the microphone is never left open
}

double MicrophoneTest::bufferLevel(const PcmBuffer& buffer) {
  std::vector<float> samples = buffer.channelSamples(0);
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  double rms = samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
  double v = (20 * std::log10(std::max(rms, 0.00001)) + 50) / 50;
  return std::clamp(v, 0.0, 1.0);
}

void MicrophoneTest::start(const std::string& deviceId) {
  stop();
  switch (permission_.status()) {
    case CaptureAuthorization::granted:
      begin(deviceId);
      break;
    case CaptureAuthorization::denied:
      state = State::denied;
      break;
    case CaptureAuthorization::undetermined: {
      std::weak_ptr<bool> alive = alive_;
      permission_.request([this, alive, deviceId, main = &main_](bool granted) {
        main->async([this, alive, deviceId, granted] {
          if (!alive.lock()) return;
          if (granted)
            begin(deviceId);
          else
            state = State::denied;
        });
      });
      break;
    }
  }
}

void MicrophoneTest::begin(const std::string& deviceId) {
  auto format = input_.inputFormat(deviceId);
  if (!format || format->sampleRate <= 0) {
    state = State::failed;
    return;
  }
  std::uint64_t mine = ++run_;
  std::weak_ptr<bool> alive = alive_;
  auto started = input_.start(deviceId, 1024, [this, alive, mine, main = &main_](const PcmBuffer& b) {
    double v = bufferLevel(b);
    main->async([this, alive, mine, v] {
      if (alive.lock() && run_ == mine) meter(v);
    });
  });
  if (!started) {
    input_.stop();
    state = State::failed;
    return;
  }
  state = State::listening;
  timeout_ = WorkItem::make([this, alive] {
    if (alive.lock()) stop();
  });
  main_.asyncAfter(std::chrono::seconds(10), timeout_);
}

void MicrophoneTest::meter(double value) {
  if (state.get() != State::listening) return;
  level = std::max(value, level.get() - 0.06);
}

void MicrophoneTest::stop() {
  if (timeout_) {
    timeout_->cancel();
    timeout_.reset();
  }
  ++run_;
  input_.stop();
  level = 0.0;
  if (state.get() == State::listening) state = State::idle;
}

}  // namespace kestro
