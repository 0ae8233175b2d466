#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/SpeechVoice.h"
#include "Platform/Foundation/UserDefaults.h"

namespace kestro {
namespace {

using Lang = SpeechScript::Language;

class AppSettingsTest : public ::testing::Test {
 protected:
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
};

TEST_F(AppSettingsTest, EmptyDefaultsGiveTheTableAndWriteNothing) {
  std::vector<std::string> written;
  auto sub = defaults->changes().sink([&](const std::string& key) { written.push_back(key); });
  AppSettings s(defaults.get());
  EXPECT_EQ(s.hoverDelay.get(), 0.15);
  EXPECT_EQ(s.idleCloseDelay.get(), 10.0);
  EXPECT_TRUE(s.pushToTalkEnabled.get());
  EXPECT_EQ(s.pushToTalkChord.get(), (ModifierChord{ModifierKey::control, ModifierKey::option}));
  EXPECT_EQ(s.textModeKey.get(), ModifierKey::control);
  EXPECT_TRUE(s.hapticsEnabled.get());
  EXPECT_TRUE(s.soundsEnabled.get());
  EXPECT_TRUE(s.cursorCompanionEnabled.get());
  EXPECT_TRUE(s.drawWhileTalking.get());
  EXPECT_EQ(s.speechVoice.get(), "Harper");
  EXPECT_TRUE(s.speechVoices->empty());
  EXPECT_EQ(s.microphone.get(), "");
  EXPECT_EQ(s.speechSpeed.get(), 1.0);
  EXPECT_EQ(s.replyLanguage.get(), "");
  EXPECT_TRUE(s.showInDock.get());
  EXPECT_TRUE(written.empty());
}

// Stored JSON texts and what each preference reads from them.
TEST_F(AppSettingsTest, StoredValuesAndFallbacks) {
  struct Case {
    const char* key;
    const char* json;
    std::function<void(const AppSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"pushToTalkEnabled", "false", [](auto& s) { EXPECT_FALSE(s.pushToTalkEnabled.get()); }},
      {"pushToTalkEnabled", "\"no\"", [](auto& s) { EXPECT_TRUE(s.pushToTalkEnabled.get()); }},
      {"soundsEnabled", "0", [](auto& s) { EXPECT_FALSE(s.soundsEnabled.get()); }},
      {"hoverDelay", "0", [](auto& s) { EXPECT_EQ(s.hoverDelay.get(), 0.0); }},
      {"hoverDelay", "2", [](auto& s) { EXPECT_EQ(s.hoverDelay.get(), 2.0); }},
      {"hoverDelay", "\"0.5\"", [](auto& s) { EXPECT_EQ(s.hoverDelay.get(), 0.15); }},
      {"idleCloseDelay", "-3.5", [](auto& s) { EXPECT_EQ(s.idleCloseDelay.get(), -3.5); }},
      {"speechSpeed", "true", [](auto& s) { EXPECT_EQ(s.speechSpeed.get(), 1.0); }},
      {"textModeKey", "\"function\"",
       [](auto& s) { EXPECT_EQ(s.textModeKey.get(), ModifierKey::function); }},
      {"textModeKey", "\"fn\"",
       [](auto& s) { EXPECT_EQ(s.textModeKey.get(), ModifierKey::control); }},
      {"textModeKey", "3", [](auto& s) { EXPECT_EQ(s.textModeKey.get(), ModifierKey::control); }},
      {"speechVoice", "\"Zoey\"", [](auto& s) { EXPECT_EQ(s.speechVoice.get(), "Zoey"); }},
      {"speechVoice", "7", [](auto& s) { EXPECT_EQ(s.speechVoice.get(), "Harper"); }},
      {"speechVoices", "{\"fr\":\"Lilou\",\"de\":\"Nele\"}",
       [](auto& s) {
         EXPECT_EQ(s.speechVoices.get(),
                   (AppSettings::VoiceChoices{{"fr", "Lilou"}, {"de", "Nele"}}));
       }},
      {"speechVoices", "{\"fr\":\"Lilou\",\"de\":3}",
       [](auto& s) { EXPECT_TRUE(s.speechVoices->empty()); }},
      {"speechVoices", "[\"fr\"]", [](auto& s) { EXPECT_TRUE(s.speechVoices->empty()); }},
      {"microphone", "\"usb-mic\"", [](auto& s) { EXPECT_EQ(s.microphone.get(), "usb-mic"); }},
      {"replyLanguage", "\"xx\"", [](auto& s) { EXPECT_EQ(s.replyLanguage.get(), "xx"); }},
      {"showInDock", "false", [](auto& s) { EXPECT_FALSE(s.showInDock.get()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.json);
    defaults = UserDefaults::inMemory();
    ASSERT_TRUE(defaults->setJSON(c.key, c.json));
    AppSettings s(defaults.get());
    c.check(s);
  }
}

TEST_F(AppSettingsTest, ChordIsReadInStoredOrderOrFallsBack) {
  auto chordFrom = [&](const std::string& text) {
    defaults = UserDefaults::inMemory();
    defaults->setData("pushToTalkChord", UserDefaults::Data(text.begin(), text.end()));
    return AppSettings(defaults.get()).pushToTalkChord.get();
  };
  const ModifierChord fallback{ModifierKey::control, ModifierKey::option};
  EXPECT_EQ(chordFrom(R"({"keys":["option","control"]})").keys,
            (std::vector<ModifierKey>{ModifierKey::option, ModifierKey::control}));
  EXPECT_TRUE(chordFrom(R"({"keys":[]})").keys.empty());
  EXPECT_EQ(chordFrom(R"({"keys":["option","capslock"]})"), fallback);
  EXPECT_EQ(chordFrom(R"({"keys":"option"})"), fallback);
  EXPECT_EQ(chordFrom(R"({"chord":["option"]})"), fallback);
  EXPECT_EQ(chordFrom("{\"keys\":[\"opt"), fallback);
}

TEST_F(AppSettingsTest, EveryAssignmentPublishesThenWritesItsKey) {
  AppSettings s(defaults.get());
  std::vector<std::string> written;
  auto sub = defaults->changes().sink([&](const std::string& key) { written.push_back(key); });

  // The subscriber sees the new value before the key is written.
  std::vector<std::pair<double, bool>> seen;
  auto hover = s.hoverDelay.publisher().dropFirst().sink([&](double v) {
    seen.push_back({v, defaults->contains("hoverDelay")});
  });
  s.hoverDelay = 0.4;
  s.hoverDelay = 0.4;
  EXPECT_EQ(seen, (std::vector<std::pair<double, bool>>{{0.4, false}, {0.4, true}}));

  s.idleCloseDelay = 0;
  s.pushToTalkEnabled = false;
  s.pushToTalkChord = ModifierChord::inOrder({ModifierKey::command, ModifierKey::option});
  s.textModeKey = ModifierKey::shift;
  s.hapticsEnabled = false;
  s.soundsEnabled = false;
  s.cursorCompanionEnabled = false;
  s.drawWhileTalking = false;
  s.speechVoice = "Maeve";
  s.speechVoices = AppSettings::VoiceChoices{{"pt", "Davi"}};
  s.microphone = "usb-mic";
  s.speechSpeed = 1.5;
  s.replyLanguage = "fr";
  s.showInDock = false;
  EXPECT_EQ(written,
            (std::vector<std::string>{"hoverDelay", "hoverDelay", "idleCloseDelay",
                                      "pushToTalkEnabled", "pushToTalkChord", "textModeKey",
                                      "hapticsEnabled", "soundsEnabled", "cursorCompanionEnabled",
                                      "drawWhileTalking", "speechVoice", "speechVoices",
                                      "microphone", "speechSpeed", "replyLanguage", "showInDock"}));

  auto chord = defaults->data("pushToTalkChord");
  ASSERT_TRUE(chord);
  EXPECT_EQ(std::string(chord->begin(), chord->end()), R"({"keys":["command","option"]})");
  EXPECT_EQ(defaults->string("textModeKey"), "shift");

  // A second object reads back exactly what the first wrote.
  AppSettings again(defaults.get());
  EXPECT_EQ(again.hoverDelay.get(), 0.4);
  EXPECT_EQ(again.idleCloseDelay.get(), 0.0);
  EXPECT_FALSE(again.pushToTalkEnabled.get());
  EXPECT_EQ(again.pushToTalkChord.get(), s.pushToTalkChord.get());
  EXPECT_EQ(again.textModeKey.get(), ModifierKey::shift);
  EXPECT_FALSE(again.hapticsEnabled.get());
  EXPECT_FALSE(again.soundsEnabled.get());
  EXPECT_FALSE(again.cursorCompanionEnabled.get());
  EXPECT_FALSE(again.drawWhileTalking.get());
  EXPECT_EQ(again.speechVoice.get(), "Maeve");
  EXPECT_EQ(again.speechVoices.get(), (AppSettings::VoiceChoices{{"pt", "Davi"}}));
  EXPECT_EQ(again.microphone.get(), "usb-mic");
  EXPECT_EQ(again.speechSpeed.get(), 1.5);
  EXPECT_EQ(again.replyLanguage.get(), "fr");
  EXPECT_FALSE(again.showInDock.get());
}

TEST_F(AppSettingsTest, VoiceForLanguage) {
  AppSettings s(defaults.get());
  // Harper is female: the first female French voice until one is chosen.
  EXPECT_EQ(s.voice(Lang::french).id, "Noémie");
  EXPECT_EQ(s.voice(Lang::english).id, "Harper");
  EXPECT_EQ(s.voice(Lang::italian).id, "Harper");

  s.speechVoice = "Trevor";  // male
  EXPECT_EQ(s.voice(Lang::german).id, "Mika");
  EXPECT_EQ(s.voice(Lang::other).id, "Trevor");

  s.speechVoice = "nobody";  // unknown: the first English voice
  EXPECT_EQ(s.voice(Lang::english).id, "Harper");
  EXPECT_EQ(s.voice(Lang::spanish).id, "Noa");

  s.speechVoices = AppSettings::VoiceChoices{{"es", "Iker"}, {"pt", "missing"}};
  EXPECT_EQ(s.voice(Lang::spanish).id, "Iker");
  EXPECT_EQ(s.voice(Lang::portuguese).id, "Manuela-Lu");  // unknown choice falls through
  EXPECT_EQ(s.voice(Lang::spanish).language, Lang::spanish);
}

TEST_F(AppSettingsTest, SelectVoiceRecordsTheChoiceForItsLanguage) {
  AppSettings s(defaults.get());
  s.speechVoices = AppSettings::VoiceChoices{{"de", "Nele"}};

  SpeechVoice italian = SpeechVoice::english()[2];
  italian.language = Lang::italian;  // a language that uses the English list
  s.selectVoice(italian);
  EXPECT_EQ(s.speechVoice.get(), italian.id);
  EXPECT_EQ(s.speechVoices.get(), (AppSettings::VoiceChoices{{"de", "Nele"}}));

  s.selectVoice(SpeechVoice::french()[6]);
  s.selectVoice(SpeechVoice::german()[0]);
  EXPECT_EQ(s.speechVoices.get(), (AppSettings::VoiceChoices{{"de", "Jette"}, {"fr", "Jules"}}));
  EXPECT_EQ(AppSettings(defaults.get()).voice(Lang::french).id, "Jules");
}

}  // namespace
}  // namespace kestro
