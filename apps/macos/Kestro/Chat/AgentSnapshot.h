#pragma once

// The conversation as the tutor agent streams it: one whole snapshot per event. The application
// only decodes these records; the agent owns the conversation.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// One step of a guided solution.
struct SolveStep {
  std::string instruction;
  std::string work;
  std::string hint;

  bool operator==(const SolveStep&) const = default;
};

struct SolveStepHash {
  std::size_t operator()(const SolveStep& s) const;
};

namespace agent {

struct Message {
  // The arguments of a tool call, as far as the application reads them.
  struct ToolInput {
    std::optional<std::string> problem;
    std::optional<std::vector<SolveStep>> steps;
    std::optional<long long> step;
    std::optional<bool> correct;

    bool operator==(const ToolInput&) const = default;
  };

  struct Tool {
    std::optional<std::string> id;
    std::string name;
    std::string status;  // "done" once finished
    std::optional<ToolInput> input;

    bool operator==(const Tool&) const = default;
  };

  std::string id;
  std::string role;
  std::string text;
  std::optional<bool> hasImage;
  std::optional<std::vector<Tool>> tools;
  std::optional<std::string> error;
  std::optional<bool> streaming;
  std::optional<double> at;  // milliseconds since 1970-01-01 UTC

  bool operator==(const Message&) const = default;
};

struct Snapshot {
  bool busy = false;
  std::vector<Message> messages;

  bool operator==(const Snapshot&) const = default;

  // One snapshot from the UTF-8 text of one event. Any missing required member or any member of
  // the wrong type anywhere discards the whole snapshot (nullopt).
  static std::optional<Snapshot> decode(std::string_view json);
};

}  // namespace agent
}  // namespace kestro
