#include "Kestro/Shell/AppSettings.h"

#include "Kestro/Voice/SpeechVoice.h"
#include "Platform/Foundation/UserDefaults.h"

namespace kestro {

namespace {

ModifierChord defaultChord() {
  return ModifierChord{ModifierKey::control, ModifierKey::option};
}

ModifierChord readChord(const UserDefaults& d) {
  auto data = d.data("pushToTalkChord");
  if (!data) return defaultChord();
  auto chord = ModifierChord::fromJSON(std::string(data->begin(), data->end()));
  return chord ? *chord : defaultChord();
}

ModifierKey readKey(const UserDefaults& d) {
  auto raw = d.string("textModeKey");
  auto key = raw ? ModifierKey::fromRawValue(*raw) : std::nullopt;
  return key ? *key : ModifierKey(ModifierKey::control);
}

}  // namespace

AppSettings::AppSettings(UserDefaults* defaults)
    : defaults_(defaults ? *defaults : UserDefaults::standard()),
      hoverDelay(this, defaults_.doubleValue("hoverDelay", 0.15),
                 [this](double v) { defaults_.setDouble("hoverDelay", v); }),
      idleCloseDelay(this, defaults_.doubleValue("idleCloseDelay", 10.0),
                     [this](double v) { defaults_.setDouble("idleCloseDelay", v); }),
      pushToTalkEnabled(this, defaults_.boolValue("pushToTalkEnabled", true),
                        [this](bool v) { defaults_.setBool("pushToTalkEnabled", v); }),
      pushToTalkChord(this, readChord(defaults_),
                      [this](const ModifierChord& c) {
                        std::string json = c.json();
                        defaults_.setData("pushToTalkChord",
                                          UserDefaults::Data(json.begin(), json.end()));
                      }),
      textModeKey(this, readKey(defaults_),
                  [this](ModifierKey k) { defaults_.setString("textModeKey", k.rawValue()); }),
      hapticsEnabled(this, defaults_.boolValue("hapticsEnabled", true),
                     [this](bool v) { defaults_.setBool("hapticsEnabled", v); }),
      soundsEnabled(this, defaults_.boolValue("soundsEnabled", true),
                    [this](bool v) { defaults_.setBool("soundsEnabled", v); }),
      cursorCompanionEnabled(this, defaults_.boolValue("cursorCompanionEnabled", true),
                             [this](bool v) { defaults_.setBool("cursorCompanionEnabled", v); }),
      drawWhileTalking(this, defaults_.boolValue("drawWhileTalking", true),
                       [this](bool v) { defaults_.setBool("drawWhileTalking", v); }),
      speechVoice(this, defaults_.string("speechVoice", SpeechVoice::defaultVoice().id),
                  [this](const std::string& v) { defaults_.setString("speechVoice", v); }),
      speechVoices(this, defaults_.stringMap("speechVoices").value_or(VoiceChoices{}),
                   [this](const VoiceChoices& v) { defaults_.setStringMap("speechVoices", v); }),
      microphone(this, defaults_.string("microphone", ""),
                 [this](const std::string& v) { defaults_.setString("microphone", v); }),
      speechSpeed(this, defaults_.doubleValue("speechSpeed", 1.0),
                  [this](double v) { defaults_.setDouble("speechSpeed", v); }),
      replyLanguage(this, defaults_.string("replyLanguage", ""),
                    [this](const std::string& v) { defaults_.setString("replyLanguage", v); }),
      showInDock(this, defaults_.boolValue("showInDock", true),
                 [this](bool v) { defaults_.setBool("showInDock", v); }) {}

const SpeechVoice& AppSettings::voice(SpeechScript::Language language) const {
  const SpeechVoice& englishVoice = SpeechVoice::named(speechVoice.get());
  const auto& list = SpeechVoice::voices(language);
  if (list == SpeechVoice::english()) return englishVoice;
  auto chosen = speechVoices->find(std::string(SpeechScript::code(language)));
  if (chosen != speechVoices->end())
    for (const auto& v : list)
      if (v.id == chosen->second) return v;
  for (const auto& v : list)
    if (v.isFemale == englishVoice.isFemale) return v;
  return list.front();
}

void AppSettings::selectVoice(const SpeechVoice& voice) {
  if (SpeechVoice::voices(voice.language) == SpeechVoice::english()) {
    speechVoice = voice.id;
    return;
  }
  VoiceChoices choices = speechVoices.get();
  choices[std::string(SpeechScript::code(voice.language))] = voice.id;
  speechVoices = std::move(choices);
}

}  // namespace kestro
