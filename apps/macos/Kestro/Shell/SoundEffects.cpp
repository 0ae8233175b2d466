#include "Kestro/Shell/SoundEffects.h"

#include <map>

#include "Platform/Foundation/Bundle.h"
#include "Platform/UI/Sound.h"

namespace kestro {

namespace {

// Main thread only, like every caller.
std::map<SoundEffect::Value, std::shared_ptr<ui::Sound>>& cache() {
  static std::map<SoundEffect::Value, std::shared_ptr<ui::Sound>> c;
  return c;
}

}  // namespace

std::string_view SoundEffect::rawValue() const {
  return value_ == notchOpen ? "gel-pop-2" : "gel-pop-1";
}

std::shared_ptr<ui::Sound> SoundEffect::sound() const {
  auto& c = cache();
  if (auto it = c.find(value_); it != c.end()) return it->second;
  auto url = Bundle::main().url(rawValue(), "wav", "audio");
  if (!url) return nullptr;
  auto s = ui::Sound::load(url->string());
  if (!s) return nullptr;
  s->setVolume(0.25);
  c[value_] = s;
  return s;
}

void SoundEffect::play() const {
  if (auto s = sound()) {
    s->stop();
    s->play();
  }
}

void SoundEffect::clearCache() {
  cache().clear();
}

}  // namespace kestro
