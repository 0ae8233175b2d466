#include "Kestro/VoiceCapture.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Kestro/SoundEffects.h"
#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Media/QtAudio.h"
#include "Platform/UI/Localization.h"

namespace kestro {

namespace {

Logger& voiceLog() {
  static Logger log{"voice"};
  return log;
}

std::vector<double> silentLevels() {
  return std::vector<double>(VoiceCapture::levelCount, 0.0);
}

// Until the voice subsystem brings a recogniser, a take ends with a clear sentence instead of
// silently producing nothing.
void unavailableRecognizer(std::vector<float>, std::function<void(Result<std::string>)> done) {
  done(Error(ui::localized("Speech recognition isn't available on this computer yet.")));
}

}  // namespace

// The samples of the current take, shared with the input's tap thread.
struct VoiceCapture::Recording {
  std::mutex mutex;
  std::vector<float> buffer;
  std::optional<AudioConverter> converter;

  void reset() {
    std::lock_guard lock(mutex);
    buffer.clear();
    converter.reset();
  }
  void append(const PcmBuffer& out) {
    if (out.frameLength() == 0) return;
    const float* data = out.floatChannelData(0);
    buffer.insert(buffer.end(), data, data + out.frameLength());
  }
  // Runs under the lock so a reset cannot swap the converter mid-buffer; one buffer converts
  // in well under its own duration.
  void convertAndAppend(const PcmBuffer& in) {
    std::lock_guard lock(mutex);
    if (!converter) return;
    auto out = converter->convert(in);
    if (out) append(*out);
  }
  std::vector<float> finish() {
    std::lock_guard lock(mutex);
    if (converter) {
      if (auto rest = converter->flush()) append(*rest);
    }
    return buffer;
  }
};

VoiceCapture::VoiceCapture() : VoiceCapture(Services{}) {}

VoiceCapture::VoiceCapture(Services s)
    : state(this, State::idle()),
      transcript(this, std::string()),
      levels(this, silentLevels()),
      localModel(this, LocalModelState::notDownloaded),
      main_(s.main ? *s.main : mainQueue()),
      recognizer_(s.recognizer ? std::move(s.recognizer) : Recognizer(unavailableRecognizer)),
      modelLoader_(std::move(s.modelLoader)),
      playsSound_(s.playsSound),
      recording_(std::make_shared<Recording>()),
      alive_(std::make_shared<bool>(true)) {
  if (s.input)
    input_ = std::shared_ptr<AudioInput>(s.input, [](AudioInput*) {});
  else
    input_ = std::shared_ptr<AudioInput>(makeQtAudioInput());
  if (!s.permission) ownedPermission_ = makeSystemCapturePermission();
  permission_ = s.permission ? s.permission : ownedPermission_.get();
  if (!s.audioQueue) ownedQueue_ = std::make_unique<SerialQueue>("com.kestro.mac.voice-audio");
  audioQueue_ = s.audioQueue ? s.audioQueue : ownedQueue_.get();
}

VoiceCapture::~VoiceCapture() {
  *alive_ = false;
  input_->stop();
}

double VoiceCapture::level(double rms) {
  double db = 20 * std::log10(std::max(rms, 0.00001));
  return std::clamp((db + 50) / 50, 0.0, 1.0);
}

void VoiceCapture::start() {
  if (state->is(State::Kind::listening)) return;
  ++take;
  transcript = std::string();
  levels = silentLevels();
  state = State::listening();
  if (playsSound_) SoundEffect(SoundEffect::listen).play();
  if (localModel.get() == LocalModelState::notDownloaded) loadLocal();

  int forTake = take;
  permission_->request([this, alive = alive_, forTake, main = &main_](bool granted) {
    main->async([this, alive, forTake, granted] {
      if (*alive) accessAnswered(granted, forTake);
    });
  });
}

void VoiceCapture::accessAnswered(bool granted, int forTake) {
  if (take != forTake || !state->is(State::Kind::listening)) return;
  if (granted)
    startRecording();
  else
    state = State::denied();
}

void VoiceCapture::startRecording() {
  std::string device = inputDevice ? inputDevice() : std::string();
  recording_->reset();
  audioQueue_->async([this, device, input = input_, rec = recording_, alive = alive_,
                      main = &main_]() mutable {
    input->stop();
    auto format = input->inputFormat(device);
    if (!format && !device.empty()) {
      // A microphone that has gone away: record from the default input instead.
      device.clear();
      format = input->inputFormat(device);
    }
    auto fail = [this, alive, main] {
      main->async([this, alive] {
        if (*alive) microphoneDidFail();
      });
    };
    if (!format || !format->isValid()) return fail();
    {
      auto converter = AudioConverter::create(*format, AudioFormat::standard(sampleRate, 1));
      std::lock_guard lock(rec->mutex);
      if (converter) rec->converter.emplace(std::move(*converter));
    }
    auto started = input->start(device, 1024, [this, rec, alive, main](const PcmBuffer& buffer) {
      rec->convertAndAppend(buffer);
      double value = meterLevel(buffer);
      main->async([this, alive, value] {
        if (*alive) pushLevel(value);
      });
    });
    if (!started) {
      voiceLog().error("Microphone failed to start: {}", Public(started.error().message()));
      fail();
    }
  });
}

void VoiceCapture::pushLevel(double value) {
  if (!state->is(State::Kind::listening)) return;
  std::vector<double> next(levels->begin() + 1, levels->end());
  next.push_back(value);
  levels = std::move(next);
}

void VoiceCapture::microphoneDidFail() {
  if (!state->is(State::Kind::listening)) return;
  stopRecording();
  state = State::failed(ui::localized("Couldn't start the microphone."));
}

void VoiceCapture::stopRecording() {
  audioQueue_->async([input = input_] { input->stop(); });
}

void VoiceCapture::stop(bool keepEmpty, std::function<void(const State&)> completion) {
  if (!state->is(State::Kind::listening)) {
    if (completion) completion(state.get());
    return;
  }
  stopRecording();
  state = State::transcribing();
  int forTake = take;
  // Queued after the input stop, so the copy holds the whole take.
  audioQueue_->async([this, rec = recording_, alive = alive_, main = &main_, forTake, keepEmpty,
                      completion = std::move(completion)]() mutable {
    auto samples = rec->finish();
    main->async([this, alive, samples = std::move(samples), forTake, keepEmpty,
                 completion = std::move(completion)]() mutable {
      if (*alive) transcribe(std::move(samples), forTake, keepEmpty, std::move(completion));
    });
  });
}

void VoiceCapture::transcribe(std::vector<float> samples, int forTake, bool keepEmpty,
                              std::function<void(const State&)> completion) {
  if (samples.size() < shortestTake) {
    finish(std::string(), forTake, keepEmpty, completion);
    return;
  }
  recognizer_(std::move(samples), [this, alive = alive_, main = &main_, forTake, keepEmpty,
                                   completion](Result<std::string> result) {
    main->async([this, alive, result = std::move(result), forTake, keepEmpty, completion] {
      if (*alive) finish(result, forTake, keepEmpty, completion);
    });
  });
}

void VoiceCapture::finish(Result<std::string> result, int forTake, bool keepEmpty,
                          const std::function<void(const State&)>& completion) {
  if (take != forTake || !state->is(State::Kind::transcribing)) return;
  if (result) {
    transcript = *result;
    if (!result->empty() || keepEmpty)
      state = State::captured(*result);
    else
      state = State::idle();
  } else {
    voiceLog().error("Speech recognition failed: {}", Public(result.error().message()));
    state = State::failed(result.error().message());
  }
  if (completion) completion(state.get());
}

void VoiceCapture::reset() {
  ++take;
  stopRecording();
  transcript = std::string();
  state = State::idle();
}

void VoiceCapture::loadLocal() {
  if (!modelLoader_ || loading_ || localModel.get() != LocalModelState::notDownloaded) return;
  loading_ = true;
  localModel = LocalModelState::downloading;
  modelLoader_([this, alive = alive_, main = &main_](Result<void> loaded) {
    main->async([this, alive, ok = loaded.ok(),
                 message = loaded.ok() ? std::string() : loaded.error().message()] {
      if (!*alive) return;
      loading_ = false;
      if (ok) {
        localModel = LocalModelState::ready;
      } else {
        voiceLog().error("On-device speech recognition failed to load: {}", Public(message));
        localModel = LocalModelState::notDownloaded;
      }
    });
  });
}

}  // namespace kestro
