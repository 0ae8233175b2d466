#include "Platform/UI/Sound.h"

#include <cstdint>
#include <fstream>

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

void writeWav(const std::string& path) {
  const uint32_t rate = 16000, n = 1600;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + n * 2);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(n * 2);
  for (uint32_t i = 0; i < n; ++i) u16(uint16_t(int16_t((i % 40) * 400 - 8000)));
}

class Sounds : public UITest {};

TEST_F(Sounds, LoadsWavFilesOnlyAndKeepsItsVolume) {
  std::string wav = outputPath("pop.wav");
  writeWav(wav);
  auto s = Sound::load(wav);
  ASSERT_TRUE(s);
  s->setVolume(0.25);
  EXPECT_NEAR(s->volume(), 0.25, 1e-6);
  s->setVolume(3);
  EXPECT_NEAR(s->volume(), 1, 1e-6);
  s->stop();
  EXPECT_FALSE(Sound::load(outputPath("absent.wav")));
  std::string bogus = outputPath("bogus.wav");
  std::ofstream(bogus) << "not a sound";
  EXPECT_FALSE(Sound::load(bogus));
}

}  // namespace
}  // namespace kestro::ui::testing
