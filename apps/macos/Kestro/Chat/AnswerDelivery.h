#pragma once

// How the answer to a spoken question asked with the notch closed reaches the student, and
// what each change of the conversation means for the thinking state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

struct ChatMessage;

enum class SpokenDelivery : std::uint8_t { voice, bubble, notch };

// Read aloud when read-aloud is on, else the companion's bubble when the companion is on, else
// the notch.
SpokenDelivery chooseSpokenDelivery(bool readAloud, bool companionEnabled);

struct DeliveryStep {
  enum class Action {
    wait,           // no answer text yet
    endThinking,    // open the notch on the chat
    stopThinking,   // the answer goes elsewhere; the notch stays closed
    holdForBubble,  // bubble delivery while the answer still streams: no timeout, keep thinking
    showBubble,     // bubble delivery of the finished answer
  };
  Action action = Action::wait;
  const ChatMessage* reply = nullptr;  // the answer the step is about
};

// One change of the chat (its messages, problem and busy flag) while thinking; `thinkingFrom` is
// the number of messages when the question was sent.
DeliveryStep nextDeliveryStep(const std::vector<ChatMessage>& messages, std::size_t thinkingFrom, bool hasProblem,
                              bool isBusy, SpokenDelivery delivery);

}  // namespace kestro
