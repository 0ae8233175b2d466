#pragma once

// The settings screen: a sidebar of panes and the selected pane, and the small blocks every pane
// is built from. Shown in the notch's settings tab and in the chat window's settings mode.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Chat/ReplyLanguage.h"
#include "Kestro/Screen/ChromiumBrowser.h"
#include "Kestro/Shell/ModifierKey.h"
#include "Kestro/Voice/AudioInputs.h"
#include "Kestro/Voice/SpeechScript.h"
#include "Platform/UI/View.h"

namespace kestro {

struct Bundle;
class ModifierShortcuts;
class Scheduler;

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
std::string subtitle(SettingsPane pane);
}  // namespace settings_pane

// Whether the sign-in state lets the developer pane show: a signed-in administrator.
bool showsDeveloperPane(const AuthStore::State& state);
// The pane shown for the stored choice: the developer pane falls back to the account pane for
// anyone else (the stored choice is kept); an unknown choice reads as the account pane.
SettingsPane shownPane(const std::string& stored, const AuthStore::State& state);

struct SidebarSection {
  std::optional<std::string> header;  // localized when `localizedHeader`
  bool localizedHeader = false;
  std::vector<SettingsPane> panes;
};
// The sidebar's four sections, built once.
const std::vector<SidebarSection>& sidebarSections();
// A section's panes the state lets show, in order.
std::vector<SettingsPane> visiblePanes(const SidebarSection& section, const AuthStore::State& state);

// "1.4.0 (0)": the short version and the build, with "dev" and "0" for missing keys.
std::string versionText(const Bundle& bundle);
// The sidebar footer, "Kestro " and the version text; not localized.
std::string versionFooter(const Bundle& bundle);
// A sidebar row's fill: white 0.1 when selected, 0.05 while hovered, clear otherwise.
ui::Color sidebarRowFill(bool selected, bool hovering);

// Needs AuthStore in the environment (and the objects its panes name); reads "chatInWindow";
// keeps the chosen pane in the user defaults under "settingsPane".
ui::View SettingsView();

// Building blocks of the panes.
ui::View SectionLabel(const std::string& text);
ui::View SettingsCard(std::vector<ui::View> content);
ui::View CardDivider();
ui::View SettingsRow(const std::string& title, const std::optional<std::string>& detail,
                     ui::View trailing);
ui::View SettingsLinkRow(const std::string& title, const std::optional<std::string>& detail,
                         bool isDestructive, bool showsArrow, std::function<void()> action);
// The switch at a row's trailing edge, bound straight to one Bool.
ui::View settingsSwitch(ui::Binding<bool> isOn);

struct ChangeButtonStyle {
  bool isActive = false;
  ui::View operator()(ui::View label, bool pressed) const;
};
struct LargeButtonStyle {
  ui::Color fill;
  ui::View operator()(ui::View label, bool pressed) const;
};

// The integrations pane's browser: the connected one (installed or not), else the preferred one;
// only a browser the bridge named can be disconnected.
struct IntegrationsBrowser {
  ChromiumBrowser browser;
  bool disconnectable = false;
};
std::optional<IntegrationsBrowser> integrationsBrowser(bool isConnected,
                                                      const std::optional<std::string>& connected,
                                                      const std::optional<ChromiumBrowser>& preferred);

// The panes.
ui::View GeneralPane();
ui::View InvitePane();
ui::View AccountPane();
ui::View ShortcutsPane();
ui::View VoicePane();
ui::View MicrophonePane();
ui::View IntegrationsPane();
ui::View DevPane();

// What "Quit Kestro" does: the Qt application's quit unless replaced (tests).
void setSettingsQuitHandler(std::function<void()> quit);

// The shortcut recorder's rules, shared by its rows.
enum class ShortcutKind { pushToTalk, textMode };
// "Press a key twice…" or "Hold the keys…".
std::string shortcutPrompt(ShortcutKind kind);
// The hint for a refused recording, none when the keys are accepted.
std::optional<std::string> shortcutRefusal(ShortcutKind kind, const std::vector<ModifierKey>& keys);
// Every key held so far in the gesture and now, in canonical order.
std::vector<ModifierKey> mergedKeys(const std::vector<ModifierKey>& pressed,
                                    const std::vector<ModifierKey>& held);

// The voice pane's rules.
// The caption under "Speak to me in" for a stored reply language.
std::string replyLanguageCaption(const std::string& stored);
// A speed chip's text in the interface language's number format: "1.25x", "1,25x".
std::string speedChipLabel(double speed);
// A chip is selected within 0.01 of the stored speed; never for a speed that is not finite.
bool speedChipSelected(double stored, double chip);
// The voice list that speaks a reply language.
SpeechScript::Language catalogueLanguage(ReplyLanguage language);
// The caption under the voice grid for a stored reply language.
std::string voiceGridCaption(const std::string& stored);

// The developer pane's texts.
// "1280×640 px · OCR 42 ms": the picture's size and the recognition time in whole milliseconds.
std::string captureSummary(int width, int height, std::chrono::nanoseconds duration);
// "0.15 s" in the interface language's number format, for a delay clamped to the slider's range.
std::string hoverDelayLabel(double seconds);

// The microphone pane's sources: the device list, the permission and a microphone. The pane
// takes them from the environment, or the desktop's own when none is there (tests put fakes).
struct MicrophoneSources {
  std::shared_ptr<AudioDeviceList> devices;
  std::shared_ptr<CapturePermission> permission;
  std::shared_ptr<AudioInput> input;
  Scheduler* main = nullptr;  // the main queue when null
  static std::shared_ptr<MicrophoneSources> desktop();
};
// The caption under the test button.
std::string microphoneTestCaption(MicrophoneTest::State state);
// How many of the 18 bars a level lights: bar i when level x 18 > i.
int litLevelBars(double level);
// The stored device when it is connected, else the empty id (the system default).
std::string selectedDeviceID(const std::string& stored, const std::vector<AudioInputRecord>& all);

}  // namespace kestro
