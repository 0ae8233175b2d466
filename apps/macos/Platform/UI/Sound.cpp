#include "Platform/UI/Sound.h"

#include <QSoundEffect>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "Platform/UI/Host.h"

namespace kestro::ui {

// The audio backend is only touched when the sound is first played: loading checks the file
// itself, so a process without an audio device never waits on one.
struct Sound::Impl {
  std::string path;
  double volume = 1;
  std::unique_ptr<QSoundEffect> effect;
};

Sound::Sound() : impl_(std::make_unique<Impl>()) {}
Sound::~Sound() = default;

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
  if (impl_->effect) impl_->effect->setVolume(float(impl_->volume));
}

double Sound::volume() const { return impl_->volume; }

void Sound::play() {
  if (!impl_->effect) {
    ensureApplication();
    impl_->effect = std::make_unique<QSoundEffect>();
    impl_->effect->setSource(QUrl::fromLocalFile(QString::fromStdString(impl_->path)));
    impl_->effect->setVolume(float(impl_->volume));
  }
  impl_->effect->play();
}

void Sound::stop() {
  if (impl_->effect) impl_->effect->stop();
}

bool Sound::isPlaying() const { return impl_->effect && impl_->effect->isPlaying(); }

}  // namespace kestro::ui
