#pragma once

// The read-aloud voice catalogue: one list of personas per speech language.

#include <string>
#include <string_view>
#include <vector>

#include "Kestro/Voice/SpeechScript.h"
#include "Platform/UI/Graphics.h"

namespace kestro {

struct SpeechVoice {
  std::string id;      // the persona's first name, also the on-device voice name
  std::string trait;   // localized
  std::string symbol;  // system symbol name
  ui::Color color;
  std::string cloud;  // cloud voice identifier
  bool isFemale = false;
  SpeechScript::Language language = SpeechScript::Language::english;

  bool operator==(const SpeechVoice&) const = default;

  // Built once per process on first use.
  static const std::vector<SpeechVoice>& english();
  static const std::vector<SpeechVoice>& french();
  static const std::vector<SpeechVoice>& german();
  static const std::vector<SpeechVoice>& spanish();
  static const std::vector<SpeechVoice>& portuguese();

  // The first English voice (Harper).
  static const SpeechVoice& defaultVoice();
  // The English voice with this id, else defaultVoice(); only the English list is searched.
  static const SpeechVoice& named(std::string_view id);
  // The list that serves a language; English, Italian and other use the English list.
  static const std::vector<SpeechVoice>& voices(SpeechScript::Language language);
};

}  // namespace kestro
