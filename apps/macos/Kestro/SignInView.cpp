#include "Kestro/SignInView.h"

#include "Kestro/AuthStore.h"
#include "Kestro/NotchViewModel.h"
#include "Kestro/Palette.h"
#include "Kestro/Updater.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {

View providerButton(const std::string& title, std::function<void()> action) {
  return ui::button(ui::text(title)
                        .font(ui::Font::system(13, ui::FontWeight::Semibold))
                        .foregroundStyle(Palette::charcoal)
                        .frame(View::Flex{{}, {}, ui::kInfinity, 34, {}, 34})
                        .background(ui::fill(ui::Shape::capsule(), Palette::paper)),
                    std::move(action))
      .buttonStyle(ui::plainButtonStyleLabel);
}

}  // namespace

View SignInView(double inset) {
  return ui::component("SignInView", [inset](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto auth = s.observedObject<AuthStore>();
    auto updater = s.observedObject<Updater>();
    std::weak_ptr<NotchViewModel> weakVM = vm;
    std::weak_ptr<Updater> weakUpdater = updater;

    std::vector<View> rows = {
        ui::text(ui::localized("Sign in to Kestro"))
            .font(ui::Font::system(17, ui::FontWeight::Semibold))
            .id("signInTitle"),
        ui::text(ui::localized("Your courses, streak and tutor follow your account."))
            .font(ui::Font::system(12))
            .foregroundStyle(Palette::mutedWhite),
    };
    // Web sign-in arrives with the account screens; until then the providers are shown disabled.
    rows.push_back(ui::hstack({providerButton(ui::localized("Continue with Google"), [] {}),
                               providerButton(ui::localized("Continue with Apple"), [] {})},
                              ui::VAlign::Center, 10)
                       .disabled(true));
    if (const auto& error = auth->errorMessage.get())
      rows.push_back(ui::text(*error)
                         .font(ui::Font::system(12))
                         .foregroundStyle(ui::Color::rgb8(250, 204, 21))
                         .id("signInError"));
    rows.push_back(ui::hstack({ui::button(ui::text(ui::localized("Check for Updates…")),
                                          [weakUpdater] {
                                            if (auto u = weakUpdater.lock()) u->checkForUpdates();
                                          })
                                   .buttonStyle(ui::plainButtonStyleLabel)
                                   .foregroundStyle(Palette::mutedWhite),
                               ui::spacer(),
                               ui::button(ui::text(ui::localized("Not now")),
                                          [weakVM] {
                                            if (auto m = weakVM.lock()) m->close();
                                          })
                                   .buttonStyle(ui::plainButtonStyleLabel)
                                   .foregroundStyle(Palette::mutedWhite)
                                   .id("signInClose")},
                              ui::VAlign::Center, 8)
                       .font(ui::Font::system(12)));
    return ui::vstack(rows, ui::HAlign::Leading, 10)
        .padding(ui::EdgeInsets{vm->notchSize->height + 8, inset, 16, inset})
        .maxFrame(ui::Alignment::topLeading())
        .id("SignInView");
  });
}

}  // namespace kestro
