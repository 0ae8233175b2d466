#pragma once

// The row at the bottom of the chat: a hold-to-talk microphone, the question field with the
// read-aloud toggle and the send/stop button, and, in the notch, the open-in-a-window button.

#include <string>
#include <vector>

#include "Platform/UI/View.h"

namespace kestro {

// Needs ChatStore, VoiceCapture, NotchViewModel, AppSettings and Narrator in the environment.
struct ChatComposer {
  ui::View body() const;

  enum class SendMode { hidden, send, stop };
  struct Inputs {
    std::string draft;
    bool focused = false;
    bool voiceActive = false;
    bool busy = false;
  };
  // Spaces and tabs trimmed (not newlines): something is left to send.
  static bool canSend(const std::string& draft);
  static bool isActive(const Inputs& in);
  // What the round button shows: nothing while the microphone is in use, or while idle with no
  // focus and no draft; stop only while busy with nothing to send.
  static SendMode sendMode(const Inputs& in);
};

struct TalkButton {
  ui::View body() const;
};

struct ReadAloudToggle {
  ui::View body() const;
};

struct ReadAloudCard {
  bool isOn = false;
  bool isDownloading = false;
  ui::View body() const;
};

struct ExpandChatButton {
  ui::View body() const;
};

struct MiniWaveform {
  std::vector<double> levels;
  ui::View body() const;
  // Bar heights for the last 12 levels, oldest first: level × 22, at least 3.
  static std::vector<double> barHeights(const std::vector<double>& levels);
};

}  // namespace kestro
