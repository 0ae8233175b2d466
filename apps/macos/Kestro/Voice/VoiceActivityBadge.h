#pragma once

// The pill in the notch header that says what the spoken-question loop is doing: "Listening"
// with live level bars, "Thinking" with pulsing dots, "Speaking" with moving bars. Absent (and
// taking no space) otherwise. Derived from the voice capture, the narrator, the chat and the
// notch; it keeps no state of its own.

#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/View.h"

namespace kestro {

class VoiceCapture;
class NotchViewModel;
class ChatStore;
class Narrator;

struct VoiceActivityBadge {
  enum class Phase { listening, thinking, speaking };

  // What the phase is decided from.
  struct Inputs {
    enum class Mic { idle, listening, transcribing, captured, failed, denied };
    Mic mic = Mic::idle;
    bool isVoiceTurn = false;
    bool narratorSpeaking = false;  // a message is being read aloud
    bool narratorPreparing = false;
    bool chatBusy = false;
    bool lastIsAssistantWithText = false;  // false for an empty chat
  };
  static std::optional<Phase> phase(const Inputs& in);

  static std::string title(Phase p);  // localized
  static ui::Color color(Phase p);

  // The levels the listening bars draw: the last three, oldest first.
  static std::vector<double> barLevels(const std::vector<double>& levels);
  // Height of a level bar: 3 pt at or below 0, up to 12 pt at 1 and above.
  static double levelBarHeight(double level);
  // Height of speaking bar n (0, 1, 2) at time t, seconds since the reference date: 4 to 12 pt.
  static double speakingBarHeight(int n, double t);

  // The badge for a phase and the microphone levels: a pill, or nothing for no phase.
  static ui::View pill(std::optional<Phase> phase, const std::vector<double>& levels);

  // What the shared objects say now; an absent object counts as at rest.
  static Inputs inputs(const VoiceCapture* voice, const NotchViewModel* vm, const ChatStore* chat,
                       const Narrator* narrator);

  // The badge reading the voice capture, narrator, chat store and notch view model from the
  // environment.
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace kestro
