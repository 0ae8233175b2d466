#include "Platform/UI/Workspace.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <cstdlib>
#include <string_view>

#include "Platform/Foundation/Log.h"

namespace kestro::ui {
namespace {

std::function<bool(const std::string&)>& opener() {
  static std::function<bool(const std::string&)> f;
  return f;
}

std::function<bool(const std::string&)>& privacyOpener() {
  static std::function<bool(const std::string&)> f;
  return f;
}

const Logger& workspaceLog() {
  static const Logger log("workspace");
  return log;
}

struct PrivacyPanel {
  std::string_view desktop;  // one entry of XDG_CURRENT_DESKTOP, compared without case
  std::string_view anchor;
  std::vector<std::string> command;
};

// Screen capture needs no consent under X11, so only GNOME, whose privacy panel covers the
// portals, is listed for it.
const std::vector<PrivacyPanel>& privacyPanels() {
  static const std::vector<PrivacyPanel> panels = {
      {"gnome", "Privacy_Microphone", {"gnome-control-center", "sound"}},
      {"gnome", "Privacy_ScreenCapture", {"gnome-control-center", "privacy"}},
      {"unity", "Privacy_Microphone", {"gnome-control-center", "sound"}},
      {"kde", "Privacy_Microphone", {"systemsettings", "kcm_pulseaudio"}},
      {"x-cinnamon", "Privacy_Microphone", {"cinnamon-settings", "sound"}},
      {"mate", "Privacy_Microphone", {"mate-volume-control"}},
      {"xfce", "Privacy_Microphone", {"pavucontrol"}},
      {"lxqt", "Privacy_Microphone", {"pavucontrol-qt"}},
      {"budgie", "Privacy_Microphone", {"gnome-control-center", "sound"}},
  };
  return panels;
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> privacySettingsCommand(const std::string& anchor,
                                                const std::string& currentDesktop) {
  std::string_view rest = currentDesktop;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    for (const auto& p : privacyPanels())
      if (sameWord(entry, p.desktop) && p.anchor == anchor) return p.command;
  }
  return {};
}

bool openPrivacySettings(const std::string& anchor) {
  if (auto& f = privacyOpener()) return f(anchor);
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  auto command = privacySettingsCommand(anchor, desktop ? desktop : "");
  if (command.empty()) {
    workspaceLog().notice("No settings panel known for {} on this desktop", Public(anchor));
    return false;
  }
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  if (!QProcess::startDetached(QString::fromStdString(command[0]), args)) {
    workspaceLog().notice("Couldn't start {}", Public(command[0]));
    return false;
  }
  return true;
}

void setPrivacySettingsOpener(std::function<bool(const std::string&)> f) {
  privacyOpener() = std::move(f);
}

bool openURL(const std::string& url) {
  if (auto& f = opener()) return f(url);
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.scheme().isEmpty()) return false;
  return QDesktopServices::openUrl(u);
}

void setURLOpener(std::function<bool(const std::string&)> f) {
  opener() = std::move(f);
}

void copyToPasteboard(const std::string& text) {
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(text));
}

std::string pasteboardString() {
  QClipboard* cb = QGuiApplication::clipboard();
  return cb ? cb->text().toStdString() : std::string();
}

}  // namespace kestro::ui
