#pragma once

// Form controls built from the view kit's own pieces: a switch, a menu-style picker, a slider,
// an adaptive grid, baseline-aligned rows and two-colour symbols.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/View.h"

namespace kestro::ui {

// An on/off switch: a capsule track with a round knob, the track in `tint` while on. Clicking
// anywhere on it flips the bound value. Its accessibility value reads "1" or "0".
struct ToggleOptions {
  Color tint = Color::rgb8(10, 132, 255);
  bool small = false;  // 32 x 18 instead of 40 x 22
};
View toggle(Binding<bool> isOn, ToggleOptions options = {});

// One line of a menu: an item with its title and tag, or a divider (no tag).
struct MenuEntry {
  std::string title;
  AnyValue tag;
  bool isDivider() const { return !tag.hasValue(); }
  static MenuEntry divider() { return {}; }
  template <typename T>
  static MenuEntry item(std::string title, T tag) {
    return {std::move(title), AnyValue::of(std::move(tag))};
  }
};

// A menu-style picker without a label: a button showing the selected item's title (empty when
// no item carries the selection's tag) that opens the list of entries; choosing an item writes
// its tag and closes the list. The list's items are identified "menuItem:<title>".
View menuPicker(AnyValue selection, std::vector<MenuEntry> entries,
                std::function<void(const AnyValue&)> choose);
template <typename T>
View menuPicker(Binding<T> selection, std::vector<MenuEntry> entries) {
  return menuPicker(AnyValue::of(selection()), std::move(entries),
                    [selection](const AnyValue& v) { selection.set(v.as<T>()); });
}

// A horizontal slider over [lower, upper]: pressing or dragging along the track writes the value
// under the pointer, rounded to `step` when given. A value outside the range (or not finite) is
// drawn at the nearer end; the knob never leaves the track.
View slider(Binding<double> value, double lower, double upper, std::optional<double> step = {},
            Color tint = Color::rgb8(10, 132, 255));
// The value a slider of that range and step takes at `fraction` (0...1) of its track.
double sliderValue(double fraction, double lower, double upper, std::optional<double> step);

// Columns of at least `minimumWidth`, as many as fit with `spacing` between them, sharing the
// width equally; cells fill rows in order, rows `rowSpacing` apart and as high as their highest
// cell, each cell centred in its slot.
struct GridColumn {
  double minimumWidth = 0;
  double spacing = 8;
};
View adaptiveGrid(std::vector<View> cells, GridColumn column, double rowSpacing = 8);

// A row whose children line up on the baseline of their first line of text.
View hstackFirstBaseline(std::vector<View> children, std::optional<double> spacing = std::nullopt);

// A symbol in palette rendering: its main shape in `primary`, its backing (the disc of
// "checkmark.circle.fill") in `secondary`. Symbols without a backing are drawn in `primary`.
View paletteSymbol(const std::string& name, Paint primary, Paint secondary);

}  // namespace kestro::ui
