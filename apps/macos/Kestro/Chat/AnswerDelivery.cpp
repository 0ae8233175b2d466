#include "Kestro/Chat/AnswerDelivery.h"

#include "Kestro/Chat/ChatMessage.h"

namespace kestro {

SpokenDelivery chooseSpokenDelivery(bool readAloud, bool companionEnabled) {
  if (readAloud) return SpokenDelivery::voice;
  if (companionEnabled) return SpokenDelivery::bubble;
  return SpokenDelivery::notch;
}

DeliveryStep nextDeliveryStep(const std::vector<ChatMessage>& messages, std::size_t thinkingFrom, bool hasProblem,
                              bool isBusy, SpokenDelivery delivery) {
  using Action = DeliveryStep::Action;
  const ChatMessage* reply = nullptr;
  for (std::size_t i = messages.size(); i > thinkingFrom; --i) {
    if (messages[i - 1].role == ChatMessage::Role::assistant) {
      reply = &messages[i - 1];
      break;
    }
  }
  // Failures and guided solutions belong in the notch whatever the delivery.
  if (hasProblem) return {Action::endThinking, reply};
  if (reply && (reply->error || reply->solveCard())) return {Action::endThinking, reply};
  if (!reply || reply->text.empty()) return {Action::wait, reply};
  switch (delivery) {
    case SpokenDelivery::notch: return {Action::endThinking, reply};
    case SpokenDelivery::voice: return {Action::stopThinking, reply};
    case SpokenDelivery::bubble:
      return {(!reply->isStreaming && !isBusy) ? Action::showBubble : Action::holdForBubble, reply};
  }
  return {Action::wait, reply};
}

}  // namespace kestro
