#pragma once

// The tutor conversation as the views show it, and the guided-solution records derived from
// the tutor's tool calls.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Kestro/Chat/AgentSnapshot.h"

namespace kestro {

struct SolveCard {
  std::string id;
  std::string problem;
  std::vector<SolveStep> steps;  // never empty; step k is entry k - 1

  bool operator==(const SolveCard&) const = default;
};

struct SolveProgress {
  std::vector<bool> done;
  std::set<int> revealed;
  std::map<int, bool> lastVerdict;
  std::optional<int> checkingStep;

  int doneCount() const;
  bool operator==(const SolveProgress&) const = default;
};

// A student message recognised as a step turn: "Step <n> — answer|question: <text>".
struct SolveCardMessage {
  enum class Kind { answer, question };

  int step = 0;
  Kind kind = Kind::answer;
  std::string text;

  static std::optional<SolveCardMessage> parse(std::string_view text);
  static const char* rawValue(Kind kind);
  bool operator==(const SolveCardMessage&) const = default;
};

struct ChatMessage {
  enum class Role { user, assistant };

  struct ToolUse {
    std::optional<std::string> id;
    std::string name;
    bool isRunning = false;
    std::optional<agent::Message::ToolInput> input;

    // The chip text, e.g. "Reading the page…" while running.
    std::string label() const;
    bool operator==(const ToolUse&) const = default;
  };

  using Clock = std::chrono::system_clock;

  std::string id;
  Role role = Role::assistant;
  std::string text;
  Clock::time_point date;
  bool hasImage = false;
  std::vector<ToolUse> tools;
  std::optional<std::string> error;
  bool isStreaming = false;

  ChatMessage() = default;
  // From a snapshot message; a message without a time gets `now`.
  explicit ChatMessage(const agent::Message& message, Clock::time_point now = Clock::now());

  // The guided solution this message carries, from its last finished "show_steps" call.
  std::optional<SolveCard> solveCard() const;

  bool operator==(const ChatMessage&) const = default;
};

}  // namespace kestro
