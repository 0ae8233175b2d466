#pragma once

// The conversation screen of the notch's chat tab and the chat window: the transcript with day
// headers (or an empty state), a jump-to-latest button, the problem line and the composer. It
// follows a growing answer while the reader is at the end and stays put when they scrolled up.

#include <string>
#include <vector>

#include "Kestro/Chat/ChatMessage.h"
#include "Platform/UI/View.h"

namespace kestro {

// Environment key of the chat-window flag (Bool, default false): true for the chat and settings
// views the chat window hosts.
inline const std::string kChatInWindow = "chatInWindow";

// Needs ChatStore, Narrator and AppSettings in the environment, and, for the composer,
// VoiceCapture and NotchViewModel.
struct ChatView {
  ui::View body() const;

  // The first message, and any that comes more than 30 minutes after the one before it.
  static bool showsDayHeader(const std::vector<ChatMessage>& messages, int index);
  // "Today 14:05", "Yesterday 09:12" or the weekday, day and month, then the time; `now` and
  // `locale` make it testable.
  static std::string dayLabel(ChatMessage::Clock::time_point date,
                              ChatMessage::Clock::time_point now = ChatMessage::Clock::now(),
                              const std::string& locale = {});
};

struct EmptyChat {
  ui::View body() const;
};

}  // namespace kestro
