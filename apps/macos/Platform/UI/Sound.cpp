#include "Platform/UI/Sound.h"

#include <QSoundEffect>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "Platform/UI/Host.h"

namespace kestro::ui {

struct Sound::Impl {
  QSoundEffect effect;
};

Sound::Sound() : impl_(std::make_unique<Impl>()) {}
Sound::~Sound() = default;

std::shared_ptr<Sound> Sound::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[12] = {};
  if (!in.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    return nullptr;
  ensureApplication();
  std::shared_ptr<Sound> s(new Sound());
  s->impl_->effect.setSource(QUrl::fromLocalFile(QString::fromStdString(path)));
  return s;
}

void Sound::setVolume(double v) { impl_->effect.setVolume(float(std::clamp(v, 0.0, 1.0))); }
double Sound::volume() const { return impl_->effect.volume(); }
void Sound::play() { impl_->effect.play(); }
void Sound::stop() { impl_->effect.stop(); }
bool Sound::isPlaying() const { return impl_->effect.isPlaying(); }

}  // namespace kestro::ui
