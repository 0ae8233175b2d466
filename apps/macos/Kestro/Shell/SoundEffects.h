#pragma once

// The two interface sounds, loaded once from the bundle's "audio" folder.

#include <memory>
#include <string_view>

namespace kestro {

namespace ui {
class Sound;
}

class SoundEffect {
 public:
  enum Value { notchOpen, listen };

  constexpr SoundEffect(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // The resource name: "gel-pop-2" (notch opens), "gel-pop-1" (push-to-talk starts).
  std::string_view rawValue() const;
  // The loaded sound at volume 0.25, cached for the process; none when the file is missing or
  // unreadable (nothing is cached then, so the next request tries again).
  std::shared_ptr<ui::Sound> sound() const;
  // Stops and plays the sound, so a sound still playing restarts instead of overlapping.
  void play() const;

  // Forgets the loaded sounds (tests that swap the bundle).
  static void clearCache();

 private:
  Value value_;
};

}  // namespace kestro
