#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Testing/FakeAudio.h"

namespace kestro {
namespace {

using testing::FakeAudioInput;
using testing::FakeAudioOutput;

TEST(FakeAudioInputTest, TapBuffersConvertTo16kMonoAtEitherDeviceRate) {
  for (auto format : {AudioFormat::standard(44100, 1), AudioFormat::standard(48000, 2)}) {
    FakeAudioInput input(format);
    auto device = input.inputFormat("");
    ASSERT_TRUE(device.ok());
    auto converter = AudioConverter::create(*device, AudioFormat::standard(16000, 1));
    ASSERT_TRUE(converter.ok());
    std::vector<float> take;
    std::vector<std::uint32_t> sizes;
    ASSERT_TRUE(input
                    .start("", 1024,
                           [&](const PcmBuffer& b) {
                             sizes.push_back(b.frameLength());
                             auto out = converter->convert(b);
                             ASSERT_TRUE(out.ok());
                             auto s = out->channelSamples(0);
                             take.insert(take.end(), s.begin(), s.end());
                           })
                    .ok());
    EXPECT_EQ(input.deliverSine(47, 500, 0.5f), 47);
    input.stop();
    EXPECT_EQ(input.deliverSine(1), 0);  // nothing reaches the tap after stop
    auto tail = converter->flush();
    auto s = tail->channelSamples(0);
    take.insert(take.end(), s.begin(), s.end());

    EXPECT_EQ(sizes, std::vector<std::uint32_t>(47, 1024));
    EXPECT_EQ(take.size(),
              static_cast<std::size_t>(std::ceil(47 * 1024 * 16000 / format.sampleRate)));
    // The tone survives: compare with the same sine at 16 kHz away from the ends.
    double worst = 0;
    for (std::size_t i = 500; i + 500 < take.size(); ++i) {
      worst = std::max(worst, std::abs(take[i] - 0.5 * std::sin(2 * M_PI * 500 * i / 16000.0)));
    }
    EXPECT_LT(worst, 2e-3) << format.sampleRate;
  }
}

TEST(FakeAudioInputTest, FailuresAndUnknownDevices) {
  FakeAudioInput input;
  input.setKnownDevices({"mic-1"});
  EXPECT_FALSE(input.start("mic-9", 1024, [](const PcmBuffer&) {}).ok());
  input.setStartFailure(Error("device busy"));
  auto r = input.start("mic-1", 1024, [](const PcmBuffer&) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "device busy");
  EXPECT_FALSE(input.isRunning());
  input.setStartFailure(std::nullopt);
  EXPECT_TRUE(input.start("mic-1", 512, [](const PcmBuffer&) {}).ok());
  EXPECT_EQ(input.lastDevice(), "mic-1");
  EXPECT_EQ(input.lastBufferFrames(), 512u);
}

TEST(FakeCapturePermissionTest, AnswersOnceDecided) {
  testing::FakeCapturePermission denied(CaptureAuthorization::undetermined, false);
  denied.setDeferredAnswers(true);
  std::vector<bool> answers;
  denied.request([&](bool g) { answers.push_back(g); });
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(denied.answerPending(), 1);
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(denied.status(), CaptureAuthorization::denied);
  denied.request([&](bool g) { answers.push_back(g); });  // decided: answered at once
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
}

TEST(FakeAudioOutputTest, PlaysInOrderAndStopDropsTheRest) {
  FakeAudioOutput output;
  ASSERT_TRUE(output.start().ok());
  std::vector<int> played;
  for (int i = 0; i < 3; ++i) {
    const float v[] = {float(i), float(i)};
    ASSERT_TRUE(
        output.schedule(PcmBuffer::mono(v, 24000), [&played, i] { played.push_back(i); }).ok());
  }
  EXPECT_FALSE(output.schedule(PcmBuffer::mono(std::vector<float>{1}, 16000), nullptr).ok());
  EXPECT_TRUE(output.completeNext());
  EXPECT_EQ(played, std::vector<int>{0});
  EXPECT_TRUE(output.isPlaying());
  output.stop();
  EXPECT_EQ(played, (std::vector<int>{0, 1, 2}));  // dropped buffers still report
  EXPECT_EQ(output.playedSamples(), (std::vector<float>{0, 0}));
  EXPECT_FALSE(output.isPlaying());
  output.setVolume(2);
  EXPECT_EQ(output.volume(), 1.0f);
  output.setRate(3);
  EXPECT_EQ(output.rate(), 2.0f);
  output.setRate(0.1f);
  EXPECT_EQ(output.rate(), 0.5f);
}

TEST(FakeAudioDeviceListTest, NotifiesUntilCancelled) {
  testing::FakeAudioDeviceList list;
  int changes = 0;
  auto subscription = list.onInputDevicesChanged([&] { ++changes; });
  list.setDevices({{"usb-1", "USB Microphone"}, {"builtin", "Built-in"}}, "builtin");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(list.inputDevices().size(), 2u);
  EXPECT_EQ(list.defaultInputId(), "builtin");
  subscription.cancel();
  list.setDevices({}, "");
  EXPECT_EQ(changes, 1);
}

TEST(MeterLevelTest, DecibelScale) {
  struct Case {
    float amplitude;  // of a constant signal, so RMS equals it
    float level;
  };
  const Case cases[] = {{1.0f, 1.0f}, {0.1f, 0.6f}, {0.01f, 0.2f}, {0.001f, 0.0f}, {0.0f, 0.0f}};
  for (const auto& c : cases) {
    auto b = PcmBuffer::mono(std::vector<float>(256, c.amplitude), 16000);
    EXPECT_NEAR(meterLevel(b), c.level, 1e-5) << c.amplitude;
  }
}

}  // namespace
}  // namespace kestro
