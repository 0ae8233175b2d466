#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/AppLanguage.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Shell/Updater.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Media/QtAudio.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Workspace.h"

namespace kestro {

// The panes share the settings_detail helpers and its short names of the UI types.
using namespace settings_detail;

namespace {


// `launchedWith` is read by the pane each time it builds the row; the row's own choice lives
// as long as the row.
View LanguageRow(AppLanguage launchedWith) {
  return ui::component("LanguageRow", [launchedWith](Scope& s) {
    auto language = s.state<int>(std::function<int()>([] { return int(AppLanguage::current()); }));
    AppLanguage chosen = AppLanguage::Value(*language);
    bool differs = chosen != launchedWith;
    std::vector<View> trailing;
    if (differs)
      trailing.push_back(chipButton(localized("Reopen"), [] { relaunch(); }, {4, 10, 4, 10},
                                    "reopen"));
    std::vector<ui::MenuEntry> entries = {
        ui::MenuEntry::item(AppLanguage(AppLanguage::system).title(), int(AppLanguage::system)),
        ui::MenuEntry::divider(),
        ui::MenuEntry::item("English", int(AppLanguage::english)),
        ui::MenuEntry::item("Français", int(AppLanguage::french))};
    ui::Binding<int> pick{[language] { return *language; },
                          [language](const int& v) {
                            language.set(v);
                            AppLanguage(AppLanguage::Value(v)).apply();
                          }};
    trailing.push_back(ui::menuPicker(pick, entries).fixedSize().id("languagePicker"));
    return SettingsRow(localized("Language"),
                       differs ? localized("Kestro switches language when it reopens.")
                               : localized("Kestro follows your Mac unless you pick one."),
                       ui::hstack(std::move(trailing), VAlign::Center, 8));
  });
}

View CommunityRow(const std::string& title, const std::string& icon, std::function<void()> action) {
  return ui::component("CommunityRow", [title, icon, action](Scope& s) {
    auto hovering = s.state(false);
    View label = ui::hstack({View(BundledIcon{icon, "svg", false}).frame(16, 16),
                             ui::text(title).font(Font::system(12.5, FontWeight::Medium)),
                             ui::spacer(), arrowSymbol(*hovering)},
                            VAlign::Center, 10)
                     .padding(EdgeInsets{11, 14, 11, 14})
                     .background(ui::color(*hovering ? Color::white(1, 0.03) : Color::clear()))
                     .contentShape(Shape::rectangle());
    return plainButton(label, action)
        .onHover([hovering](bool inside) { hovering.set(inside); })
        .id("community:" + title);
  });
}

}  // namespace

View GeneralPane() {
  return ui::component("GeneralPane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    auto updater = s.observedObject<Updater>();
    if (!settings || !updater) return ui::empty();
    auto switchRow = [](const std::string& title, const std::string& detail,
                        ui::Binding<bool> b, const std::string& id) {
      return SettingsRow(title, detail, settingsSwitch(std::move(b)).id(id));
    };
    View checkNow =
        chipButton(localized("Check for updates"), [updater] { updater->checkForUpdates(); },
                   {4, 10, 4, 10}, "checkForUpdates")
            .disabled(!updater->canCheckForUpdates.get());
    return paneBody(
        {SectionLabel(localized("BEHAVIOR")),
         SettingsCard({LanguageRow(AppLanguage::current()), CardDivider(),
                       switchRow(localized("Show in Dock"),
                                 localized("Turn off to keep Kestro notch-only."),
                                 bind(settings, &AppSettings::showInDock), "showInDock"),
                       CardDivider(),
                       switchRow(localized("Cursor companion"),
                                 localized("A little drop that follows your pointer around."),
                                 bind(settings, &AppSettings::cursorCompanionEnabled),
                                 "cursorCompanionEnabled"),
                       CardDivider(),
                       switchRow(localized("Sound effects"),
                                 localized("A soft pop when the notch opens."),
                                 bind(settings, &AppSettings::soundsEnabled), "soundsEnabled"),
                       CardDivider(),
                       switchRow(localized("Haptic feedback"),
                                 localized("A tap on the trackpad when the notch opens."),
                                 bind(settings, &AppSettings::hapticsEnabled), "hapticsEnabled")}),
         SectionLabel(localized("UPDATES")),
         SettingsCard(
             {SettingsRow(localized("App version"),
                          localized("You're on version %@.", {versionText(Bundle::main())}),
                          checkNow),
              CardDivider(),
              switchRow(localized("Update automatically"),
                        localized("Check once a day and install on the next relaunch."),
                        bind(updater, &Updater::automaticallyChecks), "automaticallyChecks")}),
         SectionLabel(localized("COMMUNITY")),
         SettingsCard({CommunityRow("Discord", "discord", [] { openLink(communityChatURL()); }),
                       CardDivider(),
                       CommunityRow("Reddit", "reddit", [] { openLink(communityForumURL()); })}),
         SectionLabel(localized("SUPPORT")),
         SettingsCard({SettingsLinkRow(localized("Request a feature"),
                                       localized("Suggest an idea or vote on what's next."), false,
                                       true, [] { openLink(feedbackBoardURL()); })})});
  });
}

}  // namespace kestro
