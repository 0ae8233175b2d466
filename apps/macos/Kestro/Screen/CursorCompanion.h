#pragma once

// The small drop that follows the pointer on a damped spring, tilts and stretches with its speed,
// squashes at every click, and says short texts in a bubble that grows out of it. One bubble
// shows at a time; further texts wait first-in, first-out. Both panels ignore the pointer, so
// clicks reach whatever lies below.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"
#include "Platform/UI/Geometry.h"

namespace kestro {

class UserDefaults;
class CompanionModel;
class CompanionBubbleModel;
namespace ui {
class Window;
}

class CursorCompanion {
 public:
  static constexpr const char* kIntroShownKey = "cursorCompanionIntroShown";

  // `defaults` and `main` default to the standard defaults and the main queue. Builds both
  // panels, shows nothing and starts nothing.
  CursorCompanion();
  CursorCompanion(UserDefaults* defaults, Scheduler* main);
  ~CursorCompanion();
  CursorCompanion(const CursorCompanion&) = delete;
  CursorCompanion& operator=(const CursorCompanion&) = delete;

  // The last value of the setting the delegate saw.
  bool isEnabled = false;
  // Set while the permission guide steers the drop: the point it flies to, none for the pointer.
  // Texts are dropped meanwhile.
  std::function<std::optional<ui::Point>()> guideTarget;

  // The drop's look and the bubble's state.
  const std::shared_ptr<CompanionModel> model;
  const std::shared_ptr<CompanionBubbleModel> bubble;
  // Centre of the drop and its velocity (points per second), global points.
  ui::Point position;
  ui::Point velocity;

  // Shows the drop beside the pointer and follows it, 120 steps a second. Only while stopped.
  void start();
  // Hides the drop and folds the bubble away without marking the intro as seen.
  void stop();
  void show() { start(); }
  void hide() { stop(); }
  bool isRunning() const { return timer_.has_value(); }
  // One step of the motion.
  void tick();
  ui::Window* panel() const { return panel_.get(); }
  ui::Window* bubblePanel() const { return bubblePanel_.get(); }

  // Shows `text`, or queues it while a bubble shows; an intro is dropped then instead.
  void say(const std::string& text, bool intro);
  // Folds the current bubble; with `markIntroSeen` an intro counts as seen from now on.
  void dismissBubble(bool markIntroSeen);
  // The answer to a spoken question: excerpted, and shown ahead of everything queued.
  void showAnswer(const std::string& text);
  // Places the bubble beside the drop, on its left when it does not fit on the right.
  void positionBubble();

  bool bubbleIsIntro() const { return bubbleIsIntro_; }
  const std::deque<std::string>& queued() const { return queued_; }

  // At most 280 characters: cut before a formula that straddles the cut, then at the last
  // sentence end beyond character 140 (plus " …") or the last space (plus "…").
  static std::string bubbleExcerpt(std::string_view text);
  // How long a text stays after it is typed.
  static Duration readingTime(std::string_view text, bool intro);
  // The pause between typed characters.
  static Duration typingInterval(std::string_view text);

 private:
  void expandBubble();
  void typeNext(Duration interval);
  void finishDismiss();
  void schedule(std::function<void(CursorCompanion&)> step, Duration delay);
  void after(Duration delay, std::function<void(CursorCompanion&)> step);
  void placeDrop();

  Scheduler& main() const;
  UserDefaults& defaults() const;
  ui::Point target() const;

  UserDefaults* defaults_;
  Scheduler* main_;
  std::unique_ptr<ui::Window> panel_;
  std::unique_ptr<ui::Window> bubblePanel_;
  std::vector<WorkItemRef> bubbleWork_;
  std::optional<Timer> timer_;
  std::vector<AnyCancellable> clickMonitors_;
  TimePoint lastTick_{};
  std::deque<std::string> queued_;
  bool bubbleIsIntro_ = false;
  std::shared_ptr<CursorCompanion*> alive_;
};

}  // namespace kestro
