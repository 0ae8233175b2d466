#include "Kestro/Account/StreakStore.h"

#include <limits>

#include "Kestro/Account/StoreWatch.h"

#include <algorithm>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Thread.h"

namespace kestro {
namespace {

const Logger& streakStoreLog() {
  static const Logger log("streak");
  return log;
}

// How often the store looks whether the day or the time zone changed under it.
constexpr Duration kDayCheck = seconds(30);

}  // namespace

const std::vector<int>& StreakStore::streakMilestones() {
  static const std::vector<int> m = {3, 5, 7, 14, 21, 30, 60, 100};
  return m;
}

StreakStore::StreakStore() : StreakStore(Options{}) {}

StreakStore::StreakStore(Options options) : options_(std::move(options)), alive_(std::make_shared<StreakStore*>(this)) {
  if (!options_.main) options_.main = &mainQueue();
  week = buildWeek({}, now(), calendar());
  shownDay_ = calendar().startOfDay(now());
  shownZone_ = calendar().timeZoneId();
}

StreakStore::~StreakStore() {
  *alive_ = nullptr;
}

Calendar StreakStore::calendar() const {
  return options_.calendar ? options_.calendar() : Calendar::current();
}

StreakStore::Clock::time_point StreakStore::now() const {
  return options_.now ? options_.now() : Clock::now();
}

int StreakStore::nextGoal() const {
  for (int m : streakMilestones())
    if (m > current.get()) return m;
  // The stored streak is unchecked: a length near the largest int keeps the largest int.
  constexpr int kLargest = std::numeric_limits<int>::max();
  return current.get() > kLargest - 7 ? kLargest : current.get() + 7;
}

std::vector<StreakStore::Day> StreakStore::buildWeek(const std::vector<Clock::time_point>& checkIns,
                                                     Clock::time_point now, const Calendar& cal) {
  auto today = cal.startOfDay(now);
  auto first = cal.startOfDay(cal.addingDays(today, 1 - cal.weekday(today)));
  std::vector<Day> days;
  for (int i : {1, 2, 3, 4, 5, 6, 0}) {
    auto date = cal.startOfDay(cal.addingDays(first, i));
    bool studied = std::any_of(checkIns.begin(), checkIns.end(),
                               [&](Clock::time_point c) { return cal.startOfDay(c) == date; });
    days.push_back(Day{date, studied, date == today});
  }
  return days;
}

std::optional<StreakStore::Clock::time_point> StreakStore::parseCheckInDate(const std::string& text,
                                                                          const Calendar& cal) {
  std::string t = text;
  std::replace(t.begin(), t.end(), ' ', 'T');
  if (auto d = parseInternetDateTime(t, true)) return d;
  if (auto d = parseInternetDateTime(t, false)) return d;
  if (auto d = parseInternetDateTime(t + "Z", false)) return d;
  // A plain date: local midnight.
  if (text.size() < 10) return std::nullopt;
  auto digitsAt = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!digitsAt(0, 4, y) || text[4] != '-' || !digitsAt(5, 2, m) || text[7] != '-' || !digitsAt(8, 2, d))
    return std::nullopt;
  return cal.date(y, m, d);
}

void StreakStore::refresh() {
  Calendar cal = calendar();
  auto at = now();
  current = streak_ ? streak_->first : 0;
  longest = std::max(streak_ ? streak_->second : 0, current.get());
  week = buildWeek(checkIns_, at, cal);
  auto today = cal.startOfDay(at);
  studiedToday = std::any_of(checkIns_.begin(), checkIns_.end(),
                             [&](Clock::time_point c) { return cal.startOfDay(c) == today; });
  shownDay_ = today;
  shownZone_ = cal.timeZoneId();
}

void StreakStore::watchTheDay() {
  std::weak_ptr<StreakStore*> weak = alive_;
  dayWatch_ = options_.main->scheduleTimer(kDayCheck, [weak] {
    auto a = weak.lock();
    if (!a || !*a) return;
    StreakStore& self = **a;
    Calendar cal = self.calendar();
    if (cal.startOfDay(self.now()) != self.shownDay_ || cal.timeZoneId() != self.shownZone_) self.refresh();
  });
}

void StreakStore::attach(std::shared_ptr<SyncDatabase> db) {
  streakWatch_.stop();
  checkInWatch_.stop();
  if (!dayWatch_.isValid()) watchTheDay();
  if (!db) return;
  // The two watches run side by side; either may fail alone.
  streakWatch_ = StoreWatch::start<std::pair<int, int>>(
      db, "SELECT current_streak, longest_streak FROM streak LIMIT 1", {},
      [](const sync::SqlCursor& c) {
        return std::pair<int, int>(static_cast<int>(c.optionalInt("current_streak").value_or(0)),
                                   static_cast<int>(c.optionalInt("longest_streak").value_or(0)));
      },
      streakStoreLog(), "Couldn't watch the streak: ", *options_.main, [this](std::vector<std::pair<int, int>> rows) {
        streak_ = rows.empty() ? std::nullopt : std::optional<std::pair<int, int>>(rows.front());
        refresh();
      });
  // The dates are parsed in the watch's task, with the calendar of the moment they arrive; the
  // main queue only stores them.
  checkInWatch_ = StoreWatch::start<std::optional<std::string>, std::vector<Clock::time_point>>(
      db, "SELECT check_in_date FROM check_in ORDER BY check_in_date DESC LIMIT 21", {},
      [](const sync::SqlCursor& c) { return c.optionalText("check_in_date"); }, streakStoreLog(),
      "Couldn't watch check-ins: ", *options_.main,
      [this](std::vector<Clock::time_point> dates) {
        checkIns_ = std::move(dates);
        refresh();
      },
      [calendarOf = options_.calendar](std::vector<std::optional<std::string>> rows) {
        Calendar cal = calendarOf ? calendarOf() : Calendar::current();
        std::vector<Clock::time_point> dates;
        for (const auto& text : rows)
          if (text)
            if (auto d = parseCheckInDate(*text, cal)) dates.push_back(*d);
        return dates;
      });
}

}  // namespace kestro
