#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/Outcome.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Shell/SoundEffects.h"
#include "Kestro/Voice/LocalModelLoader.h"
#include "Kestro/Voice/LocalTranscriber.h"
#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"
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

constexpr std::size_t kReplyLimit = 1u << 20;

void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

TranscriptionError::TranscriptionError(Kind k) : std::runtime_error(message(k)), kind(k) {}

std::string TranscriptionError::message(Kind kind) {
  switch (kind) {
    case Kind::signedOut:
      return ui::localized("Sign in to ask by voice.");
    case Kind::tooLong:
      return ui::localized("That was too long to send. Try a shorter question.");
    case Kind::unreachable:
      break;
  }
  return ui::localized(
      "Couldn't turn your question into text. Check your connection and try again.");
}

std::optional<std::string> wavData(std::span<const float> samples) {
  const std::uint64_t dataSize = 2ull * samples.size();
  if (36 + dataSize > UINT32_MAX) return std::nullopt;
  std::string out;
  out.reserve(44 + dataSize);
  out += "RIFF";
  putLE(out, static_cast<std::uint32_t>(36 + dataSize), 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, 1, 2);  // integer PCM
  putLE(out, 1, 2);  // mono
  putLE(out, 16000, 4);
  putLE(out, 32000, 4);
  putLE(out, 2, 2);
  putLE(out, 16, 2);
  out += "data";
  putLE(out, static_cast<std::uint32_t>(dataSize), 4);
  for (float x : samples) {
    // NaN fails every comparison, so it is tested on its own.
    long value = 32767;
    if (!std::isnan(x) && x < 1.0f) value = std::lround(std::max(x, -1.0f) * 32767.0);
    putLE(out, static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(value))), 2);
  }
  return out;
}

double level(const PcmBuffer& buffer) { return meterLevel(buffer); }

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
      local_(s.local ? std::move(s.local) : std::make_shared<LocalTranscriber>()),
      http_(s.http),
      apiBase_(s.apiBase ? std::move(s.apiBase)
                         : std::function<std::string()>([] { return apiBaseURL().text; })),
      playsSound_(s.playsSound),
      recording_(std::make_shared<Recording>()),
      alive_(std::make_shared<bool>(true)) {
  LocalModelLoader::Steps steps;
  steps.load = [local = local_] { return local->load(); };
  steps.started = [this] { localModel = LocalModelState::downloading; };
  steps.succeeded = [this] { localModel = LocalModelState::ready; };
  steps.failed = [this](const std::string& why, bool report) {
    if (report) voiceLog().error("On-device speech recognition failed to load: {}", Public(why));
    localModel = LocalModelState::notDownloaded;
  };
  loader_ = std::make_unique<LocalModelLoader>(main_, retryDelay, std::move(steps));
  if (s.input)
    input_ = std::shared_ptr<AudioInput>(s.input, [](AudioInput*) {});
  else
    input_ = std::shared_ptr<AudioInput>(makeQtAudioInput());
  if (!s.permission) ownedPermission_ = makeSystemCapturePermission();
  permission_ = s.permission ? s.permission : ownedPermission_.get();
  if (!s.audioQueue) ownedQueue_ = std::make_unique<SerialQueue>("com.kestro.mac.voice-audio");
  audioQueue_ = s.audioQueue ? s.audioQueue : ownedQueue_.get();
}

VoiceCapture::~VoiceCapture() { shutdown(); }

double VoiceCapture::level(double rms) {
  double db = 20 * std::log10(std::max(rms, 0.00001));
  return std::clamp((db + 50) / 50, 0.0, 1.0);
}

void VoiceCapture::start() {
  if (state->is(State::Kind::listening)) return;
  ++take;
  live_.cancel();
  transcript = std::string();
  levels = silentLevels();
  state = State::listening();
  voiceLog().info("Take {} is listening", Public(take));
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
                      main = &main_, forTake = take]() mutable {
    input->stop();
    auto format = input->inputFormat(device);
    if (!format && !device.empty()) {
      // A microphone that has gone away: record from the default input instead.
      device.clear();
      format = input->inputFormat(device);
    }
    auto fail = [this, alive, main, forTake] {
      main->async([this, alive, forTake] {
        if (*alive) microphoneDidFail(forTake);
      });
    };
    if (!format || !format->isValid()) {
      voiceLog().error(
          "Microphone failed to start: {}",
          Public(format ? std::string("its format is not valid") : format.error().message()));
      return fail();
    }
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
  startLive();
}

bool VoiceCapture::canTranscribeLocally() const {
  if (localModel.get() != LocalModelState::ready) return false;
  std::string code = language ? language() : std::string();
  return code.empty() || LocalTranscriber::serves(code);
}

void VoiceCapture::startLive() {
  live_.cancel();
  live_ = runTask(main_, [this, alive = alive_, forTake = take]() -> Async<void> {
    std::size_t lastCount = 0;
    while (true) {
      bool cancelled = false;
      try {
        Future<void> slept = sleepFor(main_, livePeriod);
        co_await slept;
      } catch (const CancellationError&) {
        cancelled = true;
      }
      if (!*alive || take != forTake || !state->is(State::Kind::listening)) co_return;
      if (cancelled) co_return;
      if (canTranscribeLocally()) {
        std::vector<float> samples;
        {
          std::lock_guard lock(recording_->mutex);
          samples = recording_->buffer;
        }
        std::size_t n = samples.size();
        if (n >= shortestTake && n > lastCount && n <= longestLive) {
          Future<std::string> pending = local_->transcribe(std::move(samples));
          auto partial = co_await outcome(pending);
          if (!*alive) co_return;
          if (partial && take == forTake && state->is(State::Kind::listening))
            transcript = *partial.value;
        }
        lastCount = n;
      }
      if (currentTaskIsCancelled()) co_return;
    }
  });
}

void VoiceCapture::pushLevel(double value) {
  if (!state->is(State::Kind::listening)) return;
  std::vector<double> next(levels->begin() + 1, levels->end());
  next.push_back(value);
  levels = std::move(next);
}

void VoiceCapture::microphoneDidFail(int forTake) {
  if (take != forTake) return;
  // Released before the failure arrived: the take has no samples, and ends in the failure
  // rather than in an empty transcript the student never sees.
  if (state->is(State::Kind::transcribing)) microphoneFailedTake_ = forTake;
  if (!state->is(State::Kind::listening)) return;
  stopRecording();
  state = State::failed(ui::localized("Couldn't start the microphone."));
  voiceLog().info("Take {} failed while listening: the microphone did not start", Public(forTake));
}

void VoiceCapture::stopRecording() {
  live_.cancel();
  live_ = {};
  audioQueue_->async([input = input_] { input->stop(); });
}

void VoiceCapture::stop(bool keepEmpty, std::function<void()> completion) {
  if (!state->is(State::Kind::listening)) {
    if (completion) completion();
    return;
  }
  stopRecording();
  state = State::transcribing();
  int forTake = take;
  // Queued after the input stop, so the copy holds the whole take.
  audioQueue_->async([this, rec = recording_, alive = alive_, main = &main_, forTake, keepEmpty,
                      completion = std::move(completion)]() mutable {
    auto samples = rec->finish();
    main->async([this, alive, main, samples = std::move(samples), forTake, keepEmpty,
                 completion = std::move(completion)]() mutable {
      if (!*alive) return;
      std::erase_if(transcriptions_, [](const TaskHandle<void>& t) { return t.result().isReady(); });
      transcriptions_.push_back(runTask(*main, [this, alive, samples = std::move(samples), forTake,
                                                keepEmpty, completion]() -> Async<void> {
        std::optional<std::string> text;
        std::string failure;
        if (samples.size() < shortestTake) text = std::string();
        if (!text && canTranscribeLocally()) {
          Future<std::string> pending = local_->transcribe(samples);
          auto local = co_await outcome(pending);
          if (!*alive) co_return;
          if (local)
            text = *local.value;
          else
            voiceLog().error("On-device speech recognition failed: {}",
                             Public(describeError(local.error)));
        }
        if (!text) {
          Future<std::string> pending = transcribeInCloud(samples);
          auto cloud = co_await outcome(pending);
          if (!*alive) co_return;
          if (cloud) {
            text = *cloud.value;
          } else {
            try {
              std::rethrow_exception(cloud.error);
            } catch (const TranscriptionError& e) {
              failure = e.what();
            } catch (...) {
              voiceLog().error("Cloud speech recognition failed: {}",
                               Public(describeError(cloud.error)));
              failure = TranscriptionError::message(TranscriptionError::Kind::unreachable);
            }
          }
        }
        finish(text, failure, forTake, keepEmpty, completion);
      }));
    });
  });
}

Future<std::string> VoiceCapture::transcribeInCloud(std::vector<float> samples) {
  auto token = sessionToken;
  auto code = language;
  HttpClient* client = http_ ? http_ : &HttpClient::shared();
  std::string base = apiBase_();
  return runTask(ConcurrentQueue::global(), [token, code, client, base,
                                             samples = std::move(samples)]() -> Async<std::string> {
    using Kind = TranscriptionError::Kind;
    auto bearer = token ? token() : std::nullopt;
    if (!bearer) throw TranscriptionError(Kind::signedOut);
    std::string url = apiRoute(base, {"api", "transcribe"});
    if (!mayCarryCredentials(url)) throw TranscriptionError(Kind::unreachable);
    std::string languageCode = code ? code() : std::string();
    if (!languageCode.empty()) url += "?language=" + percentEncodedQueryValue(languageCode);
    auto body = wavData(samples);
    if (!body) throw TranscriptionError(Kind::tooLong);
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + *bearer}, {"Content-Type", "audio/wav"}};
    request.body = std::move(*body);
    request.maxRedirects = 0;
    Future<HttpResponse> pending = fetch(std::move(request), *client);
    HttpResponse reply = co_await pending;
    if (reply.status == 401) throw TranscriptionError(Kind::signedOut);
    if (reply.status == 413) throw TranscriptionError(Kind::tooLong);
    if (reply.status != 200) throw TranscriptionError(Kind::unreachable);
    if (reply.body.size() > kReplyLimit) throw std::runtime_error("The reply is too long");
    auto parsed = json::parse(reply.body);
    if (!parsed) throw std::runtime_error(parsed.error().message());
    auto text = json::required<std::string>(*parsed, "text");
    co_return trimmingWhitespaceAndNewlines(text);
  }).result();
}

void VoiceCapture::finish(const std::optional<std::string>& text, const std::string& failure,
                          int forTake, bool keepEmpty, const std::function<void()>& completion) {
  if (take != forTake || !state->is(State::Kind::transcribing)) return;
  if (microphoneFailedTake_ == forTake) {
    state = State::failed(ui::localized("Couldn't start the microphone."));
    voiceLog().info("Take {} failed after its release: the microphone did not start",
                    Public(forTake));
  } else if (text) {
    transcript = *text;
    if (!text->empty() || keepEmpty)
      state = State::captured(*text);
    else
      state = State::idle();
    voiceLog().info("Take {} ended with {} characters", Public(forTake), Public(text->size()));
  } else {
    state = State::failed(failure);
    voiceLog().info("Take {} failed: {}", Public(forTake), Public(failure));
  }
  if (completion) completion();
}

void VoiceCapture::reset() {
  ++take;
  stopRecording();
  transcript = std::string();
  state = State::idle();
}

void VoiceCapture::loadLocal() {
  if (localModel.get() == LocalModelState::notDownloaded) loader_->load();
}

void VoiceCapture::shutdown() {
  *alive_ = false;
  loader_->shutdown();
  live_.cancel();
  live_ = {};
  for (auto& task : transcriptions_) task.cancel();
  transcriptions_.clear();
  input_->stop();
}

}  // namespace kestro
