#include "Platform/UI/Sound.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>

#include "Platform/Foundation/Audio/WavFile.h"
#include "Platform/Media/QtAudio.h"

namespace kestro::ui {

// The file is decoded and the output opened only when the sound is first played, so a process
// without an audio device never waits on one. Playback goes through our own output rather than
// Qt's sample cache, whose loader thread can deadlock the process at exit while a load is pending.
struct Sound::Impl {
  std::string path;
  double volume = 1;
  std::optional<PcmBuffer> samples;
  std::unique_ptr<AudioOutput> output;
  std::shared_ptr<std::atomic<int>> queued = std::make_shared<std::atomic<int>>(0);

  bool decode() {
    if (samples) return true;
    auto reader = AudioFileReader::open(path);
    if (!reader || reader->length() <= 0) return false;
    auto buffer = PcmBuffer::create(reader->processingFormat(),
                                    static_cast<std::uint32_t>(reader->length()));
    if (!buffer || !reader->read(*buffer)) return false;
    samples = std::move(*buffer);
    return true;
  }
};

Sound::Sound() : impl_(std::make_unique<Impl>()) {}
Sound::~Sound() {
  if (impl_->output) impl_->output->stop();
}

std::shared_ptr<Sound> Sound::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[12] = {};
  if (!in.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    return nullptr;
  std::shared_ptr<Sound> s(new Sound());
  s->impl_->path = path;
  return s;
}

void Sound::setVolume(double v) {
  impl_->volume = std::clamp(v, 0.0, 1.0);
  if (impl_->output) impl_->output->setVolume(float(impl_->volume));
}

double Sound::volume() const { return impl_->volume; }

void Sound::play() {
  if (!impl_->decode()) return;
  const AudioFormat& format = impl_->samples->format();
  if (!impl_->output) impl_->output = makeQtAudioOutput(format.sampleRate, format.channelCount);
  impl_->output->stop();  // a replay starts from the beginning
  if (!impl_->output->start()) return;
  impl_->output->setVolume(float(impl_->volume));
  ++*impl_->queued;
  auto queued = impl_->queued;
  if (!impl_->output->schedule(*impl_->samples, [queued] { --*queued; })) --*queued;
}

void Sound::stop() {
  if (impl_->output) impl_->output->stop();
}

bool Sound::isPlaying() const { return impl_->queued->load() > 0; }

}  // namespace kestro::ui
