#include "Kestro/Chat/ChatWindowController.h"

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/UserAvatar.h"
#include "Kestro/Chat/ChatView.h"
#include "Kestro/Settings/SettingsView.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Window.h"

namespace kestro {
namespace {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

const ui::Animation kSidebarSpring = ui::Animation::spring(0.36, 0.88, 0);

View settingsScreen() {
  return SettingsView();
}

View divider(std::optional<double> width, std::optional<double> height) {
  return ui::color(Color::white(1, 0.06)).frame(width, height);
}

View sidebarToggle(std::function<void()> action) {
  return ui::component("SidebarToggle", [action](ui::Scope& scope) {
    auto hovering = scope.state(false);
    ui::Shape shape = ui::Shape::roundedRectangle(6);
    return ui::button(ui::symbol("sidebar.left")
                          .font(Font::system(14))
                          .foregroundStyle(Color::white(1, *hovering ? 0.9 : 0.55))
                          .frame(28, 24)
                          .background(ui::fill(shape, Color::white(1, *hovering ? 0.08 : 0)))
                          .contentShape(ui::Shape::rectangle()),
                      action)
        .buttonStyle(ui::plainButtonStyleLabel)
        .keyboardShortcut({"s", ui::Modifiers::Control | ui::Modifiers::Command})
        .help(ui::localized("Show or hide the sidebar"))
        .onHover([hovering](bool h) { hovering.set(h); })
        .id("sidebarToggle");
  });
}

View settingsTopBar(std::function<void()> back) {
  return ui::component("SettingsTopBar", [back](ui::Scope& scope) {
    auto hovering = scope.state(false);
    ui::Shape capsule = ui::Shape::capsule();
    View backButton =
        ui::button(
            ui::hstack(
                {ui::symbol("arrow.left").font(Font::system(11, FontWeight::Bold)),
                 ui::text(ui::localized("Back")).font(Font::system(12, FontWeight::Semibold))},
                ui::VAlign::Center, 5)
                .foregroundStyle(Color::white(1, 0.9))
                .paddingHorizontal(11)
                .frame(std::nullopt, 24)
                .background(ui::fill(capsule, Color::white(1, *hovering ? 0.16 : 0.1)))
                .contentShape(capsule),
            back)
            .buttonStyle(ui::plainButtonStyleLabel)
            .keyboardShortcut({"[", ui::Modifiers::Command})
            .help(ui::localized("Back to the chat"))
            .onHover([hovering](bool h) { hovering.set(h); })
            .id("back");
    return ui::hstack(
               {backButton,
                ui::text(ui::localized("Settings")).font(Font::system(13, FontWeight::Semibold)),
                ui::spacer()},
               ui::VAlign::Center, 14)
        .paddingLeading(78)
        .frame(std::nullopt, 40)
        .background(ui::color(Color::white(0.09)));
  });
}

View chatWindowHeader(bool clearsTitleBarButtons) {
  return ui::hstack({ui::appIcon().frame(30, 30),
                     ui::vstack({ui::text("Kestro").font(Font::system(13.5, FontWeight::Semibold)),
                                 ui::text(ui::localized("Your chat"))
                                     .font(Font::system(11.5))
                                     .foregroundStyle(Color::white(1, 0.5))},
                                ui::HAlign::Leading, 1),
                     ui::spacer()},
                    ui::VAlign::Center, 10)
      .padding(ui::EdgeInsets{12, clearsTitleBarButtons ? 122.0 : 18.0, 10, 18})
      .background(ui::color(Color::white(0.11)))
      .id("header");
}

View userAvatar(const std::optional<AuthStore::User>& user, double size) {
  return UserAvatar(user, size);
}

View chatWindowSidebar(std::function<void()> openSettings) {
  return ui::component("ChatWindowSidebar", [openSettings](ui::Scope& scope) {
    auto auth = scope.observedObject<AuthStore>();
    std::optional<AuthStore::User> user;
    if (auth && auth->state->kind == AuthStore::State::Kind::signedIn) user = auth->state->user;
    View brand =
        ui::hstack({ui::appIcon().frame(26, 26),
                    ui::text("Kestro").font(Font::system(13, FontWeight::Semibold)), ui::spacer()},
                   ui::VAlign::Center, 10)
            .paddingHorizontal(10)
            .frame(std::nullopt, 42)
            .background(ui::fill(ui::Shape::roundedRectangle(10), Color::white(1, 0.1)))
            .paddingTop(48);
    std::vector<View> names{ui::text(user ? user->name : std::string("Kestro"))
                                .font(Font::system(12.5, FontWeight::Semibold))
                                .lineLimit(1)
                                .id("accountName")};
    if (user)
      names.push_back(ui::text(user->email)
                          .font(Font::system(11))
                          .foregroundStyle(Color::white(1, 0.5))
                          .lineLimit(1)
                          .truncationMode(ui::TruncationMode::Middle)
                          .id("accountEmail"));
    View settingsButton =
        ui::button(View(BundledIcon{"settings", "svg", true})
                       .frame(14, 14)
                       .foregroundStyle(Color::white(1, 0.7))
                       .frame(30, 30)
                       .background(ui::fill(ui::Shape::circle(), Color::white(1, 0.08)))
                       .contentShape(ui::Shape::circle()),
                   openSettings)
            .buttonStyle(ui::plainButtonStyleLabel)
            .help(ui::localized("Settings"))
            .id("openSettings");
    View account = ui::hstack(
        {userAvatar(user, 32), ui::vstack(names, ui::HAlign::Leading, 1).layoutPriority(1),
         ui::spacer(4), settingsButton},
        ui::VAlign::Center, 10);
    return ui::vstack({brand, ui::spacer(), divider(std::nullopt, 1).paddingBottom(12), account},
                      ui::HAlign::Leading, 0)
        .padding(ui::EdgeInsets{0, 12, 14, 12})
        .frame(View::Flex{.maxHeight = ui::kInfinity})
        .background(ui::color(Color::white(0.07)))
        .id("sidebar");
  });
}

}  // namespace

ChatWindowController::ChatWindowController(std::function<ui::View()> makeContent)
    : makeContent_(std::move(makeContent)) {}

ChatWindowController::~ChatWindowController() = default;

void ChatWindowController::show() {
  if (!window_) {
    ui::WindowConfig config;
    config.style = ui::WindowStyle::Titled;
    config.contentRect = {0, 0, 920, 720};
    config.title = "Kestro";
    config.resizable = true;
    config.minimumSize = {640, 460};
    config.background = Color::white(0.07);
    // Built once: the window keeps the same content, and so its view state, for its life.
    View content = makeContent_ ? makeContent_() : ui::empty();
    window_ = std::make_unique<ui::Window>(config, [content] { return content; });
    window_->center();
    window_->setFrameAutosaveName("KestroChatWindow");
  }
  window_->makeKeyAndOrderFront();
}

View ChatWindowView::body() const {
  return ui::component("ChatWindowView", [](ui::Scope& scope) {
    auto showingSettings = scope.state(false);
    auto sidebarCollapsed = scope.state<bool>(std::function<bool()>(
        [] { return UserDefaults::standard().boolValue(kSidebarCollapsedKey, false); }));
    auto toggleSidebar = [sidebarCollapsed] {
      ui::withAnimation(kSidebarSpring, [&] { sidebarCollapsed.set(!*sidebarCollapsed); });
      UserDefaults::standard().setBool(kSidebarCollapsedKey, *sidebarCollapsed);
    };
    bool collapsed = *sidebarCollapsed;

    View screen;
    if (*showingSettings) {
      screen =
          ui::vstack({settingsTopBar([showingSettings] { showingSettings.set(false); }),
                      divider(std::nullopt, 1), settingsScreen().environment(kChatInWindow, true)},
                     ui::HAlign::Center, 0)
              .transition(ui::Transition::opacity())
              .id("settingsScreen");
    } else {
      View sidebar = chatWindowSidebar([showingSettings] { showingSettings.set(true); })
                         .frame(240, std::nullopt)
                         .frame(collapsed ? 0.0 : 240.0, std::nullopt, ui::Alignment::trailing())
                         .clipped()
                         .allowsHitTesting(!collapsed);
      View column = ui::vstack({chatWindowHeader(collapsed), divider(std::nullopt, 1),
                                ChatView{}.body().environment(kChatInWindow, true)},
                               ui::HAlign::Center, 0);
      screen = ui::hstack({sidebar,
                           divider(collapsed ? 0.0 : 1.0, std::nullopt).opacity(collapsed ? 0 : 1),
                           column},
                          ui::VAlign::Center, 0)
                   .overlay(sidebarToggle(toggleSidebar).padding(ui::EdgeInsets{4, 78, 0, 0}),
                            ui::Alignment::topLeading())
                   .transition(ui::Transition::opacity())
                   .id("chatScreen");
    }
    return ui::zstack({screen})
        .foregroundStyle(Color::white())
        .animation(ui::Animation::easeOut(0.18), *showingSettings)
        .maxFrame();
  });
}

}  // namespace kestro
