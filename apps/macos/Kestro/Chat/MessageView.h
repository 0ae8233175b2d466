#pragma once

// One transcript entry: the student's bubble on the right, or the tutor's side on the left (an
// optional solve card above a bubble with tool rows, the Markdown answer or typing dots, and an
// error line). Both bubbles share one outline with a curled tail at a bottom corner.

#include <string>

#include "Kestro/Chat/ChatMessage.h"
#include "Platform/UI/Graphics.h"
#include "Platform/UI/View.h"

namespace kestro {

struct MessageView {
  ChatMessage message;
  ui::View body() const;
};

struct AssistantMessage {
  ChatMessage message;
  ui::View body() const;
  // Whether the answer bubble is drawn: a message that is only a finished solve card is not.
  bool showsBubble() const;
};

struct AnswerBody {
  ChatMessage message;
  ui::View body() const;
  // The tool uses that get a row: finished "show_steps" and "check_step" calls are left out.
  static std::vector<ChatMessage::ToolUse> visibleTools(const ChatMessage& message);
};

struct MessageBubbleShape {
  bool tailOnRight = false;
  ui::Shape shape() const;
  static ui::Path path(ui::Rect rect, bool tailOnRight);
};

struct TypingDots {
  ui::View body() const;
  // Opacity of dot i (0...2) at t seconds since the reference date.
  static double opacity(int i, double t);
};

struct ExpandableText {
  std::string text;
  ui::Color foreground = ui::Color::white();
  ui::View body() const;
  // More than 180 user-perceived characters, or more than 3 line breaks.
  static bool isLong(const std::string& text);
};

// The sentence shown for a tutor error; the raw text is never shown.
std::string tutorErrorText(const std::string& error);

// Error lines of the chat.
inline constexpr ui::Color kChatErrorColor = ui::Color::rgb8(252, 165, 165);

}  // namespace kestro
