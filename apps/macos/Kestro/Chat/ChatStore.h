#pragma once

// The application's model of the tutor conversation: mirrors the supervisor's snapshots as chat
// messages, sends questions and step turns, and remembers which solution steps were revealed.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Chat/ChatMessage.h"
#include "Kestro/Screen/InkGesture.h"
#include "Platform/Foundation/Publisher.h"

namespace kestro {

class UserDefaults;

class ChatStore : public ObservableObject {
 public:
  using Revealed = std::map<std::string, std::set<int>>;

  static constexpr const char* kRevealedKey = "solveRevealedSteps";
  static constexpr const char* kUnreachable = "Couldn't reach the tutor. Try again in a moment.";

  // `main` is where snapshots, status and failed turns are applied (the main queue by default).
  explicit ChatStore(AgentHarness& harness, UserDefaults* defaults = nullptr, Scheduler* main = nullptr);
  ~ChatStore();

  Published<std::vector<ChatMessage>> messages{this, {}};
  Published<bool> isBusy{this, false};
  Published<std::optional<std::string>> problem{this, std::nullopt};
  Published<Revealed> revealed{this, {}};

  void send(const std::string& text, const std::optional<InkGesture>& mark = std::nullopt);
  void cancel();
  void answerStep(int step, const std::string& text);
  void askAboutStep(int step, const std::string& text);
  void reveal(int step, const std::string& cardID);
  SolveProgress progress(const SolveCard& card) const;

  AgentHarness& harness() const { return harness_; }

 private:
  void apply(const agent::Snapshot& snapshot);
  void applyStatus(const AgentHarness::Status& status);
  void sendStepTurn(int step, const char* kind, const std::string& text);
  Revealed loadRevealed() const;
  void saveRevealed(const Revealed& value);

  AgentHarness& harness_;
  UserDefaults& defaults_;
  Scheduler& main_;
  std::shared_ptr<ChatStore*> alive_;
  // The way from a turn's completion, on the network thread, to main_; cut when the store goes
  // away, since main_ may go with it.
  struct MainLink;
  std::shared_ptr<MainLink> link_;
  CancellableSet cancellables_;
};

}  // namespace kestro
