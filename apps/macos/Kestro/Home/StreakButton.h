#pragma once

// The study-streak chip of the notch footer and its popover: the streak in large type, the next
// goal, the days of this week studied, and the longest streak.

#include <string>
#include <vector>

#include "Platform/UI/View.h"

namespace kestro {

// Reads the streak store from the environment.
struct StreakDetails {
  // "MO" ... "SU": the calendar's short weekday names, first two characters upper-cased, Monday
  // first; built once for the life of the process.
  static const std::vector<std::string>& weekdayLabels();
  // The same from Sunday-first names, for any locale's names.
  static std::vector<std::string> labelsFrom(const std::vector<std::string>& sundayFirst);
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a popover's content is a view
};

// Reads the streak store and the notch view model; while the details show, the notch is held
// open.
ui::View StreakButton();

}  // namespace kestro
