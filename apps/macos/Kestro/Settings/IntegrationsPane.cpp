#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Settings/SettingsPaneSupport.h"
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
