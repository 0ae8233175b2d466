#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/AppSettings.h"
#include "Kestro/ChatMessage.h"
#include "Kestro/Narrator.h"
#include "Kestro/SpeechVoice.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

ChatMessage message(std::string id, ChatMessage::Role role, std::string text,
                    bool streaming = false) {
  ChatMessage m;
  m.id = std::move(id);
  m.role = role;
  m.text = std::move(text);
  m.isStreaming = streaming;
  return m;
}

constexpr auto user = ChatMessage::Role::user;
constexpr auto assistant = ChatMessage::Role::assistant;

class NarratorTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  std::optional<AppSettings> settings;
  struct Spoken {
    std::string text, voice;
    std::function<void(Result<void>)> done;
  };
  std::vector<Spoken> spoken;
  int loads = 0;
  std::optional<Narrator> narrator;

  void SetUp() override { make(); }
  void make() {
    narrator.reset();
    settings.emplace(defaults.get());
    Narrator::Services s;
    s.main = &main;
    s.speaker = [this](std::string text, const SpeechVoice& voice,
                       std::function<void(Result<void>)> done) {
      spoken.push_back({std::move(text), voice.id, std::move(done)});
    };
    s.voiceLoader = [this](std::function<void(Result<void>)>) { ++loads; };
    narrator.emplace(*settings, std::move(s));
  }
};

TEST_F(NarratorTest, EnabledIsReadFromAndSavedToTheDefaults) {
  EXPECT_FALSE(narrator->isEnabled.get());
  EXPECT_FALSE(defaults->contains("readAloudEnabled"));
  narrator->isEnabled = true;
  EXPECT_EQ(defaults->boolValue("readAloudEnabled"), true);
  EXPECT_EQ(loads, 1);  // turning it on gets the on-device voice ready
  make();
  EXPECT_TRUE(narrator->isEnabled.get());

  // Setting the value it already has does nothing.
  defaults->remove("readAloudEnabled");
  narrator->isEnabled = true;
  EXPECT_FALSE(defaults->contains("readAloudEnabled"));
  narrator->isEnabled = false;
  EXPECT_EQ(defaults->boolValue("readAloudEnabled"), false);
}

TEST_F(NarratorTest, ReadsOnlyFreshFinishedAnswers) {
  narrator->isEnabled = true;
  // The first list seen counts as already read.
  narrator->feed({message("a1", assistant, "Old answer.")});
  EXPECT_TRUE(spoken.empty());

  narrator->feed({message("a1", assistant, "Old answer."), message("u1", user, "Why?")});
  narrator->feed({message("a1", assistant, "Old answer."), message("u1", user, "Why?"),
                  message("a2", assistant, "Because **it** is $x^2$", true)});
  EXPECT_TRUE(spoken.empty());  // still streaming

  auto done = message("a2", assistant, "Because **it** is $x^2$");
  narrator->feed({done});
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0].text, "Because it is x squared.");
  EXPECT_EQ(spoken[0].voice, "Harper");
  EXPECT_EQ(narrator->speakingID.get(), "a2");
  EXPECT_TRUE(narrator->isPreparing.get());

  narrator->feed({done});  // the same message is not started twice
  EXPECT_EQ(spoken.size(), 1u);

  spoken[0].done(Result<void>());
  main.runUntilIdle();
  EXPECT_EQ(narrator->speakingID.get(), std::nullopt);
  EXPECT_FALSE(narrator->isPreparing.get());
  narrator->feed({done});  // read once
  EXPECT_EQ(spoken.size(), 1u);

  auto failed = message("a3", assistant, "Partial");
  failed.error = "agent crashed";
  narrator->feed({done, failed});
  EXPECT_EQ(spoken.size(), 1u);
}

TEST_F(NarratorTest, TurningOnSkipsWhatWasAlreadySeenAndStopEndsAtOnce) {
  narrator->feed({message("u1", user, "Hi")});
  narrator->feed({message("u1", user, "Hi"), message("a1", assistant, "Hello.")});
  narrator->isEnabled = true;
  narrator->feed({message("u1", user, "Hi"), message("a1", assistant, "Hello.")});
  EXPECT_TRUE(spoken.empty());

  std::vector<ChatMessage> list = {message("u1", user, "Hi"), message("a1", assistant, "Hello."),
                                   message("a2", assistant, "Bonjour, comment allez-vous ?")};
  narrator->feed(list);
  ASSERT_EQ(spoken.size(), 1u);
  narrator->stop();
  EXPECT_EQ(narrator->speakingID.get(), std::nullopt);
  EXPECT_FALSE(narrator->isPreparing.get());

  // The interrupted reading's late end changes nothing, and it is not started again.
  spoken[0].done(Error("Couldn't reach the voice."));
  main.runUntilIdle();
  EXPECT_EQ(narrator->problem.get(), std::nullopt);
  narrator->feed(list);
  EXPECT_EQ(spoken.size(), 1u);
}

TEST_F(NarratorTest, AFailedReadingLeavesOneSentence) {
  narrator->isEnabled = true;
  narrator->feed({message("u1", user, "Hi")});
  narrator->feed({message("u1", user, "Hi"), message("a1", assistant, "Hello there.")});
  ASSERT_EQ(spoken.size(), 1u);
  spoken[0].done(Error("Couldn't reach the voice."));
  main.runUntilIdle();
  EXPECT_EQ(narrator->problem.get(), "Couldn't reach the voice.");
  EXPECT_EQ(narrator->speakingID.get(), std::nullopt);
}

TEST_F(NarratorTest, DisablingStopsReading) {
  narrator->isEnabled = true;
  narrator->feed({message("u1", user, "Hi")});
  narrator->feed({message("u1", user, "Hi"), message("a1", assistant, "Hello there.")});
  ASSERT_TRUE(narrator->speakingID.get());
  narrator->isEnabled = false;
  EXPECT_EQ(narrator->speakingID.get(), std::nullopt);
}

}  // namespace
}  // namespace kestro
