#include "Platform/Media/QtAudioPlayerDevice.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestro {
namespace {

// The pull side of the Qt output, without a sound device: what the sink would read.
class PlayerDeviceTest : public ::testing::Test {
 protected:
  void open(AudioFormat device) {
    auto converter = AudioConverter::create(player_, device);
    ASSERT_TRUE(converter.ok());
    device_ = std::make_unique<PlayerDevice>(player_, device, std::move(*converter));
    device_->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  // Pulls `bytes` bytes the way the sink does.
  QByteArray pull(qint64 bytes) { return device_->read(bytes); }

  AudioFormat player_ = AudioFormat::standard(24000, 1);
  std::unique_ptr<PlayerDevice> device_;
};

TEST_F(PlayerDeviceTest, PlaysBuffersInOrderThenSilence) {
  open({24000, 1, SampleFormat::int16, true});
  std::vector<int> played;
  device_->push(PcmBuffer::mono(std::vector<float>(1000, 0.5f), 24000),
                [&] { played.push_back(1); });
  device_->push(PcmBuffer::mono(std::vector<float>(1000, -0.25f), 24000),
                [&] { played.push_back(2); });
  EXPECT_FALSE(device_->empty());
  const QByteArray first = pull(1500 * 2);
  ASSERT_EQ(first.size(), 3000);
  const auto* s = reinterpret_cast<const std::int16_t*>(first.constData());
  EXPECT_EQ(s[0], 16384);
  EXPECT_EQ(s[999], 16384);
  EXPECT_EQ(s[1000], -8192);
  const QByteArray rest = pull(1000 * 2);
  const auto* r = reinterpret_cast<const std::int16_t*>(rest.constData());
  EXPECT_EQ(r[499], -8192);
  EXPECT_EQ(r[500], 0);  // then silence, never a stall
  EXPECT_EQ(device_->handedBytes(), 5000);
  // Taken by the sink is not heard: each buffer counts once the sink has played past its end.
  EXPECT_TRUE(played.empty());
  EXPECT_FALSE(device_->empty());
  struct Step {
    std::int64_t position;
    std::vector<int> played;
    std::int64_t frames;
  } steps[] = {{0, {}, 0}, {1999, {}, 512}, {2000, {1}, 1000}, {3999, {1}, 1512}, {4000, {1, 2}, 2000},
               {5000, {1, 2}, 2000}};
  for (const Step& step : steps) {
    for (auto& f : device_->playedUpTo(step.position)) f();
    EXPECT_EQ(played, step.played) << step.position;
    EXPECT_EQ(device_->playedFrames(), step.frames) << step.position;
  }
  EXPECT_TRUE(device_->empty());
}

TEST_F(PlayerDeviceTest, RateShortensWhatIsPlayedAndClearReportsTheRest) {
  open({48000, 2, SampleFormat::float32, true});
  std::vector<float> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(2 * M_PI * 300 * i / 24000.0);
  device_->setRate(2.0);
  int played = 0;
  device_->push(PcmBuffer::mono(tone, 24000), [&] { ++played; });
  // One second at 24 kHz, twice as fast, at 48 kHz stereo float: about 24000 frames of 8 bytes.
  std::size_t nonSilent = 0;
  for (int i = 0; i < 40; ++i) {
    const QByteArray chunk = pull(4096 * 8);
    const auto* f = reinterpret_cast<const float*>(chunk.constData());
    for (qsizetype k = 0; k < chunk.size() / 8; ++k) {
      if (std::abs(f[2 * k]) > 1e-3f) ++nonSilent;
      EXPECT_EQ(f[2 * k], f[2 * k + 1]);  // mono copied to both channels
    }
  }
  EXPECT_EQ(played, 0);
  for (auto& f : device_->playedUpTo(device_->handedBytes())) f();
  EXPECT_EQ(played, 1);
  EXPECT_EQ(device_->playedFrames(), 24000);
  EXPECT_NEAR(double(nonSilent), 24000.0, 0.04 * 24000);

  int dropped = 0;
  device_->push(PcmBuffer::mono(tone, 24000), [&] { ++dropped; });
  pull(4096 * 8);  // partly taken, none of it played yet
  device_->push(PcmBuffer::mono(tone, 24000), [&] { ++dropped; });
  auto callbacks = device_->clear();
  ASSERT_EQ(callbacks.size(), 2u);
  for (auto& f : callbacks) f();
  EXPECT_EQ(dropped, 2);
  EXPECT_TRUE(device_->empty());
  EXPECT_EQ(device_->playedFrames(), 0);
  EXPECT_TRUE(device_->playedUpTo(1 << 30).empty());
}

}  // namespace
}  // namespace kestro
