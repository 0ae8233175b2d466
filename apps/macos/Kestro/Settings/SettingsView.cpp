#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Shell/AppDelegate.h"
#include "Kestro/Shell/AppLanguage.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/AudioInputs.h"
#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Chat/ChatView.h"
#include "Kestro/Account/Endpoints.h"
#include "Kestro/Screen/ScreenCapture.h"
#include "Kestro/Shell/ModifierShortcuts.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Chat/ReplyLanguage.h"
#include "Kestro/Voice/SpeechVoice.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/Shell/NotchFooter.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StudyLevel.h"
#include "Kestro/Shell/Styles.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Account/UserAvatar.h"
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

using ui::Alignment;
using ui::Color;
using ui::EdgeInsets;
using ui::Font;
using ui::FontWeight;
using ui::HAlign;
using ui::Scope;
using ui::Shape;
using ui::VAlign;
using ui::View;
using ui::localized;

namespace {

// A flexible frame that fills the available width, its content at the leading edge.
View fillWidth(View v, Alignment a = Alignment::leading()) {
  return v.frame(View::Flex{{}, {}, ui::kInfinity, {}, {}, {}, a});
}

View plainButton(View label, std::function<void()> action) {
  return ui::button(std::move(label), std::move(action)).buttonStyle(ui::plainButtonStyleLabel);
}

// A Bool or other value of a store's preference, read and written through it.
template <class Owner, class T>
ui::Binding<T> bind(std::shared_ptr<Owner> owner, Preference<T> Owner::*member) {
  return {[owner, member] { return ((*owner).*member).get(); },
          [owner, member](const T& v) { ((*owner).*member).set(v); }};
}

View arrowSymbol(bool hovering) {
  return ui::symbol("arrow.up.right")
      .font(Font::system(10, FontWeight::Bold))
      .foregroundStyle(Color::white(1, hovering ? 0.8 : 0.35));
}

std::function<void()>& quitHandler() {
  static std::function<void()> f;
  return f;
}

void openLink(const Url& url) {
  ui::openURL(url.text);
}

// A pane's captions and cards, one under the other with 8 points above each, as the shell
// stacks them in its column.
View paneBody(std::vector<View> views) {
  for (View& v : views) v = v.paddingTop(8);
  return ui::vstack(std::move(views), HAlign::Leading, 0);
}

}  // namespace

void setSettingsQuitHandler(std::function<void()> quit) {
  quitHandler() = std::move(quit);
}

// Panes and their order ---------------------------------------------------------------------

namespace settings_pane {

std::string rawValue(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::account:
      return "account";
    case SettingsPane::general:
      return "general";
    case SettingsPane::invite:
      return "invite";
    case SettingsPane::voice:
      return "voice";
    case SettingsPane::microphone:
      return "microphone";
    case SettingsPane::shortcuts:
      return "shortcuts";
    case SettingsPane::integrations:
      return "integrations";
    case SettingsPane::dev:
      return "dev";
  }
  return "account";
}

std::optional<SettingsPane> fromRawValue(const std::string& raw) {
  for (SettingsPane p : allCases)
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

std::string title(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::account:
      return localized("Account");
    case SettingsPane::general:
      return localized("General");
    case SettingsPane::invite:
      return localized("Invite friends");
    case SettingsPane::voice:
      return localized("Voice");
    case SettingsPane::microphone:
      return localized("Microphone");
    case SettingsPane::shortcuts:
      return localized("Shortcuts");
    case SettingsPane::integrations:
      return localized("Integrations");
    case SettingsPane::dev:
      return localized("Dev");
  }
  return {};
}

std::string subtitle(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::account:
      return localized("Your Kestro account and study profile.");
    case SettingsPane::general:
      return localized("How Kestro behaves on your Mac.");
    case SettingsPane::invite:
      return localized("Study together with your friends.");
    case SettingsPane::voice:
      return localized("Ask questions out loud.");
    case SettingsPane::microphone:
      return localized("Which microphone Kestro listens through.");
    case SettingsPane::shortcuts:
      return localized("The keys that summon Kestro.");
    case SettingsPane::integrations:
      return localized("Where Kestro can help you study.");
    case SettingsPane::dev:
      return localized("For working on Kestro: Debug builds and admins.");
  }
  return {};
}

}  // namespace settings_pane

bool showsDeveloperPane(const AuthStore::State& state) {
  return state.kind == AuthStore::State::Kind::signedIn && state.user && state.user->isAdmin();
}

SettingsPane shownPane(const std::string& stored, const AuthStore::State& state) {
  SettingsPane pane = settings_pane::fromRawValue(stored).value_or(SettingsPane::account);
  if (pane == SettingsPane::dev && !showsDeveloperPane(state)) return SettingsPane::account;
  return pane;
}

const std::vector<SidebarSection>& sidebarSections() {
  static const std::vector<SidebarSection> sections = {
      {std::nullopt, false, {SettingsPane::account, SettingsPane::general, SettingsPane::invite}},
      {"KESTRO", false, {SettingsPane::voice, SettingsPane::microphone, SettingsPane::shortcuts}},
      {"CONNECT", true, {SettingsPane::integrations}},
      {"DEV", false, {SettingsPane::dev}},
  };
  return sections;
}

std::vector<SettingsPane> visiblePanes(const SidebarSection& section,
                                       const AuthStore::State& state) {
  std::vector<SettingsPane> out;
  for (SettingsPane p : section.panes)
    if (p != SettingsPane::dev || showsDeveloperPane(state)) out.push_back(p);
  return out;
}

std::string versionText(const Bundle& bundle) {
  return bundle.infoString("CFBundleShortVersionString").value_or("dev") + " (" +
         bundle.infoString("CFBundleVersion").value_or("0") + ")";
}

std::string versionFooter(const Bundle& bundle) {
  return "Kestro " + versionText(bundle);
}

Color sidebarRowFill(bool selected, bool hovering) {
  if (selected) return Color::white(1, 0.1);
  if (hovering) return Color::white(1, 0.05);
  return Color::clear();
}

// Building blocks ---------------------------------------------------------------------------

View SectionLabel(const std::string& text) {
  return ui::text(text)
      .font(Font::system(10, FontWeight::Semibold).kerned(1.2))
      .foregroundStyle(Color::white(1, 0.4))
      .padding(EdgeInsets{18, 0, 8, 0})
      .paddingLeading(4);
}

View SettingsCard(std::vector<View> content) {
  Shape card = Shape::roundedRectangle(12);
  return ui::vstack(std::move(content), HAlign::Center, 0)
      .background(ui::fill(card, Color::white(0.15)))
      .overlay(ui::strokeBorder(card, Color::white(1, 0.06), 1).allowsHitTesting(false));
}

View CardDivider() {
  return ui::color(Color::white(1, 0.06)).frame(std::nullopt, 1);
}

namespace {
View titleAndDetail(const std::string& title, const std::optional<std::string>& detail,
                    std::optional<Color> titleColor = std::nullopt) {
  View t = ui::text(title).font(Font::system(12.5, FontWeight::Medium));
  if (titleColor) t = t.foregroundStyle(*titleColor);
  std::vector<View> lines = {t};
  if (detail)
    lines.push_back(ui::text(*detail)
                        .font(Font::system(11))
                        .foregroundStyle(Color::white(1, 0.4))
                        .id("rowDetail:" + title));
  return ui::vstack(std::move(lines), HAlign::Leading, 2);
}
}  // namespace

View SettingsRow(const std::string& title, const std::optional<std::string>& detail,
                 View trailing) {
  return ui::hstack({titleAndDetail(title, detail), ui::spacer(8), std::move(trailing)},
                    VAlign::Center, 12)
      .padding(EdgeInsets{11, 14, 11, 14});
}

View SettingsLinkRow(const std::string& title, const std::optional<std::string>& detail,
                     bool isDestructive, bool showsArrow, std::function<void()> action) {
  return ui::component("SettingsLinkRow", [title, detail, isDestructive, showsArrow,
                                           action](Scope& s) {
    auto hovering = s.state(false);
    std::vector<View> items = {
        titleAndDetail(title, detail,
                       isDestructive ? Color::rgb8(255, 107, 94) : Color::white()),
        ui::spacer()};
    if (!isDestructive && showsArrow) items.push_back(arrowSymbol(*hovering));
    View label = ui::hstack(std::move(items))
                     .padding(EdgeInsets{11, 14, 11, 14})
                     .background(ui::color(*hovering ? Color::white(1, 0.03) : Color::clear()))
                     .contentShape(Shape::rectangle());
    return plainButton(label, action)
        .onHover([hovering](bool inside) { hovering.set(inside); })
        .id("linkRow:" + title);
  });
}

View settingsSwitch(ui::Binding<bool> isOn) {
  return ui::toggle(std::move(isOn), {Palette::periwinkle, true});
}

View ChangeButtonStyle::operator()(View label, bool pressed) const {
  return label.font(Font::system(11, FontWeight::Semibold))
      .foregroundStyle(isActive ? Color::white() : Palette::charcoal)
      .paddingHorizontal(10)
      .frame(std::nullopt, 22)
      .background(ui::fill(Shape::capsule(), Color::white(1, isActive ? 0.15 : 0.9)))
      .scaleEffect(pressed ? 0.96 : 1);
}

View LargeButtonStyle::operator()(View label, bool pressed) const {
  Color f = fill;
  if (pressed) f.alpha *= 0.85;
  return label.font(Font::system(13, FontWeight::Semibold))
      .foregroundStyle(Palette::charcoal)
      .padding(EdgeInsets{10, 22, 10, 22})
      .background(ui::fill(Shape::capsule(), f))
      .scaleEffect(pressed ? 0.97 : 1);
}

// The shell -------------------------------------------------------------------------------

namespace {

View paneIcon(SettingsPane pane, bool selected, const AuthStore::State& state) {
  if (pane == SettingsPane::account && state.kind == AuthStore::State::Kind::signedIn)
    return UserAvatar(state.user, 18).frame(16, std::nullopt).id("sidebarAvatar");
  Color tint = selected ? Palette::periwinkle : Color::white(1, 0.6);
  if (pane == SettingsPane::general)
    return View(BundledIcon{"settings", "svg", true})
        .frame(13, 13)
        .foregroundStyle(tint)
        .frame(16, std::nullopt);
  static const std::map<SettingsPane, std::string> symbols = {
      {SettingsPane::account, "person.crop.circle.fill"},
      {SettingsPane::invite, "gift.fill"},
      {SettingsPane::voice, "waveform"},
      {SettingsPane::microphone, "mic.fill"},
      {SettingsPane::shortcuts, "command"},
      {SettingsPane::integrations, "puzzlepiece.extension.fill"},
      {SettingsPane::dev, "hammer.fill"}};
  return ui::symbol(symbols.at(pane))
      .font(Font::system(12, FontWeight::Semibold))
      .foregroundStyle(tint)
      .frame(16, std::nullopt);
}

View SidebarItem(SettingsPane pane, bool isSelected, const AuthStore::State& state,
                 std::function<void()> action) {
  return ui::component("SidebarItem", [pane, isSelected, state, action](Scope& s) {
    auto hovering = s.state(false);
    View label =
        ui::hstack({paneIcon(pane, isSelected, state),
                    ui::text(settings_pane::title(pane))
                        .font(Font::system(12.5, FontWeight::Medium))
                        .foregroundStyle(Color::white(1, isSelected ? 1 : 0.75)),
                    ui::spacer()},
                   VAlign::Center, 10)
            .paddingHorizontal(10)
            .frame(std::nullopt, 36)
            .background(ui::fill(Shape::roundedRectangle(8), sidebarRowFill(isSelected, *hovering))
                            .id("paneFill-" + settings_pane::rawValue(pane)))
            .contentShape(Shape::rectangle());
    View row = plainButton(label, action)
                   .onHover([hovering](bool inside) { hovering.set(inside); })
                   .id("sidebarRow-" + settings_pane::rawValue(pane));
    return isSelected ? row.accessibilityAddTraits(ui::AccessibilityTraits::Selected) : row;
  });
}

View SettingsSidebar(SettingsPane selection, const AuthStore::State& state,
                     std::function<void(SettingsPane)> select) {
  std::vector<View> items;
  for (const SidebarSection& section : sidebarSections()) {
    auto panes = visiblePanes(section, state);
    if (section.header && !panes.empty())
      items.push_back(
          SectionLabel(section.localizedHeader ? localized(*section.header) : *section.header)
              .paddingLeading(6)
              .id("sidebarHeader-" + *section.header));
    for (SettingsPane p : panes)
      items.push_back(SidebarItem(p, p == selection, state, [select, p] { select(p); })
                          .id("pane-" + settings_pane::rawValue(p)));
  }
  items.push_back(ui::spacer());
  items.push_back(ui::text(versionFooter(Bundle::main()))
                      .font(Font::system(10))
                      .foregroundStyle(Color::white(1, 0.3))
                      .paddingLeading(10)
                      .id("versionFooter"));
  return ui::vstack(std::move(items), HAlign::Leading, 2)
      .padding(EdgeInsets{24, 10, 16, 10})
      .background(ui::color(Color::white(0.09)));
}

View paneContent(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::account:
      return AccountPane();
    case SettingsPane::general:
      return GeneralPane();
    case SettingsPane::invite:
      return InvitePane();
    case SettingsPane::voice:
      return VoicePane();
    case SettingsPane::microphone:
      return MicrophonePane();
    case SettingsPane::shortcuts:
      return ShortcutsPane();
    case SettingsPane::integrations:
      return IntegrationsPane();
    case SettingsPane::dev:
      return DevPane();
  }
  return ui::empty();
}

}  // namespace

View SettingsView() {
  return ui::component("SettingsView", [](Scope& s) {
    auto auth = s.observedObject<AuthStore>();
    bool inWindow = s.environment<bool>(kChatInWindow, false);
    auto stored = s.storedState<std::string>("settingsPane", "account");
    AuthStore::State state = auth ? auth->state.get() : AuthStore::State::signedOut();
    SettingsPane pane = shownPane(*stored, state);

    View column =
        fillWidth(ui::vstack({ui::text(settings_pane::title(pane))
                                  .font(Font::system(17, FontWeight::Semibold))
                                  .id("paneTitle"),
                              ui::text(settings_pane::subtitle(pane))
                                  .font(Font::system(12))
                                  .foregroundStyle(Palette::mutedWhite)
                                  .paddingTop(3)
                                  .id("paneSubtitle"),
                              paneContent(pane)},
                             HAlign::Leading, 0)
                      .padding(EdgeInsets{28, 24, 20, 24}),
                  Alignment::topLeading())
            .id("paneColumn-" + settings_pane::rawValue(pane));
    View body =
        ui::hstack({SettingsSidebar(pane, state,
                                    [stored](SettingsPane p) {
                                      stored.set(settings_pane::rawValue(p));
                                    })
                        .frame(180, std::nullopt),
                    ui::color(Color::white(1, 0.06)).frame(1, std::nullopt),
                    ui::scrollView(column).id("paneScroll")},
                   VAlign::Center, 0)
            .background(ui::color(Color::white(0.11)));
    if (!inWindow)
      body = body.overlay(View(HeaderFade{}).allowsHitTesting(false).id("settingsHeaderFade"),
                          Alignment::top());
    return body.id("SettingsView");
  });
}

// General ---------------------------------------------------------------------------------

namespace {

View chipButton(const std::string& title, std::function<void()> action, EdgeInsets padding,
                const std::string& id) {
  return ui::button(ui::text(title), std::move(action))
      .buttonStyle(ChipButtonStyle{padding})
      .id(id);
}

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

// Invite ----------------------------------------------------------------------------------

View InvitePane() {
  View share =
      View(ShareInviteButton{ui::hstack({ui::symbol("gift.fill"), ui::text(localized("Invite friends"))},
                                        VAlign::Center, 6)})
          .buttonStyle(LargeButtonStyle{Palette::periwinkle})
          .paddingTop(10)
          .id("inviteShare");
  View block = fillWidth(
      ui::vstack({ui::text(localized("Studying is better together."))
                      .font(Font::system(13.5, FontWeight::Semibold)),
                  ui::text(localized("Send your friends a link to Kestro by Messages, Mail or AirDrop."))
                      .font(Font::system(11.5))
                      .foregroundStyle(Palette::mutedWhite),
                  share},
                 HAlign::Leading, 6)
          .padding(16));
  return paneBody(
      {SectionLabel(localized("INVITE")), SettingsCard({block}),
       SectionLabel(localized("GET THE APPS")),
       SettingsCard({SettingsLinkRow(localized("Kestro for iPhone & iPad"), "App Store", false, true,
                                     [] { openLink(appStoreURL()); }),
                     CardDivider(),
                     SettingsLinkRow(localized("Kestro for Android"), "Google Play", false, true,
                                     [] { openLink(playStoreURL()); })})});
}

// Account ---------------------------------------------------------------------------------

namespace {

size_t perceivedLength(const std::string& text) {
  return graphemeClusterRanges(text).size();
}

// A profile picker: "Not set" first while unset, then the options by title.
template <class E>
View profilePicker(std::optional<E> current, const std::vector<E>& options,
                   std::function<void(E)> choose, const std::string& id) {
  std::vector<ui::MenuEntry> entries;
  if (!current) entries.push_back(ui::MenuEntry::item(localized("Not set"), -1));
  for (E option : options) entries.push_back(ui::MenuEntry::item(title(option), int(option)));
  int selected = current ? int(*current) : -1;
  return ui::menuPicker(ui::AnyValue::of(selected), entries,
                        [choose](const ui::AnyValue& v) {
                          int raw = v.as<int>();
                          if (raw >= 0) choose(E(raw));
                        })
      .fixedSize()
      .id(id);
}

View MobileAppPromo(std::function<void()> onClose) {
  return ui::component("MobileAppPromo", [onClose](Scope& s) {
    auto closeHovered = s.state(false);
    View qr = View(BundledIcon{"mobile-app-qr", "svg", false})
                  .frame(88, 88)
                  .clipShape(Shape::roundedRectangle(8))
                  .accessibilityLabel(localized("QR code to get the Kestro app"));
    View shareLink =
        View(ShareInviteButton{
                 ui::hstack({ui::symbol("square.and.arrow.up"), ui::text(localized("Share link"))},
                            VAlign::Center, 5)
                     .font(Font::system(11.5, FontWeight::Medium)),
                 {{ShareInviteButton::Item::Kind::url, mobileAppLinkURL().text}}})
            .buttonStyle(ChipButtonStyle{{4, 10, 4, 10}})
            .id("promoShare");
    View close =
        plainButton(ui::symbol("xmark")
                        .font(Font::system(9, FontWeight::Bold))
                        .foregroundStyle(Color::white(1, *closeHovered ? 0.8 : 0.4))
                        .frame(18, 18)
                        .background(ui::fill(Shape::circle(),
                                             Color::white(1, *closeHovered ? 0.1 : 0.05)))
                        .contentShape(Shape::circle()),
                    onClose)
            .onHover([closeHovered](bool inside) { closeHovered.set(inside); })
            .help(localized("Hide"))
            .id("promoClose");
    View texts = ui::vstack(
        {ui::text(localized("Keep studying on your phone")).font(Font::system(12.5, FontWeight::Medium)),
         ui::text(localized("Scan with your phone's camera to get the Kestro app. Your courses sync, "
                            "so you can keep learning them anywhere."))
             .font(Font::system(11))
             .foregroundStyle(Color::white(1, 0.4))
             .fixedSize(false, true),
         ui::spacer(8), shareLink},
        HAlign::Leading, 4);
    return fillWidth(ui::hstack({qr, texts, ui::spacer(0), close}, VAlign::Top, 14).padding(14))
        .id("mobileAppPromo");
  });
}

View ProfileCard(const std::string& userId) {
  return ui::component("ProfileCard", [userId](Scope& s) {
    auto store = s.observedObject<ProfileStore>();
    auto dismissed = s.storedState<bool>("mobileAppPromoDismissed", false);
    std::optional<ProfileStore::Profile> profile =
        store ? store->profile.get() : std::optional<ProfileStore::Profile>();
    std::string storedName = profile ? profile->name : std::string();
    auto name = s.state<std::string>(storedName);
    auto focused = s.state(false);
    auto lastStored = s.state<std::optional<std::string>>(
        profile ? std::optional(profile->name) : std::nullopt);

    // The stored name follows into the field unless the student is typing.
    std::optional<std::string> nowStored = profile ? std::optional(profile->name) : std::nullopt;
    if (nowStored != *lastStored) {
      lastStored.set(nowStored);
      if (!*focused) name.set(storedName);
    }

    auto apply = [store, userId](std::function<void(ProfileStore::Profile&)> change) {
      if (store) store->update(userId, change);
    };
    auto commitName = [store, userId, name, focused] {
      std::string trimmed = trimmingWhitespaceAndNewlines(*name);
      if (perceivedLength(trimmed) >= 3) {
        std::string text = *name;
        if (store) store->update(userId, [text](ProfileStore::Profile& p) { p.setName(text); });
      } else if (!*focused) {
        auto p = store ? store->profile.get() : std::nullopt;
        name.set(p ? p->name : std::string());
      }
    };
    bool shortName = perceivedLength(trimmingWhitespaceAndNewlines(*name)) < 3;
    ui::TextFieldOptions fieldOptions;
    fieldOptions.font = Font::system(12.5);
    fieldOptions.onSubmit = commitName;
    fieldOptions.focused = {[focused] { return *focused; },
                            [focused, commitName](const bool& v) {
                              bool was = *focused;
                              focused.set(v);
                              if (was && !v) commitName();
                            }};
    View field = ui::textField(name.binding(), localized("First name"), fieldOptions)
                     .multilineTextAlignment(ui::TextAlignment::Trailing)
                     .frame(View::Flex{{}, {}, 180, {}, {}, {}, Alignment::trailing()})
                     .id("firstNameField");

    std::vector<View> rows = {
        SettingsRow(localized("First name"),
                    shortName && !*focused ? std::optional(localized("At least 3 characters"))
                                           : std::nullopt,
                    field)};
    std::optional<StudyLevel> level =
        studylevel::parse(profile ? profile->studyLevel : std::nullopt);
    rows.push_back(CardDivider());
    rows.push_back(SettingsRow(
        localized("Student level"), std::nullopt,
        profilePicker<StudyLevel>(level, allCases<StudyLevel>(),
                                  [apply](StudyLevel v) {
                                    apply([v](ProfileStore::Profile& p) { p.setStudyLevel(v); });
                                  },
                                  "levelPicker")));
    if (level) {
      std::optional<StudyClass> cls =
          profile && profile->studyClass ? fromRawValue<StudyClass>(*profile->studyClass)
                                         : std::nullopt;
      rows.push_back(CardDivider());
      rows.push_back(SettingsRow(
          localized("Class"), std::nullopt,
          profilePicker<StudyClass>(cls, studyclass::options(*level, profile ? profile->country : std::nullopt),
                                    [apply](StudyClass v) {
                                      apply([v](ProfileStore::Profile& p) { p.setStudyClass(v); });
                                    },
                                    "classPicker")));
      if (*level == StudyLevel::secondary2) {
        std::optional<StudyCursus> cursus =
            profile && profile->studyCursus ? fromRawValue<StudyCursus>(*profile->studyCursus)
                                            : std::nullopt;
        rows.push_back(CardDivider());
        rows.push_back(SettingsRow(
            localized("Track"), std::nullopt,
            profilePicker<StudyCursus>(cursus, allCases<StudyCursus>(),
                                       [apply](StudyCursus v) {
                                         apply([v](ProfileStore::Profile& p) { p.setStudyCursus(v); });
                                       },
                                       "trackPicker")));
      }
      if (*level == StudyLevel::student || *level == StudyLevel::other) {
        std::optional<StudyField> field =
            studyfield::parse(profile ? profile->studyDomain : std::nullopt);
        rows.push_back(CardDivider());
        rows.push_back(SettingsRow(
            localized("Study domain"), std::nullopt,
            profilePicker<StudyField>(field, allCases<StudyField>(),
                                      [apply](StudyField v) {
                                        apply([v](ProfileStore::Profile& p) { p.setStudyDomain(v); });
                                      },
                                      "domainPicker")));
      }
    }
    std::vector<View> body = {SettingsCard(std::move(rows))};
    if (!*dismissed)
      body.push_back(MobileAppPromo([dismissed] { dismissed.set(true); }).paddingTop(10));
    return ui::vstack(std::move(body), HAlign::Leading, 0).id("profileCard");
  });
}

}  // namespace

View AccountPane() {
  return ui::component("AccountPane", [](Scope& s) {
    auto auth = s.observedObject<AuthStore>();
    std::optional<AuthStore::User> user;
    if (auth && auth->state.get().kind == AuthStore::State::Kind::signedIn)
      user = auth->state.get().user;
    std::vector<View> body;
    std::vector<View> account;
    if (user) {
      body.push_back(SectionLabel(localized("PROFILE")));
      body.push_back(ProfileCard(user->id).id("profile-" + user->id));
      account.push_back(SettingsLinkRow(localized("Log out"), user->email, false, false,
                                        [auth] { auth->signOut(); }));
      account.push_back(CardDivider());
    }
    account.push_back(SettingsLinkRow(localized("Quit Kestro"), std::nullopt, true, true, [] {
      if (quitHandler())
        quitHandler()();
      else if (QCoreApplication::instance())
        QCoreApplication::quit();
    }));
    body.push_back(SectionLabel(localized("ACCOUNT")));
    body.push_back(SettingsCard(std::move(account)));
    return paneBody(std::move(body));
  });
}

// Shortcuts -------------------------------------------------------------------------------

std::string shortcutPrompt(ShortcutKind kind) {
  return kind == ShortcutKind::textMode ? localized("Press a key twice…")
                                        : localized("Hold the keys…");
}

std::optional<std::string> shortcutRefusal(ShortcutKind kind, const std::vector<ModifierKey>& keys) {
  if (kind == ShortcutKind::textMode) {
    if (keys.size() == 1) return std::nullopt;
    return localized("Use a single key, pressed twice.");
  }
  if (keys.size() >= 2) return std::nullopt;
  return localized("Use at least two keys, like Control + Option.");
}

std::vector<ModifierKey> mergedKeys(const std::vector<ModifierKey>& pressed,
                                    const std::vector<ModifierKey>& held) {
  std::vector<ModifierKey> all = pressed;
  all.insert(all.end(), held.begin(), held.end());
  return ModifierChord(all).keys;
}

namespace {

View Keycap(const std::string& text) {
  Shape cap = Shape::roundedRectangle(5);
  return ui::text(text)
      .font(Font::system(10.5, FontWeight::Medium))
      .foregroundStyle(Color::white(1, 0.85))
      .paddingHorizontal(7)
      .frame(std::nullopt, 20)
      .background(ui::fill(cap, Color::white(1, 0.08)))
      .overlay(ui::strokeBorder(cap, Color::white(1, 0.12), 1));
}

View FixedShortcutRow(const std::string& title, const std::vector<std::string>& keys) {
  std::vector<View> caps;
  for (const std::string& k : keys) caps.push_back(Keycap(k).id("keycap:" + k));
  return SettingsRow(title, std::nullopt, ui::hstack(std::move(caps), VAlign::Center, 6));
}

struct RecorderRowState {
  std::vector<ModifierKey> pressed;
  std::optional<std::string> hint;
  bool operator==(const RecorderRowState&) const = default;
};

// One recorder row. `recording` is the pane's: which row records. While this row records it
// holds a local monitor of modifier and key events that swallows every event it sees.
View ShortcutRecorderRow(ShortcutKind kind, const std::string& title, const std::string& detail,
                         std::vector<ModifierKey> keys, ui::State<std::optional<ShortcutKind>> recording,
                         std::function<void(std::optional<ShortcutKind>)> setRecording,
                         std::function<void(std::vector<ModifierKey>)> onRecord) {
  std::string tag = kind == ShortcutKind::pushToTalk ? "pushToTalk" : "textMode";
  return ui::component("ShortcutRecorderRow", [=](Scope& s) {
    auto state = s.state(RecorderRowState{});
    auto monitors = s.state<std::shared_ptr<std::vector<AnyCancellable>>>(
        std::make_shared<std::vector<AnyCancellable>>());
    bool isRecording = *recording == kind;

    auto stop = [state, monitors, recording] {
      (*monitors)->clear();
      RecorderRowState next = *state;
      next.pressed.clear();
      // A recording that moved to the other row keeps its hint here.
      if (!*recording) next.hint.reset();
      state.set(next);
    };
    auto flagsChanged = [state, kind, setRecording, onRecord](std::vector<ModifierKey> held) {
      RecorderRowState next = *state;
      if (!held.empty()) {
        next.pressed = mergedKeys(next.pressed, held);
        state.set(next);
        return;
      }
      std::vector<ModifierKey> recorded = next.pressed;
      next.pressed.clear();
      if (auto refusal = shortcutRefusal(kind, recorded)) {
        next.hint = refusal;
        state.set(next);
        return;
      }
      state.set(next);
      onRecord(recorded);
      setRecording(std::nullopt);
    };
    auto start = [state, monitors, setRecording, flagsChanged] {
      state.set(RecorderRowState{});
      auto& list = **monitors;
      list.clear();
      list.push_back(ui::monitors::addLocalFlagsChanged([flagsChanged](const ui::monitors::FlagsEvent& e) {
        flagsChanged(ModifierKey::keys(e.modifierFlags & ModifierKey::mask));
        return true;
      }));
      list.push_back(ui::monitors::addLocalKeyDown([setRecording](const ui::KeyEvent& e) {
        if (e.keyCode == ui::keycode::escape) setRecording(std::nullopt);
        return true;
      }));
    };

    std::vector<View> trailing;
    if (!isRecording) {
      for (size_t i = 0; i < keys.size(); ++i)
        trailing.push_back(Keycap(keys[i].keycapLabel()).id(tag + ".keycap" + std::to_string(i)));
    } else {
      std::string shown;
      for (ModifierKey k : state->pressed) shown += (shown.empty() ? "" : " ") + std::string(k.symbol());
      trailing.push_back(ui::text(state->pressed.empty() ? shortcutPrompt(kind) : shown)
                             .font(Font::system(11, FontWeight::Medium))
                             .foregroundStyle(Palette::periwinkle)
                             .id(tag + ".prompt"));
    }
    trailing.push_back(ui::button(ui::text(isRecording ? localized("Cancel") : localized("Change")),
                                  [isRecording, kind, setRecording] {
                                    setRecording(isRecording ? std::nullopt
                                                             : std::optional(kind));
                                  })
                           .buttonStyle(ChangeButtonStyle{isRecording})
                           .id(tag + ".change"));
    return SettingsRow(title, state->hint.value_or(detail),
                       ui::hstack(std::move(trailing), VAlign::Center, 6))
        // Every change of the pane's choice reaches both rows: the other row stops, and clears
        // its hint once no row records.
        .onChange<int>(recording->has_value() ? int(**recording) : -1,
                       [start, stop, kind](const int&, const int& now) {
                         if (now == int(kind))
                           start();
                         else
                           stop();
                       })
        .onDisappear([monitors] { (*monitors)->clear(); })
        .id(tag + ".row");
  });
}

}  // namespace

View ShortcutsPane() {
  return ui::component("ShortcutsPane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    if (!settings) return ui::empty();
    auto recording = s.state<std::optional<ShortcutKind>>(std::nullopt);
    auto shortcutsHere = s.environmentObject<ModifierShortcuts>();
    // The pane, not each row, pauses the live shortcuts: exactly while some row records.
    auto shortcuts = [shortcutsHere]() -> ModifierShortcuts* {
      if (shortcutsHere) return shortcutsHere.get();
      AppDelegate* d = AppDelegate::shared();
      return d && d->shortcuts ? d->shortcuts.get() : nullptr;
    };
    auto setRecording = [recording, shortcuts](std::optional<ShortcutKind> next) {
      recording.set(next);
      if (ModifierShortcuts* m = shortcuts()) {
        m->isPaused = next.has_value();
        if (next) m->reset();
      }
    };
    auto resetToDefaults = [settings, setRecording] {
      setRecording(std::nullopt);
      settings->pushToTalkChord = ModifierChord::defaultChord();
      settings->textModeKey = ModifierKey::control;
    };
    ModifierKey textKey = settings->textModeKey.get();
    return paneBody(
        {SectionLabel(localized("TALK TO KESTRO")),
         SettingsCard(
             {ShortcutRecorderRow(ShortcutKind::pushToTalk, localized("Push to talk"),
                                  localized("Hold to talk to Kestro. Release to send."),
                                  settings->pushToTalkChord.get().keys, recording, setRecording,
                                  [settings](std::vector<ModifierKey> keys) {
                                    settings->pushToTalkChord = ModifierChord(keys);
                                  }),
              CardDivider(),
              ShortcutRecorderRow(ShortcutKind::textMode, localized("Text mode"),
                                  localized("Press twice to type to Kestro instead of talking."),
                                  {textKey, textKey}, recording, setRecording,
                                  [settings](std::vector<ModifierKey> keys) {
                                    if (!keys.empty()) settings->textModeKey = keys.front();
                                  })}),
         SectionLabel(localized("IN THE NOTCH")),
         SettingsCard({FixedShortcutRow(localized("Solve the question you asked"),
                                        {localized("↩ return")}),
                       CardDivider(),
                       FixedShortcutRow(localized("Open Settings"),
                                        {localized("⌘ command"), localized(", comma")}),
                       CardDivider(),
                       SettingsRow(localized("Open the notch"), std::nullopt,
                                   ui::text(localized("Hover the notch or click the Dock icon"))
                                       .font(Font::system(11.5))
                                       .foregroundStyle(Palette::mutedWhite))}),
         SettingsCard({SettingsLinkRow(localized("Reset to defaults"), std::nullopt, false, false,
                                       resetToDefaults)})
             .paddingTop(14)
             .onDisappear([setRecording, recording] {
               if (*recording) setRecording(std::nullopt);
             })});
  });
}

// Voice ----------------------------------------------------------------------------------

std::string replyLanguageCaption(const std::string& stored) {
  auto language = ReplyLanguage::fromRawValue(stored);
  if (language && *language != ReplyLanguage::automatic)
    return localized("Kestro answers in %@, whatever language you use", {language->inlineName()});
  return localized("Automatic: the language you write or talk in");
}

std::string speedChipLabel(double speed) {
  return localized("%@x", {ui::formatNumber(speed, 0, 2)});
}

bool speedChipSelected(double stored, double chip) {
  return std::isfinite(stored) && std::abs(stored - chip) < 0.01;
}

SpeechScript::Language catalogueLanguage(ReplyLanguage language) {
  switch (language) {
    case ReplyLanguage::french:
      return SpeechScript::Language::french;
    case ReplyLanguage::spanish:
      return SpeechScript::Language::spanish;
    case ReplyLanguage::german:
      return SpeechScript::Language::german;
    case ReplyLanguage::italian:
      return SpeechScript::Language::italian;
    case ReplyLanguage::portuguese:
      return SpeechScript::Language::portuguese;
    case ReplyLanguage::arabic:
    case ReplyLanguage::chinese:
    case ReplyLanguage::japanese:
      return SpeechScript::Language::other;
    default:
      return SpeechScript::Language::english;
  }
}

ReplyLanguage effectiveReplyLanguage(const std::string& stored) {
  return ReplyLanguage::resolve(stored, ui::StringTable::shared().language());
}

std::string voiceGridCaption(const std::string& stored) {
  ReplyLanguage l = effectiveReplyLanguage(stored);
  switch (l) {
    case ReplyLanguage::italian:
    case ReplyLanguage::arabic:
    case ReplyLanguage::chinese:
    case ReplyLanguage::japanese:
      return localized("Kestro’s cloud voice reads answers in %@, close to the voice you pick.",
                       {l.inlineName()});
    default:
      break;
  }
  if (ReplyLanguage::fromRawValue(stored) == ReplyLanguage::automatic)
    return localized(
        "Answers in another language use the voice picked for it. Choose that language above to "
        "pick one.");
  return localized("The voices that speak %@.", {l.inlineName()});
}

namespace {

View VoiceSectionHeader(const std::string& title, const std::optional<std::string>& detail) {
  std::vector<View> items = {ui::text(title)
                                 .font(Font::system(10, FontWeight::Semibold).kerned(1.2))
                                 .foregroundStyle(Color::white(1, 0.4))};
  if (detail)
    items.push_back(ui::text(*detail).font(Font::system(11)).foregroundStyle(Color::white(1, 0.55)));
  return ui::hstackFirstBaseline(std::move(items), 8).padding(EdgeInsets{18, 4, 8, 0});
}

View SpeedPicker(ui::Binding<double> speed) {
  static const double steps[] = {0.5, 0.75, 1.0, 1.25, 1.5};
  double current = speed();
  std::vector<View> chips;
  for (double step : steps) {
    bool selected = speedChipSelected(current, step);
    View label = ui::text(speedChipLabel(step))
                     .font(Font::system(11.5, selected ? FontWeight::Semibold : FontWeight::Medium))
                     .foregroundStyle(Color::white(1, selected ? 1 : 0.65))
                     .padding(EdgeInsets{5, 11, 5, 11})
                     .background(ui::fill(Shape::capsule(), selected
                                                                 ? Palette::periwinkle.opacity(0.32)
                                                                 : Color::white(1, 0.07)))
                     .overlay(ui::strokeBorder(Shape::capsule(),
                                               selected ? Palette::periwinkle : Color::clear(), 1.5))
                     .contentShape(Shape::capsule());
    View chip = plainButton(label, [speed, step] { speed.set(step); }).id("speed:" + speedChipLabel(step));
    if (selected) chip = chip.accessibilityAddTraits(ui::AccessibilityTraits::Selected);
    chips.push_back(chip);
  }
  Shape card = Shape::roundedRectangle(12);
  return fillWidth(ui::hstack(std::move(chips), VAlign::Center, 6).padding(8))
      .background(ui::fill(card, Color::white(0.15)))
      .overlay(ui::strokeBorder(card, Color::white(1, 0.06), 1).allowsHitTesting(false));
}

enum class ModelStatus { notDownloaded, downloading, ready };

// A status row of an on-device model. Nothing starts a download from here, so a model that has
// not begun says so instead of showing a spinner that would never stop.
View ModelStatusRow(const std::string& title, const std::string& readyDetail, ModelStatus status,
                    const std::string& id) {
  View trailing = status == ModelStatus::ready
                      ? ui::hstack({ui::symbol("checkmark.circle.fill"), ui::text(localized("Ready"))},
                                   VAlign::Center, 4)
                            .font(Font::system(11.5, FontWeight::Medium))
                            .foregroundStyle(Color::rgb8(52, 199, 89))
                      : status == ModelStatus::downloading ? ui::progressSpinner(16).id(id + ".spinner")
                                                           : ui::empty();
  std::string detail = status == ModelStatus::ready         ? readyDetail
                       : status == ModelStatus::downloading ? localized("Downloading…")
                                                            : localized("Not downloaded yet");
  return SettingsRow(title, detail, trailing).id(id);
}

View VoiceTile(const SpeechVoice& voice, bool isSelected, std::function<void()> action) {
  return ui::component("VoiceTile", [voice, isSelected, action](Scope& s) {
    auto hovering = s.state(false);
    Shape tile = Shape::roundedRectangle(14);
    double level = isSelected ? 0.19 : *hovering ? 0.17 : 0.15;
    View label =
        fillWidth(ui::vstack({ui::symbol(voice.symbol)
                                  .font(Font::system(20, FontWeight::Medium))
                                  .foregroundStyle(voice.color)
                                  .frame(std::nullopt, 26),
                              ui::text(voice.id)
                                  .font(Font::system(12.5, FontWeight::Semibold))
                                  .foregroundStyle(Color::white()),
                              ui::text(voice.trait)
                                  .font(Font::system(10.5))
                                  .foregroundStyle(Color::white(1, 0.45))},
                             HAlign::Center, 5),
                  Alignment::center())
            .paddingVertical(14)
            .background(ui::fill(tile, Color::white(level)))
            .overlay(isSelected ? ui::strokeBorder(tile, Palette::periwinkle, 2)
                                : ui::strokeBorder(tile, Color::white(1, 0.06), 1));
    if (isSelected)
      label = label.overlay(ui::paletteSymbol("checkmark.circle.fill", Palette::charcoal,
                                              Palette::periwinkle)
                                .font(Font::system(15))
                                .padding(7)
                                .id("voiceMark"),
                            Alignment::topTrailing());
    View b = plainButton(label.contentShape(tile), action)
                 .onHover([hovering](bool inside) { hovering.set(inside); })
                 .animation<bool>(ui::Animation::easeOut(0.12), *hovering)
                 .id("voice:" + voice.id)
                 .accessibilityLabel(voice.id + ", " + voice.trait);
    return isSelected ? b.accessibilityAddTraits(ui::AccessibilityTraits::Selected) : b;
  });
}

View VoiceGrid(ui::GridColumn column) {
  return ui::component("VoiceGrid", [column](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    auto narrator = s.observedObject<Narrator>();
    if (!settings) return ui::empty();
    std::string stored = settings->replyLanguage.get();
    SpeechScript::Language list = catalogueLanguage(effectiveReplyLanguage(stored));
    const SpeechVoice& chosen = settings->voice(list);
    std::vector<View> tiles;
    for (const SpeechVoice& v : SpeechVoice::voices(list))
      tiles.push_back(VoiceTile(v, v.id == chosen.id, [narrator, v] {
        if (narrator) narrator->preview(v);
      }));
    return ui::vstack({ui::adaptiveGrid(std::move(tiles), column, 10).id("voiceGrid"),
                       ui::text(voiceGridCaption(stored))
                           .font(Font::system(11))
                           .foregroundStyle(Color::white(1, 0.4))
                           .fixedSize(false, true)
                           .paddingLeading(4)
                           .id("voiceCaption")},
                      HAlign::Leading, 8);
  });
}

}  // namespace

View VoicePane() {
  return ui::component("VoicePane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    auto narrator = s.observedObject<Narrator>();
    auto voice = s.observedObject<VoiceCapture>();
    if (!settings || !narrator) return ui::empty();
    auto recognition = voice ? voice->localModel.get() : VoiceCapture::LocalModelState::notDownloaded;
    auto local = narrator->localVoice.get();
    std::vector<ui::MenuEntry> languages;
    for (ReplyLanguage l : ReplyLanguage::allCases)
      languages.push_back(ui::MenuEntry::item(l.title(), std::string(l.rawValue())));
    ui::Binding<bool> readAloud{[narrator] { return narrator->isEnabled.get(); },
                                [narrator](const bool& v) { narrator->isEnabled = v; }};
    return paneBody(
        {SectionLabel(localized("PUSH TO TALK")),
         SettingsCard(
             {SettingsRow(localized("Hold %@ to ask", {settings->pushToTalkChord.get().sentenceName()}),
                          localized("Talk while holding the keys, let go to finish."),
                          settingsSwitch(bind(settings, &AppSettings::pushToTalkEnabled))
                              .id("pushToTalkEnabled")),
              CardDivider(),
              SettingsRow(localized("Draw while talking"),
                          localized("Move the pointer while holding the keys to circle what you're "
                                    "asking about."),
                          settingsSwitch(bind(settings, &AppSettings::drawWhileTalking))
                              .id("drawWhileTalking")),
              CardDivider(),
              ModelStatusRow(localized("On-device speech recognition"),
                             localized("Understands your questions on this Mac."),
                             ModelStatus(int(recognition)), "recognitionStatus")}),
         SectionLabel(localized("READ ALOUD")),
         SettingsCard({SettingsRow(localized("Read answers aloud"),
                                   localized("Kestro speaks its answers as it writes them. The "
                                             "speaker beside the chat field does the same."),
                                   settingsSwitch(readAloud).id("readAloudEnabled")),
                       CardDivider(),
                       ModelStatusRow(localized("On-device voice"),
                                      localized("Reads answers aloud on this Mac."),
                                      ModelStatus(int(local)), "voiceStatus")}),
         VoiceSectionHeader(localized("LANGUAGE"), std::nullopt),
         SettingsCard({SettingsRow(localized("Speak to me in"),
                                   replyLanguageCaption(settings->replyLanguage.get()),
                                   ui::menuPicker(bind(settings, &AppSettings::replyLanguage), languages)
                                       .fixedSize()
                                       .id("replyLanguagePicker"))}),
         VoiceSectionHeader(localized("SPEECH SPEED"), std::nullopt),
         SpeedPicker(bind(settings, &AppSettings::speechSpeed)),
         VoiceSectionHeader(localized("VOICES"), localized("Click one to hear it")),
         VoiceGrid({104, 10})});
  });
}

// Developer ------------------------------------------------------------------------------

std::string captureSummary(int width, int height, std::chrono::nanoseconds duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return std::to_string(width) + "×" + std::to_string(height) + " px · OCR " + std::to_string(ms) +
         " ms";
}

std::string hoverDelayLabel(double seconds) {
  // A value read back from the defaults may be out of range: shown as the slider shows it.
  double shown = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0) : 0.0;
  return ui::formatNumber(shown, 2, 2) + " s";
}

namespace {

View captureHeader(std::chrono::system_clock::time_point at, const std::string& title) {
  // The formatter counts seconds from 2001-01-01 UTC.
  constexpr double kReferenceDate = 978307200;
  double since = std::chrono::duration<double>(at.time_since_epoch()).count() - kReferenceDate;
  return ui::hstack({ui::text(ui::formatTimeWithSeconds(since)), ui::spacer(), ui::text(title)})
      .font(Font::system(11).monospacedDigit())
      .foregroundStyle(Palette::mutedWhite)
      .id("captureHeader");
}

View LastCaptureCard(std::shared_ptr<LastScreenCapture> last) {
  return ui::component("LastCaptureCard", [last](Scope& s) {
    s.observe(last);
    const auto& capture = last->capture.get();
    View content = ui::empty();
    if (!capture) {
      content = ui::text(localized("Circle something on screen while holding push to talk."))
                    .font(Font::system(11.5))
                    .foregroundStyle(Palette::mutedWhite);
    } else if (const auto& result = capture->result;
               result.kind == LastScreenCapture::Capture::Result::Kind::failed) {
      content = ui::vstack({captureHeader(capture->at, "Not captured"),
                            ui::text(result.message)
                                .font(Font::system(11.5))
                                .foregroundStyle(Color::rgb8(255, 59, 48).opacity(0.85))
                                .textSelection(true)
                                .id("captureFailure")},
                           HAlign::Leading, 6);
    } else {
      const auto& shot = capture->result;
      auto pixels = shot.image ? shot.image->pixels() : nullptr;
      int w = pixels ? pixels->width : 0, h = pixels ? pixels->height : 0;
      Shape corner = Shape::roundedRectangle(8);
      View picture = ui::image(pixels)
                         .frame(View::Flex{{}, {}, std::max(1.0, w / 2.0), {}, {}, std::min(220.0, h / 2.0)})
                         .clipShape(corner)
                         .overlay(ui::strokeBorder(corner, Color::white(1, 0.08), 1))
                         .id("captureImage");
      std::vector<View> ocr = {ui::text("OCR").font(Font::system(11, FontWeight::Medium)).foregroundStyle(Palette::mutedWhite),
                               ui::spacer()};
      if (shot.text) {
        std::string copied = *shot.text;
        ocr.push_back(ui::button(ui::text(localized("Copy")), [copied] { ui::copyToPasteboard(copied); })
                          .buttonStyle(ChipButtonStyle{{3, 8, 3, 8}})
                          .id("captureCopy"));
      }
      View recognised = fillWidth(ui::text(shot.text.value_or("No text found"))
                                      .font([] {
                                        Font f = Font::system(11.5);
                                        f.monospaced = true;
                                        return f;
                                      }())
                                      .foregroundStyle(shot.text ? Color::white() : Palette::mutedWhite)
                                      .textSelection(true)
                                      .id("captureText"));
      ui::ScrollOptions scroll;
      scroll.showsIndicators = true;
      content = ui::vstack({captureHeader(capture->at, captureSummary(w, h, std::chrono::nanoseconds(std::int64_t(shot.duration * 1e9)))), picture,
                            ui::hstack(std::move(ocr)),
                            ui::scrollView(recognised, scroll)
                                .frame(View::Flex{{}, {}, ui::kInfinity, {}, {}, 160})},
                           HAlign::Leading, 10);
    }
    return fillWidth(content).padding(14).id("lastCaptureCard");
  });
}

}  // namespace

View DevPane() {
  return ui::component("DevPane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    if (!settings) return ui::empty();
    std::vector<ui::MenuEntry> idle = {
        ui::MenuEntry::item(localized("5 s"), 5.0),   ui::MenuEntry::item(localized("10 s"), 10.0),
        ui::MenuEntry::item(localized("20 s"), 20.0), ui::MenuEntry::item(localized("30 s"), 30.0),
        ui::MenuEntry::item(localized("1 min"), 60.0), ui::MenuEntry::divider(),
        ui::MenuEntry::item(localized("Never"), 0.0)};
    View hover = ui::hstack({ui::slider(bind(settings, &AppSettings::hoverDelay), 0, 1, 0.05,
                                        Palette::periwinkle)
                                 .frame(120, std::nullopt)
                                 .id("hoverDelaySlider"),
                             ui::text(hoverDelayLabel(settings->hoverDelay.get()))
                                 .font(Font::system(11.5).monospacedDigit())
                                 .foregroundStyle(Palette::mutedWhite)
                                 .frame(40, std::nullopt, Alignment::trailing())
                                 .id("hoverDelayValue")},
                            VAlign::Center, 8);
    // A shared instance that lives for the process; the card observes it without owning it.
    std::shared_ptr<LastScreenCapture> last(&LastScreenCapture::shared(), [](LastScreenCapture*) {});
    return paneBody(
        {SectionLabel(localized("NOTCH")),
         SettingsCard({SettingsRow(localized("Open on hover after"),
                                   localized("How long the pointer rests on the notch."), hover),
                       CardDivider(),
                       SettingsRow(localized("Close when idle after"),
                                   localized("Without the pointer on it, typing or an answer coming in."),
                                   ui::menuPicker(bind(settings, &AppSettings::idleCloseDelay), idle)
                                       .fixedSize()
                                       .id("idleClosePicker"))}),
         SectionLabel(localized("LAST CAPTURE")), LastCaptureCard(last)});
  });
}

// Microphone -----------------------------------------------------------------------------

std::string microphoneTestCaption(MicrophoneTest::State state) {
  switch (state) {
    case MicrophoneTest::State::idle:
      return localized("Click to test the selected microphone.");
    case MicrophoneTest::State::listening:
      return localized("Listening…");
    case MicrophoneTest::State::denied:
      return localized("Kestro can't use the microphone yet. Allow it below.");
    case MicrophoneTest::State::failed:
      return localized("Couldn't open this microphone.");
  }
  return {};
}

int litLevelBars(double level) {
  if (!std::isfinite(level) || level <= 0) return 0;
  int lit = 0;
  for (int i = 0; i < 18; ++i) lit += level * 18 > i;
  return lit;
}

std::string selectedDeviceID(const std::string& stored, const std::vector<AudioInputRecord>& all) {
  for (const auto& d : all)
    if (d.id == stored) return stored;
  return {};
}

namespace {

View InputDeviceRow(const std::string& name, const std::optional<std::string>& detail,
                    bool isSelected, std::function<void()> action, const std::string& id) {
  return ui::component("InputDeviceRow", [=](Scope& s) {
    auto hovering = s.state(false);
    View mark = isSelected ? ui::paletteSymbol("checkmark.circle.fill", Palette::charcoal, Palette::periwinkle)
                           : ui::paletteSymbol("circle", Color::white(1, 0.35), Color::clear());
    std::vector<View> items = {mark.font(Font::system(15)),
                               ui::text(name).font(Font::system(12.5, FontWeight::Medium))};
    if (detail)
      items.push_back(ui::text(*detail)
                          .font(Font::system(11))
                          .foregroundStyle(Color::white(1, 0.4))
                          .lineLimit(1));
    items.push_back(ui::spacer(0));
    View label = ui::hstack(std::move(items), VAlign::Center, 10)
                     .padding(EdgeInsets{10, 14, 10, 14})
                     .background(ui::color(*hovering ? Color::white(1, 0.03) : Color::clear()))
                     .contentShape(Shape::rectangle());
    View row = plainButton(label, action)
                   .onHover([hovering](bool inside) { hovering.set(inside); })
                   .id(id);
    return isSelected ? row.accessibilityAddTraits(ui::AccessibilityTraits::Selected) : row;
  });
}

View LevelBars(double level) {
  int lit = litLevelBars(level);
  std::vector<View> bars;
  for (int i = 0; i < 18; ++i)
    bars.push_back(ui::fill(Shape::capsule(), i < lit ? Palette::periwinkle : Color::white(1, 0.14))
                       .frame(4, 16));
  return ui::hstack(std::move(bars), VAlign::Center, 3)
      .animation<int>(ui::Animation::easeOut(0.08), lit)
      .accessibilityValue(std::to_string(lit))
      .id("levelBars");
}

View PermissionRow(const std::string& title, const std::string& detail, bool granted,
                   const std::string& anchor) {
  View trailing =
      granted ? ui::hstack({ui::symbol("checkmark.circle.fill"), ui::text(localized("Allowed"))},
                           VAlign::Center, 4)
                    .font(Font::system(11.5, FontWeight::Medium))
                    .foregroundStyle(Color::rgb8(52, 199, 89))
              : chipButton(localized("Open System Settings"),
                           [anchor] { ui::openPrivacySettings(anchor); }, {4, 10, 4, 10},
                           "openPrivacySettings");
  return SettingsRow(title, detail, trailing);
}

struct MicrophoneParts {
  std::shared_ptr<MicrophoneSources> sources;
  std::shared_ptr<AudioInputs> inputs;
  std::shared_ptr<MicrophoneTest> test;
};

}  // namespace

std::shared_ptr<MicrophoneSources> MicrophoneSources::desktop() {
  auto s = std::make_shared<MicrophoneSources>();
  s->devices = makeQtAudioDeviceList();
  s->permission = makeSystemCapturePermission();
  s->input = makeQtAudioInput();
  return s;
}

View MicrophonePane() {
  return ui::component("MicrophonePane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    if (!settings) return ui::empty();
    auto given = s.environmentObject<MicrophoneSources>();
    // The pane owns its device list and test; both go with it.
    auto parts = s.state<std::shared_ptr<MicrophoneParts>>(std::function<std::shared_ptr<MicrophoneParts>()>([given] {
      auto p = std::make_shared<MicrophoneParts>();
      p->sources = given ? given : MicrophoneSources::desktop();
      p->inputs = std::make_shared<AudioInputs>(p->sources->devices.get(), p->sources->main);
      p->test = std::make_shared<MicrophoneTest>(MicrophoneTest::Services{
          p->sources->input.get(), p->sources->permission.get(), p->sources->main});
      return p;
    }));
    auto inputs = (*parts)->inputs;
    auto test = (*parts)->test;
    auto sources = (*parts)->sources;
    s.observe(inputs);
    s.observe(test);
    auto permission = s.state<int>(std::function<int()>([sources] { return int(sources->permission->status()); }));
    auto refreshPermission = [permission, sources] { permission.set(int(sources->permission->status())); };
    // Catches a change made in the desktop's settings while the pane stays open.
    s.state<std::shared_ptr<AnyCancellable>>(std::function<std::shared_ptr<AnyCancellable>()>(
        [refreshPermission] {
          return std::make_shared<AnyCancellable>(
              ui::monitors::observeApplicationBecameActive(refreshPermission));
        }));

    std::string selected = selectedDeviceID(settings->microphone.get(), inputs->all.get());
    auto select = [settings, test](const std::string& id) {
      settings->microphone = id;
      if (test->state.get() == MicrophoneTest::State::listening) test->start(id);
    };
    std::vector<View> devices = {InputDeviceRow(
        localized("System Default"),
        inputs->systemDefault.get() ? std::optional(inputs->systemDefault.get()->name) : std::nullopt,
        selected.empty(), [select] { select(""); }, "device:")};
    for (const auto& d : inputs->all.get()) {
      std::string id = d.id;
      devices.push_back(CardDivider());
      devices.push_back(InputDeviceRow(d.name, std::nullopt, selected == id, [select, id] { select(id); },
                                       "device:" + id));
    }
    bool listening = test->state.get() == MicrophoneTest::State::listening;
    View testButton = chipButton(listening ? localized("Stop") : localized("Test microphone"),
                                 [test, listening, selected] {
                                   if (listening)
                                     test->stop();
                                   else
                                     test->start(selected);
                                 },
                                 {6, 14, 6, 14}, "testMicrophone");
    View testBlock =
        fillWidth(ui::vstack({ui::hstack({testButton, LevelBars(test->level.get())}, VAlign::Center, 14),
                              ui::text(microphoneTestCaption(test->state.get()))
                                  .font(Font::system(11))
                                  .foregroundStyle(Color::white(1, 0.4))
                                  .id("testCaption")},
                             HAlign::Leading, 8)
                      .padding(EdgeInsets{12, 14, 12, 14}));
    bool granted = CaptureAuthorization(*permission) == CaptureAuthorization::granted;
    return paneBody(
        {SectionLabel(localized("INPUT DEVICE")), SettingsCard(std::move(devices)),
         SectionLabel(localized("TEST")), SettingsCard({testBlock}),
         ui::text(localized("Speak normally. The bars should move as Kestro hears you."))
             .font(Font::system(11))
             .foregroundStyle(Color::white(1, 0.4))
             .paddingLeading(4)
             .paddingTop(8),
         SectionLabel(localized("PERMISSION")),
         SettingsCard({PermissionRow(localized("Microphone"), localized("To hear your question."), granted,
                                     "Privacy_Microphone")})
             .onChange<int>(int(test->state.get()),
                            [refreshPermission](const int&, const int&) { refreshPermission(); })
             .onDisappear([test] { test->stop(); })});
  });
}

// Integrations ----------------------------------------------------------------------------

namespace {

const Color kConnectedGreen = Color::rgb8(74, 222, 128);

struct IntegrationButtonStyle {
  View operator()(View label, bool pressed) const {
    return label.font(Font::system(12, FontWeight::Semibold))
        .foregroundStyle(Palette::charcoal)
        .paddingHorizontal(14)
        .frame(std::nullopt, 28)
        .background(ui::fill(Shape::capsule(ui::CornerStyle::Continuous),
                             Color(Palette::periwinkle).opacity(pressed ? 0.8 : 1)))
        .contentShape(Shape::capsule(ui::CornerStyle::Continuous));
  }
};

View ConnectedPill() {
  return ui::hstack({ui::fill(Shape::circle(), kConnectedGreen).frame(6, 6),
                     ui::text(localized("Connected"))},
                    VAlign::Center, 5)
      .font(Font::system(10.5, FontWeight::Semibold))
      .foregroundStyle(kConnectedGreen)
      .paddingHorizontal(7)
      .frame(std::nullopt, 18)
      .background(ui::fill(Shape::capsule(ui::CornerStyle::Continuous), kConnectedGreen.opacity(0.14)))
      .fixedSize()
      .id("connectedPill");
}

// A browser whose application is unknown here gets a generic mark instead of its icon.
View browserIcon(const ChromiumBrowser& browser) {
  if (auto file = browser.iconFile()) return ui::image(file->string()).frame(32, 32);
  return ui::symbol("puzzlepiece.extension.fill")
      .font(Font::system(22))
      .foregroundStyle(Color::white(1, 0.5))
      .frame(32, 32);
}

View BrowserRow(const ChromiumBrowser& browser, bool isConnected) {
  std::vector<View> title = {ui::text(browser.name).font(Font::system(13, FontWeight::Semibold))};
  if (isConnected) title.push_back(ConnectedPill());
  std::vector<View> row = {
      browserIcon(browser),
      ui::vstack({ui::hstack(std::move(title), VAlign::Center, 8),
                  ui::text(isConnected
                               ? localized("Kestro reads the part of a page you circle when you ask, "
                                           "and never changes it.")
                               : localized("Let Kestro read the part of a page you circle when you ask. "
                                           "Read-only, and only then."))
                      .font(Font::system(11))
                      .foregroundStyle(Color::white(1, 0.45))
                      .fixedSize(false, true)
                      .id("browserStatus")},
                 HAlign::Leading, 2),
      ui::spacer(8)};
  if (!isConnected)
    row.push_back(ui::button(ui::text(localized("Add to %@", {browser.name})),
                             [browser] {
                               BrowserBridge::enableBrowser(browser.bundleIdentifier);
                               browser.open(extensionStoreURL().text);
                             })
                      .buttonStyle(IntegrationButtonStyle{})
                      .fixedSize()
                      .id("addBrowser"));
  return ui::hstack(std::move(row), VAlign::Center, 12)
      .padding(EdgeInsets{12, 14, 12, 14})
      .id("browserRow:" + browser.bundleIdentifier);
}

View noBrowserRow() {
  return ui::hstack(
             {ui::vstack({ui::text(localized("No Chrome-based browser"))
                              .font(Font::system(12.5, FontWeight::Medium)),
                          ui::text(localized("Kestro reads pages through its extension for Chrome, "
                                             "Edge, Brave or Arc."))
                              .font(Font::system(11))
                              .foregroundStyle(Color::white(1, 0.4))},
                         HAlign::Leading, 2),
              ui::spacer(),
              ui::button(ui::text(localized("Get Chrome")), [] { openLink(chromeDownloadURL()); })
                  .buttonStyle(IntegrationButtonStyle{})
                  .id("getChrome")},
             VAlign::Center, 12)
      .padding(EdgeInsets{12, 14, 12, 14})
      .id("noBrowserRow");
}

}  // namespace

std::optional<IntegrationsBrowser> integrationsBrowser(bool isConnected,
                                                      const std::optional<std::string>& connected,
                                                      const std::optional<ChromiumBrowser>& preferred) {
  if (isConnected && connected) {
    if (auto installed = ChromiumBrowser::make(*connected)) return IntegrationsBrowser{*installed, true};
    // Connected but not installed here: shown under its own name, and only it is disconnected.
    std::string name = ChromiumBrowser::displayName(*connected).value_or(*connected);
    return IntegrationsBrowser{ChromiumBrowser{name, *connected, {}}, true};
  }
  if (!preferred) return std::nullopt;
  // Connected without a reported browser: which one to disconnect is unknown.
  return IntegrationsBrowser{*preferred, false};
}

View IntegrationsPane() {
  return ui::component("IntegrationsPane", [](Scope& s) {
    auto bridge = s.observedObject<BrowserBridge>();
    auto preferred = s.state<std::optional<ChromiumBrowser>>(std::nullopt);
    auto looked = s.state(false);
    bool isConnected = bridge && bridge->isConnected.get();
    std::optional<std::string> connected = bridge ? bridge->connectedBrowser.get() : std::nullopt;
    std::optional<IntegrationsBrowser> current = integrationsBrowser(isConnected, connected, *preferred);

    std::vector<View> content;
    if (current) {
      content.push_back(BrowserRow(current->browser, isConnected));
      if (isConnected && current->disconnectable) {
        std::string id = current->browser.bundleIdentifier;
        content.push_back(CardDivider());
        content.push_back(SettingsLinkRow(localized("Disconnect %@", {current->browser.name}),
                                          std::nullopt, true, false,
                                          [bridge, id] { bridge->disconnect(id); })
                              .id("disconnectBrowser"));
      }
    } else if (*looked) {
      content.push_back(noBrowserRow());
    }
    View footnote =
        ui::text(localized("Works with Chrome, Edge, Brave, Arc and other Chrome-based browsers. "
                           "Kestro’s extension is in the Chrome Web Store."))
            .font(Font::system(10.5))
            .foregroundStyle(Color::white(1, 0.35))
            .fixedSize(false, true)
            .paddingHorizontal(4)
            .paddingTop(8)
            .onAppear([preferred, looked] {
              preferred.set(ChromiumBrowser::preferred());
              looked.set(true);
            })
            .id("integrationsFootnote");
    return ui::vstack({SectionLabel(localized("BROWSER")).paddingTop(8),
                       SettingsCard(std::move(content))
                           .animation<bool>(ui::Animation::easeOut(0.2), isConnected)
                           .paddingTop(8),
                       footnote},
                      HAlign::Leading, 0);
  });
}

}  // namespace kestro
