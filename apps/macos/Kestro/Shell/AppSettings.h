#pragma once

// Every user preference, one published property per key of the user defaults: read once at
// creation (missing or mistyped values give the default), written back on every assignment.
// Nothing is validated here; the views that edit a preference bound it.

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "Kestro/Shell/ModifierKey.h"
#include "Kestro/Voice/SpeechScript.h"
#include "Platform/Foundation/Publisher.h"

namespace kestro {

class UserDefaults;
struct SpeechVoice;

// A published property that saves itself after each assignment, once its subscribers have seen
// the new value. Every assignment saves, even of an equal value.
template <class T>
class Preference {
 public:
  Preference(ObservableObject* owner, T initial, std::function<void(const T&)> save)
      : published_(owner, std::move(initial)), save_(std::move(save)) {}

  const T& get() const { return published_.get(); }
  operator const T&() const { return published_.get(); }
  const T* operator->() const { return &published_.get(); }

  void set(T value) {
    published_.set(std::move(value));
    save_(published_.get());
  }
  Preference& operator=(T value) {
    set(std::move(value));
    return *this;
  }
  Publisher<T> publisher() const { return published_.publisher(); }

 private:
  Published<T> published_;
  std::function<void(const T&)> save_;
};

class AppSettings final : public ObservableObject {
 public:
  using VoiceChoices = std::map<std::string, std::string>;

  // Reads from `defaults` (the standard user defaults when null); writes nothing.
  explicit AppSettings(UserDefaults* defaults = nullptr);

  UserDefaults& defaults() const { return defaults_; }

 private:
  UserDefaults& defaults_;

 public:
  Preference<double> hoverDelay;      // s the pointer rests on the closed notch before it opens
  Preference<double> idleCloseDelay;  // s the open notch may idle before it closes
  Preference<bool> pushToTalkEnabled;
  Preference<ModifierChord> pushToTalkChord;
  Preference<ModifierKey> textModeKey;  // its double tap opens the notch for typing
  Preference<bool> hapticsEnabled;
  Preference<bool> soundsEnabled;
  Preference<bool> cursorCompanionEnabled;
  Preference<bool> drawWhileTalking;
  Preference<std::string> speechVoice;    // the English-list voice, also for Italian and others
  Preference<VoiceChoices> speechVoices;  // language code -> voice id, languages with own lists
  Preference<std::string> microphone;     // input device id; empty: none chosen
  Preference<double> speechSpeed;
  Preference<std::string> replyLanguage;  // ReplyLanguage raw value; empty: automatic
  Preference<bool> showInDock;

  // The voice to read `language` with.
  const SpeechVoice& voice(SpeechScript::Language language) const;
  // Records `voice` as the choice for its own language.
  void selectVoice(const SpeechVoice& voice);
};

}  // namespace kestro
