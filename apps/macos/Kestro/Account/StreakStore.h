#pragma once

// The study streak: its current and longest length from the synced streak row, and the week
// strip of days with a check-in. The strip and "studied today" follow the clock: they are
// recomputed at each local midnight and when the clock or the time zone changes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/Account/StoreWatch.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Sync/SyncDatabase.h"

namespace kestro {

using SyncDatabase = sync::Database;

class StreakStore : public ObservableObject {
 public:
  using Clock = std::chrono::system_clock;

  struct Day {
    Clock::time_point date;  // local midnight
    bool studied = false;
    bool isToday = false;
    bool operator==(const Day&) const = default;
  };

  struct Options {
    Scheduler* main = nullptr;                // the main queue
    std::function<Clock::time_point()> now;   // the system clock
    std::function<Calendar()> calendar;       // the current time zone's calendar; called off the main thread too
  };

  static const std::vector<int>& streakMilestones();

  StreakStore();
  explicit StreakStore(Options options);
  ~StreakStore() override;

  Published<int> current{this, 0};
  Published<int> longest{this, 0};
  Published<std::vector<Day>> week{this, {}};
  Published<bool> studiedToday{this, false};

  void attach(std::shared_ptr<SyncDatabase> db);
  // The first milestone above the current streak; past 100, seven more days.
  int nextGoal() const;
  // Recomputes the published values from the last rows received.
  void refresh();

  // Monday to Saturday of the week of `now`, then the Sunday before that Monday.
  static std::vector<Day> buildWeek(const std::vector<Clock::time_point>& checkIns, Clock::time_point now,
                                    const Calendar& calendar);
  // A stored check-in date: date-times with or without fractional seconds or zone (UTC then), or
  // a plain date (local midnight).
  static std::optional<Clock::time_point> parseCheckInDate(const std::string& text, const Calendar& calendar);

 private:
  Calendar calendar() const;
  Clock::time_point now() const;
  void watchTheDay();

  Options options_;
  std::optional<std::pair<int, int>> streak_;
  std::vector<Clock::time_point> checkIns_;
  Timer dayWatch_;
  Clock::time_point shownDay_{};
  std::string shownZone_;
  std::shared_ptr<StreakStore*> alive_;  // for the day timer
  // Last: they end before the rest of the store.
  StoreWatch streakWatch_, checkInWatch_;
};

}  // namespace kestro
