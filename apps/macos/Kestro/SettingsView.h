#pragma once

// The settings screen: a list of panes and the selected pane.

#include <optional>
#include <string>

#include "Platform/UI/View.h"

namespace kestro {

enum class SettingsPane {
  account,
  general,
  invite,
  voice,
  microphone,
  shortcuts,
  integrations,
  dev
};

namespace settings_pane {
inline constexpr SettingsPane allCases[] = {SettingsPane::account,      SettingsPane::general,
                                            SettingsPane::invite,       SettingsPane::voice,
                                            SettingsPane::microphone,   SettingsPane::shortcuts,
                                            SettingsPane::integrations, SettingsPane::dev};
std::string rawValue(SettingsPane pane);
std::optional<SettingsPane> fromRawValue(const std::string& raw);
std::string title(SettingsPane pane);
}  // namespace settings_pane

// Reads the sign-in store and the environment flag "chatInWindow"; keeps the selected pane in
// the user defaults under "settingsPane".
ui::View SettingsView();

}  // namespace kestro
