#include "Kestro/Account/SignInView.h"

#include <QCoreApplication>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Updater.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {

constexpr ui::Color kErrorColor = ui::Color::rgb8(255, 107, 94);

View SignInButtonStyle(View label, bool pressed) {
  return label.font(ui::Font::system(13, ui::FontWeight::Semibold))
      .foregroundStyle(ui::Color::black())
      .padding(ui::EdgeInsets{0, 18, 0, 18})
      .frame(std::nullopt, 38)
      .background(ui::fill(ui::Shape::capsule(), ui::Color::white()))
      .scaleEffect(pressed ? 0.97 : 1);
}

}  // namespace

View NotchOverflowMenu(const std::shared_ptr<Updater>& updater, const std::string& identifier) {
  return ui::component("NotchOverflowMenu", [updater, identifier](ui::Scope& s) {
    auto shown = s.state<bool>(false);
    std::weak_ptr<Updater> weak = updater;
    View check = ui::button(ui::text(ui::localized("Check for Updates…")),
                            [weak, shown] {
                              shown.set(false);
                              if (auto u = weak.lock()) u->checkForUpdates();
                            })
                     .buttonStyle(ui::plainButtonStyleLabel)
                     .disabled(!updater || !updater->canCheckForUpdates.get())
                     .id("checkForUpdates");
    View quit = ui::button(ui::text(ui::localized("Quit Kestro")), [] { QCoreApplication::quit(); })
                    .buttonStyle(ui::plainButtonStyleLabel)
                    .id("quit");
    View items = ui::vstack({check, ui::fill(ui::Shape::rectangle(), ui::Color::black(0.15)).frame(std::nullopt, 1), quit}, ui::HAlign::Leading, 6)
                     .font(ui::Font::system(13))
                     .padding(10);
    return ui::button(ui::symbol("ellipsis")
                          .font(ui::Font::system(12, ui::FontWeight::Bold))
                          .frame(24, 24)
                          .contentShape(ui::Shape::rectangle()),
                      [shown] { shown.set(!*shown); })
        .buttonStyle(ui::plainButtonStyleLabel)
        .fixedSize()
        .foregroundStyle(ui::Color::white(1, 0.7))
        .popover({[shown] { return *shown; }, [shown](const bool& v) { shown.set(v); }}, items)
        .id(identifier);
  });
}

View ProviderButton(AuthStore::Provider provider, ProviderIcon icon, const std::string& displayName) {
  return ui::component("ProviderButton", [provider, icon, displayName](ui::Scope& s) {
    auto auth = s.observedObject<AuthStore>();
    const auto& pending = auth->pendingProvider.get();
    bool isPending = pending && *pending == provider;
    View glyph = isPending ? ui::progressSpinner(14).foregroundStyle(ui::Color::black(0.7))
                 : icon.bundled ? View(BundledIcon{icon.name, "svg", false}).frame(15, 15)
                                : ui::symbol(icon.name).font(ui::Font::system(13, ui::FontWeight::Semibold));
    std::weak_ptr<AuthStore> weak = auth;
    return ui::button(ui::hstack({glyph, ui::text(ui::localized("Sign in with %@", {displayName}))},
                                 ui::VAlign::Center, 7),
                      [weak, provider] {
                        auto a = weak.lock();
                        if (!a || a->pendingProvider.get()) return;
                        a->pendingProvider = provider;
                        // GCC 12 warns that the empty optional moved into the property may be uninitialized; an empty
                        // optional's payload is never read (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
                        a->errorMessage = std::nullopt;
#pragma GCC diagnostic pop
                        a->signIn(provider);
                      })
        .buttonStyle(SignInButtonStyle)
        .disabled(pending.has_value())
        .opacity(!pending || isPending ? 1 : 0.5)
        .id(std::string("signIn.") + AuthStore::rawValue(provider));
  });
}

View SignInView(double inset) {
  return ui::component("SignInView", [inset](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto auth = s.observedObject<AuthStore>();
    auto updater = s.observedObject<Updater>();
    std::weak_ptr<NotchViewModel> weakVM = vm;

    View topBar = ui::hstack({ui::spacer(), NotchOverflowMenu(updater, "signInMenu"),
                              ui::button(ui::symbol("xmark")
                                             .font(ui::Font::system(11, ui::FontWeight::Bold))
                                             .frame(24, 24)
                                             .contentShape(ui::Shape::rectangle()),
                                         [weakVM] {
                                           if (auto m = weakVM.lock()) m->close();
                                         })
                                  .buttonStyle(ui::plainButtonStyleLabel)
                                  .foregroundStyle(ui::Color::white(1, 0.7))
                                  .help(ui::localized("Close"))
                                  .id("signInClose")},
                             ui::VAlign::Center, 4)
                      .frame(std::nullopt, std::max(30.0, vm->notchSize->height))
                      .padding(ui::EdgeInsets{0, inset - 6, 0, inset - 6})
                      .id("signInTopBar");
    const auto& error = auth->errorMessage.get();
    View subtitle = ui::text(error ? *error : ui::localized("Ask out loud, solve step by step, right from your notch."))
                        .font(ui::Font::system(12))
                        .multilineTextAlignment(ui::TextAlignment::Center)
                        .foregroundStyle(error ? kErrorColor : ui::Color::white(1, 0.6))
                        .padding(ui::EdgeInsets{4, 0, 0, 0})
                        .id("signInSubtitle");
    View buttons =
        ui::hstack({ProviderButton(AuthStore::Provider::google, ProviderIcon{true, "google"}, "Google"),
                    ProviderButton(AuthStore::Provider::apple, ProviderIcon{false, "apple.logo"}, "Apple")},
                   ui::VAlign::Center, 10)
            .padding(ui::EdgeInsets{16, inset, 0, inset});
    return ui::vstack({topBar, View(BundledIcon{"home", "svg", false}).frame(44, 44),
                       ui::text(ui::localized("Sign in to use Kestro"))
                           .font(ui::Font::system(15, ui::FontWeight::Semibold))
                           .padding(ui::EdgeInsets{6, 0, 0, 0})
                           .id("signInTitle"),
                       subtitle, buttons, ui::spacer(0)},
                      ui::HAlign::Center, 0)
        .padding(ui::EdgeInsets{0, 0, 14, 0})
        .id("SignInView");
  });
}

}  // namespace kestro
