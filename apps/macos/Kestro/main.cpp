#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Shell/AppDelegate.h"
#include "Kestro/Shell/LaunchOptions.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/QtMainLoop.h"
#include "Platform/UI/WebAuthSession.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // A browser starts us as its native-messaging host: relay only, nothing of the application.
  if (kestro::isNativeMessagingHost(arguments)) kestro::BrowserBridge::runNativeMessagingHost();
  // The browser hands a sign-in callback to a new copy of us: pass it to the running one and end.
  if (argc > 1 && kestro::ui::isAuthCallbackArgument(argv[1])) return kestro::ui::forwardAuthCallback(argv[1]);

  kestro::DisplayChoice screen = kestro::chooseDisplay(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                                      std::getenv("QT_QPA_PLATFORM"));
  if (screen.notice) std::fprintf(stderr, "%s\n", screen.notice->c_str());
  if (!screen.usable) return 1;
  if (screen.qtPlatform) ::setenv("QT_QPA_PLATFORM", screen.qtPlatform->c_str(), 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kestro");
  QApplication::setQuitOnLastWindowClosed(false);  // the notch panel is always there; hiding windows is not quitting
  kestro::QtMainLoop loop;
  loop.install();

  kestro::AppDelegate::Environment environment;
  environment.arguments = arguments;
  environment.quit = [] { QCoreApplication::quit(); };
  auto delegate = std::make_unique<kestro::AppDelegate>(std::move(environment));
  kestro::ui::application::setActivationPolicy(kestro::ui::application::ActivationPolicy::regular);
  kestro::mainQueue().async([d = delegate.get()] { d->applicationDidFinishLaunching(); });
  app.exec();
  delegate->applicationWillTerminate();
  // The delegate lives until the process ends.
  (void)delegate.release();
  return 0;
}
