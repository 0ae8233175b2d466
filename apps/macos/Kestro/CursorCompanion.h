#pragma once

// The small drop that follows the pointer and can say short texts in a bubble. One bubble shows
// at a time; further texts wait first-in, first-out. The drawing arrives with the companion
// views; this holds its state, the bubble queue and its timing.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"
#include "Platform/UI/Geometry.h"

namespace kestro {

class UserDefaults;
class CompanionModel;
namespace ui {
class Window;
}

class CursorCompanion : public ObservableObject {
 public:
  static constexpr const char* kIntroShownKey = "cursorCompanionIntroShown";

  // `defaults` and `main` default to the standard defaults and the main queue.
  CursorCompanion();
  CursorCompanion(UserDefaults* defaults, Scheduler* main);
  ~CursorCompanion() override;

  bool isEnabled = false;
  // Set while the permission guide steers the drop: the point it flies to, none for the pointer.
  // Texts are dropped meanwhile.
  std::function<std::optional<ui::Point>()> guideTarget;

  Published<bool> isShown{this, false};
  // The drop's look.
  const std::shared_ptr<CompanionModel> model;
  // Centre of the drop and its velocity (points per second), global points.
  ui::Point position;
  ui::Point velocity;
  // The text of the bubble on screen (opening, holding or folding); none when idle.
  Published<std::optional<std::string>> bubbleText{this, std::nullopt};

  // Shows the drop beside the pointer and follows it on a damped spring, 120 steps a second.
  void start();
  // Hides the drop and folds the bubble away without marking the intro as seen.
  void stop();
  void show() { start(); }
  void hide() { stop(); }
  // One step of the motion.
  void tick();
  // The drop panel, once started.
  ui::Window* panel() const { return panel_.get(); }

  // Shows `text`, or queues it while a bubble shows; an intro is dropped then instead.
  void say(const std::string& text, bool intro);
  // Folds the current bubble; with `markIntroSeen` an intro counts as seen from now on.
  void dismissBubble(bool markIntroSeen);
  // The answer to a spoken question: excerpted, and shown ahead of everything queued.
  void showAnswer(const std::string& text);

  bool bubbleIsIntro() const { return bubbleIsIntro_; }
  bool isFolding() const { return folding_; }
  const std::deque<std::string>& queued() const { return queued_; }

  // At most 280 characters: cut before a formula that straddles the cut, then at the last
  // sentence end beyond character 140 (plus " …") or the last space (plus "…").
  static std::string bubbleExcerpt(std::string_view text);
  // How long a text stays after it is typed.
  static Duration readingTime(std::string_view text, bool intro);

 private:
  void finishDismiss();

  Scheduler& main() const;
  ui::Point target() const;

  UserDefaults* defaults_;
  Scheduler* main_;
  std::unique_ptr<ui::Window> panel_;
  std::optional<Timer> timer_;
  AnyCancellable clicks_;
  TimePoint lastTick_{};
  std::deque<std::string> queued_;
  bool bubbleIsIntro_ = false;
  bool folding_ = false;
  WorkItemRef readingWork_;
  std::shared_ptr<CursorCompanion*> alive_;
};

}  // namespace kestro
