#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Account/UserAvatar.h"
#include "Kestro/Chat/ChatView.h"
#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Shell/Palette.h"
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
std::function<void()>& settings_detail::quitHandler() {
  static std::function<void()> f;
  return f;
}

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
                    // The label takes the row's width before the spacer (which would otherwise get
                    // half of it and make the label wrap inside its words); one that is still too
                    // long ends in an ellipsis.
                    ui::text(settings_pane::title(pane))
                        .font(Font::system(12.5, FontWeight::Medium))
                        .foregroundStyle(Color::white(1, isSelected ? 1 : 0.75))
                        .lineLimit(1)
                        .layoutPriority(1)
                        .id("sidebarLabel-" + settings_pane::rawValue(pane)),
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

}  // namespace kestro
