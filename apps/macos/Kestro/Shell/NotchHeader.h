#pragma once

// The row above every tab of the open notch: the Home and Chat tabs, the voice activity badge
// and the settings button.

#include "Platform/UI/View.h"

namespace kestro {

enum class NotchTab;
class NotchViewModel;

struct HeaderView {
  // Switches to `tab` with the notch's spring.
  static void select(NotchViewModel& vm, NotchTab tab);
  // One button of the tabs pill; `current` is the view model's tab.
  static ui::View tabButton(NotchTab tab, NotchTab current, std::function<void()> action);
  static ui::View settingsButton(bool onSettings, std::function<void()> action);

  // Reads the NotchViewModel from the environment (and, through the badge, the voice capture,
  // chat store and narrator).
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

// The tutor's small avatar, the Home tab's icon: full strength when selected.
struct HomeMascot {
  bool isSelected = false;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace kestro
