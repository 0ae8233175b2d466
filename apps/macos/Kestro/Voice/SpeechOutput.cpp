#include "Kestro/Voice/SpeechOutput.h"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Kestro/Account/Endpoints.h"
#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Media/QtAudio.h"
#include "Platform/UI/Localization.h"

namespace kestro {

SpeechError::SpeechError(Kind k) : std::runtime_error(message(k)), kind(k) {}

std::string SpeechError::message(Kind kind) {
  if (kind == Kind::signedOut) return ui::localized("Sign in to have answers read aloud.");
  return ui::localized("Couldn't read this answer aloud. Try again in a moment.");
}

PcmBuffer decodeSpeech(std::string_view mp3) {
  struct Handle {
    mpg123_handle* h = nullptr;
    ~Handle() {
      if (h) mpg123_delete(h);
    }
  } handle;
  int error = MPG123_OK;
  handle.h = mpg123_new(nullptr, &error);
  if (!handle.h) throw std::runtime_error("The MP3 decoder could not start");
  mpg123_param(handle.h, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
  if (mpg123_open_feed(handle.h) != MPG123_OK) throw std::runtime_error("The MP3 decoder could not start");

  long rate = 0;
  int channels = 0, encoding = 0;
  std::vector<float> interleaved;
  std::vector<unsigned char> chunk(1 << 16);
  auto feed = reinterpret_cast<const unsigned char*>(mp3.data());
  int status = mpg123_feed(handle.h, feed, mp3.size());
  while (status == MPG123_OK || status == MPG123_NEW_FORMAT) {
    std::size_t done = 0;
    status = mpg123_read(handle.h, chunk.data(), chunk.size(), &done);
    if (status == MPG123_NEW_FORMAT) {
      mpg123_getformat(handle.h, &rate, &channels, &encoding);
      if (encoding != MPG123_ENC_FLOAT_32 || channels < 1)
        throw std::runtime_error("The MP3 reply has an unexpected sample format");
    }
    auto* samples = reinterpret_cast<const float*>(chunk.data());
    interleaved.insert(interleaved.end(), samples, samples + done / sizeof(float));
    if (channels > 0 &&
        interleaved.size() / channels > std::numeric_limits<std::uint32_t>::max())
      throw std::invalid_argument("The MP3 reply is too long");
  }
  if (status != MPG123_NEED_MORE && status != MPG123_DONE)
    throw std::runtime_error(std::string("The MP3 reply could not be decoded: ") +
                             mpg123_strerror(handle.h));
  if (rate <= 0 || channels < 1 || interleaved.empty())
    throw std::runtime_error("The reply holds no MP3 audio");
  auto frames = static_cast<std::uint32_t>(interleaved.size() / channels);
  auto buffer = PcmBuffer::create(AudioFormat::standard(static_cast<double>(rate),
                                                        static_cast<std::uint32_t>(channels)),
                                  frames);
  if (!buffer) throw std::invalid_argument("The MP3 reply could not be held");
  for (int c = 0; c < channels; ++c) {
    float* out = buffer->floatChannelData(static_cast<std::uint32_t>(c));
    for (std::uint32_t f = 0; f < frames; ++f) out[f] = interleaved[std::size_t(f) * channels + c];
  }
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

Future<PcmBuffer> cloudSpeech(const CloudSpeechRequest& request, std::string text,
                              std::string voice) {
  auto token = request.sessionToken;
  std::string base = request.apiBase;
  HttpClient* client = request.http ? request.http : &HttpClient::shared();
  return runTask(ConcurrentQueue::global(), [token, base, client, text = std::move(text),
                                             voice = std::move(voice)]() -> Async<PcmBuffer> {
    auto bearer = token ? token() : std::nullopt;
    if (!bearer) throw SpeechError(SpeechError::Kind::signedOut);
    std::string url = apiRoute(base, {"api", "speech"});
    if (!mayCarryCredentials(url)) throw SpeechError(SpeechError::Kind::unreachable);
    HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"Authorization", "Bearer " + *bearer},
                    {"Content-Type", "application/json"}};
    http.body = json::compact(json::Value{{"text", text}, {"voice", voice}});
    http.maxRedirects = 0;
    auto stream = bytes(std::move(http), *client);
    HttpResponse head = co_await stream.response;
    if (head.status == 401) throw SpeechError(SpeechError::Kind::signedOut);
    if (head.status != 200) throw SpeechError(SpeechError::Kind::unreachable);
    std::string body;
    while (auto chunk = co_await stream.body.next()) {
      if (body.size() + chunk->size() > SpeechOutput::mp3Limit)
        throw std::invalid_argument("The spoken reply is too long");
      body += *chunk;
    }
    co_return decodeSpeech(body);
  }).result();
}

SpeechOutput::SpeechOutput(AudioOutput* output, Scheduler* main)
    : owned_(output ? nullptr : makeQtAudioOutput(sampleRate, 1)),
      output_(output ? output : owned_.get()),
      main_(main ? *main : mainQueue()),
      alive_(std::make_shared<bool>(true)) {}

SpeechOutput::~SpeechOutput() {
  *alive_ = false;
  output_->stop();
  if (drained_) drained_->setValue();
}

AudioFormat SpeechOutput::format() const { return AudioFormat::standard(sampleRate, 1); }

void SpeechOutput::start() {
  if (!output_->isRunning()) {
    auto started = output_->start();
    if (!started) throw std::runtime_error(started.error().message());
  }
  output_->resume();
}

void SpeechOutput::stop() {
  ++generation_;
  output_->stop();
  scheduled_ = 0;
  played_ = 0;
  if (drained_) {
    drained_->setValue();
    drained_.reset();
  }
}

std::optional<PcmBuffer> SpeechOutput::convert(const PcmBuffer& buffer) const {
  if (buffer.format() == format()) return buffer;
  auto converter = AudioConverter::create(buffer.format(), format());
  if (!converter) return std::nullopt;
  double frames = std::floor(sampleRate / buffer.format().sampleRate * buffer.frameLength()) + 1024;
  if (!(frames <= std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  auto out = PcmBuffer::create(format(), static_cast<std::uint32_t>(frames));
  if (!out) return std::nullopt;
  auto first = converter->convert(buffer);
  if (!first) return std::nullopt;
  auto rest = converter->flush();
  if (!rest) return std::nullopt;
  std::uint32_t length = 0;
  for (const PcmBuffer* part : {&*first, &*rest}) {
    std::uint32_t n = std::min(part->frameLength(), out->frameCapacity() - length);
    std::copy_n(part->floatChannelData(0), n, out->floatChannelData(0) + length);
    length += n;
  }
  out->setFrameLength(length);
  return std::move(*out);
}

void SpeechOutput::schedule(PcmBuffer buffer) {
  ++scheduled_;
  int generation = generation_;
  std::weak_ptr<bool> weak = alive_;
  auto queued = output_->schedule(std::move(buffer), [this, weak, generation, main = &main_] {
    main->async([this, weak, generation] {
      if (auto alive = weak.lock(); alive && *alive) bufferPlayed(generation);
    });
  });
  // A buffer the output refuses is never heard; it must not hold up the end of the reading.
  if (!queued) bufferPlayed(generation);
}

void SpeechOutput::bufferPlayed(int generation) {
  if (generation != generation_) return;
  ++played_;
  if (played_ >= scheduled_ && drained_) {
    drained_->setValue();
    drained_.reset();
  }
}

Future<void> SpeechOutput::drain() {
  if (played_ >= scheduled_) return makeReadyFuture();
  if (drained_) drained_->setValue();
  drained_.emplace();
  return drained_->future();
}

void SpeechOutput::setRate(float rate) { output_->setRate(std::clamp(rate, 0.5f, 2.0f)); }

float SpeechOutput::rate() const { return output_->rate(); }

}  // namespace kestro
