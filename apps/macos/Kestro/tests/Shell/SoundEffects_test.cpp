#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "Kestro/Shell/SoundEffects.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/UI/Sound.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;

void writeWav(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t frames = 64;
  out << "RIFF";
  u32(36 + frames * 2);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
  out << "data";
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) u16(0);
}

class SoundEffectsTest : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("sounds-" + std::to_string(::getpid()));
  Bundle bundle;
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    bundle.resourcePath = dir;
    Bundle::replaceMain(&bundle);
    SoundEffect::clearCache();
  }
  void TearDown() override {
    SoundEffect::clearCache();
    Bundle::replaceMain(nullptr);
    fs::remove_all(dir);
  }
};

TEST_F(SoundEffectsTest, MissingFolderGivesNoSound) {
  EXPECT_EQ(SoundEffect(SoundEffect::notchOpen).sound(), nullptr);
  EXPECT_EQ(SoundEffect(SoundEffect::listen).sound(), nullptr);
  SoundEffect(SoundEffect::listen).play();  // silent, and nothing breaks
}

TEST_F(SoundEffectsTest, LoadsOnceFromTheAudioFolder) {
  writeWav(dir / "audio" / "gel-pop-2.wav");
  auto first = SoundEffect(SoundEffect::notchOpen).sound();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->volume(), 0.25);
  EXPECT_EQ(SoundEffect(SoundEffect::listen).sound(), nullptr);  // gel-pop-1 is not there

  // Cached: the bundle is not looked at again.
  fs::remove(dir / "audio" / "gel-pop-2.wav");
  EXPECT_EQ(SoundEffect(SoundEffect::notchOpen).sound(), first);
}

TEST_F(SoundEffectsTest, AFailedLoadIsRetried) {
  fs::create_directories(dir / "audio");
  std::ofstream(dir / "audio" / "gel-pop-1.wav") << "not a sound";
  EXPECT_EQ(SoundEffect(SoundEffect::listen).sound(), nullptr);
  writeWav(dir / "audio" / "gel-pop-1.wav");
  EXPECT_NE(SoundEffect(SoundEffect::listen).sound(), nullptr);
}

TEST_F(SoundEffectsTest, TheShippedSoundsLoad) {
  bundle.resourcePath = (fs::path(KESTRO_TEST_DATA_DIR).parent_path().parent_path() / "Resources");
  EXPECT_NE(SoundEffect(SoundEffect::notchOpen).sound(), nullptr);
  EXPECT_NE(SoundEffect(SoundEffect::listen).sound(), nullptr);
}

}  // namespace
}  // namespace kestro
