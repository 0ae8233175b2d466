#include "Platform/Media/QtAudio.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestro {
namespace {

// The machines the tests run on usually have no sound devices at all; what must hold either way
// is that nothing hangs or crashes and a missing device is a clear error.
class QtAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "PlatformMedia_tests";
      static char* argv[] = {name, nullptr};
      static QCoreApplication app(argc, argv);
    }
  }
};

TEST_F(QtAudioTest, DeviceListIsConsistent) {
  auto list = makeQtAudioDeviceList();
  auto devices = list->inputDevices();
  for (const auto& d : devices) EXPECT_FALSE(d.id.empty());
  const auto def = list->defaultInputId();
  if (devices.empty()) {
    EXPECT_TRUE(def.empty());
  } else {
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [&](auto& d) { return d.id == def; }))
        << def;
  }
  auto subscription = list->onInputDevicesChanged([] {});
  EXPECT_TRUE(subscription.isActive());
}

TEST_F(QtAudioTest, UnknownInputDeviceIsAnError) {
  auto input = makeQtAudioInput();
  auto format = input->inputFormat("no-such-device");
  ASSERT_FALSE(format.ok());
  EXPECT_NE(format.error().message().find("no-such-device"), std::string::npos);
  auto started = input->start("no-such-device", 1024, [](const PcmBuffer&) {});
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(input->isRunning());
  input->stop();  // harmless when not running
}

TEST_F(QtAudioTest, DefaultInputStartsOrSaysWhy) {
  auto input = makeQtAudioInput();
  auto format = input->inputFormat("");
  std::atomic<int> buffers{0};
  auto started = input->start("", 1024, [&](const PcmBuffer& b) {
    EXPECT_EQ(b.frameLength(), 1024u);
    ++buffers;
  });
  if (!format.ok()) {
    ASSERT_FALSE(started.ok());
    EXPECT_FALSE(started.error().message().empty());
    return;
  }
  EXPECT_TRUE(format->isValid());
  if (started.ok()) {
    EXPECT_TRUE(input->isRunning());
    input->stop();
    EXPECT_FALSE(input->isRunning());
  }
}

TEST_F(QtAudioTest, OutputPlaysOrFailsCleanly) {
  auto output = makeQtAudioOutput(24000, 1);
  EXPECT_EQ(output->format(), AudioFormat::standard(24000, 1));
  // Before start nothing can be scheduled.
  EXPECT_FALSE(
      output->schedule(PcmBuffer::mono(std::vector<float>(240, 0.1f), 24000), nullptr).ok());
  output->setRate(4);
  EXPECT_FLOAT_EQ(output->rate(), 2.0f);  // settable before start, clamped
  auto started = output->start();
  if (!started.ok()) {
    EXPECT_FALSE(started.error().message().empty());
    return;
  }
  EXPECT_FALSE(output->schedule(PcmBuffer::mono(std::vector<float>(240), 16000), nullptr).ok());
  std::atomic<int> played{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        output->schedule(PcmBuffer::mono(std::vector<float>(2400, 0.0f), 24000), [&] { ++played; })
            .ok());
  }
  output->setVolume(0.5f);
  EXPECT_FLOAT_EQ(output->volume(), 0.5f);
  output->setRate(1.5f);
  EXPECT_FLOAT_EQ(output->rate(), 1.5f);
  output->stop();
  EXPECT_EQ(played.load(), 3);  // played or dropped, each reported once
  EXPECT_FALSE(output->isPlaying());
}

TEST_F(QtAudioTest, CapturePermissionIsGranted) {
  auto permission = makeSystemCapturePermission();
  EXPECT_EQ(permission->status(), CaptureAuthorization::granted);
  bool answer = false;
  permission->request([&](bool g) { answer = g; });
  EXPECT_TRUE(answer);
}

}  // namespace
}  // namespace kestro
