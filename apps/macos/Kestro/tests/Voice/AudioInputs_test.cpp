#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Kestro/Voice/AudioInputs.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"

namespace kestro {
namespace {

using testing::FakeAudioDeviceList;
using testing::FakeAudioInput;
using testing::FakeCapturePermission;
using State = MicrophoneTest::State;

std::vector<std::string> ids(const std::vector<AudioInputRecord>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

TEST(AudioInputsTest, FollowsPluggingAndTheDefaultAndHidesMonitors) {
  VirtualScheduler main;
  FakeAudioDeviceList devices;
  std::optional<AudioInputs> inputs;
  inputs.emplace(&devices, &main);
  EXPECT_TRUE(inputs->all->empty());
  EXPECT_EQ(inputs->systemDefault.get(), std::nullopt);

  struct Step {
    std::vector<AudioInputDevice> devices;
    std::string defaultId;
    std::vector<std::string> listed;
    std::optional<std::string> systemDefault;
  };
  const Step steps[] = {
      {{{"builtin", "Built-in"}, {"alsa_output.pci.monitor", "Monitor of Speakers"}},
       "builtin",
       {"builtin"},
       "builtin"},
      {{{"builtin", "Built-in"}, {"usb", "USB mic"}}, "builtin", {"builtin", "usb"}, "builtin"},
      {{{"builtin", "Built-in"}, {"usb", "USB mic"}}, "usb", {"builtin", "usb"}, "usb"},
      // A hidden default gives none although the system has one.
      {{{"builtin", "Built-in"}, {"x.monitor", "Monitor"}}, "x.monitor", {"builtin"}, std::nullopt},
      {{}, "", {}, std::nullopt},
  };
  int allChanges = 0, defaultChanges = 0;
  auto a = inputs->all.publisher().sink([&](const auto&) { ++allChanges; });
  auto d = inputs->systemDefault.publisher().sink([&](const auto&) { ++defaultChanges; });
  for (const auto& s : steps) {
    int before = allChanges;
    devices.setDevices(s.devices, s.defaultId);
    main.runUntilIdle();
    EXPECT_GT(allChanges, before);
    EXPECT_EQ(ids(inputs->all.get()), s.listed);
    EXPECT_EQ(inputs->systemDefault->has_value() ? std::optional(inputs->systemDefault.get()->id)
                                                 : std::nullopt,
              s.systemDefault);
  }
  EXPECT_GE(defaultChanges, 5);

  // Numbers are given once per id.
  devices.setDevices({{"usb", "USB mic"}, {"builtin", "Built-in"}}, "");
  main.runUntilIdle();
  auto first = inputs->all.get();
  devices.setDevices({{"builtin", "Built-in renamed"}, {"usb", "USB mic"}}, "");
  main.runUntilIdle();
  EXPECT_EQ(first[1].deviceID, inputs->all.get()[0].deviceID);
  EXPECT_NE(first[0].deviceID, first[1].deviceID);
  EXPECT_EQ(useInputDevice(devices, "usb"), "usb");
  devices.setDevices({{"usb", "USB mic"}}, "usb");
  EXPECT_EQ(useInputDevice(devices, "gone"), "usb");
  EXPECT_EQ(useInputDevice(devices, ""), "usb");

  // Released: later changes reach nobody.
  main.runUntilIdle();
  inputs.reset();
  devices.setDevices({{"late", "Late"}}, "late");
  EXPECT_EQ(main.runUntilIdle(), 0u);
}

class MicrophoneTestTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  FakeAudioInput input{AudioFormat::standard(48000, 1)};
  FakeCapturePermission permission{CaptureAuthorization::granted};
  std::optional<MicrophoneTest> test;
  void SetUp() override { make(); }
  void make() {
    test.reset();
    test.emplace(MicrophoneTest::Services{&input, &permission, &main});
  }
  void deliver(float value) {
    std::vector<float> samples(1024, value);
    input.deliver(PcmBuffer::mono(samples, 48000));
    main.runUntilIdle();
  }
};

TEST_F(MicrophoneTestTest, MeterFallsSlowlyAndTheTestEndsItself) {
  test->start("");
  main.runUntilIdle();
  EXPECT_EQ(test->state.get(), State::listening);
  EXPECT_EQ(input.lastBufferFrames(), 1024u);
  deliver(1.0f);
  EXPECT_DOUBLE_EQ(test->level.get(), 1.0);
  deliver(0.0f);
  EXPECT_NEAR(test->level.get(), 0.94, 1e-12);
  deliver(0.0f);
  EXPECT_NEAR(test->level.get(), 0.88, 1e-12);
  deliver(0.0562341325f);  // -25 dBFS: 0.5 is below 0.82, so the meter keeps falling
  EXPECT_NEAR(test->level.get(), 0.82, 1e-12);
  deliver(1.0f);  // a louder buffer raises it at once
  EXPECT_DOUBLE_EQ(test->level.get(), 1.0);

  main.advance(seconds(10) - milliseconds(1));
  EXPECT_EQ(test->state.get(), State::listening);
  main.advance(milliseconds(1));
  EXPECT_EQ(test->state.get(), State::idle);
  EXPECT_EQ(test->level.get(), 0.0);
  EXPECT_FALSE(input.isRunning());
}

TEST_F(MicrophoneTestTest, AnEarlyStopCancelsTheTimer) {
  test->start("");
  main.advance(seconds(6));
  test->stop();
  EXPECT_EQ(test->state.get(), State::idle);
  test->start("");
  main.advance(seconds(6));  // the first timer would have fired here
  EXPECT_EQ(test->state.get(), State::listening);
  main.advance(seconds(4));
  EXPECT_EQ(test->state.get(), State::idle);
}

TEST_F(MicrophoneTestTest, DevicesPermissionAndFailures) {
  input.setKnownDevices({"usb"});
  test->start("usb");
  EXPECT_EQ(input.lastDevice(), "usb");
  test->start("unplugged");  // tests the default input
  EXPECT_EQ(test->state.get(), State::listening);
  EXPECT_EQ(input.lastDevice(), "");
  test->stop();

  input.setStartFailure(Error("busy"));
  test->start("");
  EXPECT_EQ(test->state.get(), State::failed);
  test->stop();
  EXPECT_EQ(test->state.get(), State::failed);
  input.setStartFailure(std::nullopt);

  permission = FakeCapturePermission(CaptureAuthorization::denied);
  int starts = input.startCount();
  test->start("");
  EXPECT_EQ(test->state.get(), State::denied);
  test->stop();
  EXPECT_EQ(test->state.get(), State::denied);
  EXPECT_EQ(input.startCount(), starts);

  // Undecided: asks, then starts on a yes and is denied on a no.
  permission = FakeCapturePermission(CaptureAuthorization::undetermined, true);
  test->start("");
  main.runUntilIdle();
  EXPECT_EQ(test->state.get(), State::listening);
  permission = FakeCapturePermission(CaptureAuthorization::undetermined, false);
  test->start("");
  main.runUntilIdle();
  EXPECT_EQ(test->state.get(), State::denied);
  EXPECT_FALSE(input.isRunning());
}

}  // namespace
}  // namespace kestro
