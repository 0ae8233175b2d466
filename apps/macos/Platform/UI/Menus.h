#pragma once

// The status item (system tray) with its menu, and the application's main menu with key
// equivalents. Linux has no global menu bar, so the main menu lives as data: windows offer it
// the keys the views did not take.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/View.h"

namespace kestro::ui {

struct MenuItem {
  std::string title;
  std::function<void()> action = {};  // none: the item is disabled
  std::optional<KeyEquivalent> key = {};
  bool separator = false;

  static MenuItem separatorItem() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

class StatusItem {
 public:
  // A tray icon drawn from a system symbol, with its menu.
  StatusItem(std::string symbolName, std::string accessibilityDescription,
             std::vector<MenuItem> menu);
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;
  ~StatusItem();

  // False when the desktop shows no system tray; the item then stays hidden.
  bool isAvailable() const;
  bool isVisible() const;
  const std::vector<MenuItem>& items() const { return items_; }
  const std::string& accessibilityDescription() const { return description_; }
  // Runs the enabled item with this title, as choosing it in the menu would.
  bool perform(const std::string& title);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<MenuItem> items_;
  std::string description_;
};

class MainMenu {
 public:
  static MainMenu& shared();
  void install(std::vector<Menu> menus) { menus_ = std::move(menus); }
  const std::vector<Menu>& menus() const { return menus_; }
  // Runs the enabled item whose key equivalent this is; false when none matches.
  bool performKeyEquivalent(const KeyEquivalent& k);
  bool perform(const std::string& menu, const std::string& item);

 private:
  std::vector<Menu> menus_;
};

}  // namespace kestro::ui
