#pragma once

// Short interface sounds from WAV files.

#include <memory>
#include <string>

namespace kestro::ui {

class Sound {
 public:
  // The sound in a WAV file, read from disk when played; null when the file is missing or is not
  // a WAV file.
  static std::shared_ptr<Sound> load(const std::string& path);
  ~Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  void setVolume(double v);  // 0...1
  double volume() const;
  void play();
  // Stops it; the next play starts from the beginning.
  void stop();
  bool isPlaying() const;

 private:
  Sound();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::ui
