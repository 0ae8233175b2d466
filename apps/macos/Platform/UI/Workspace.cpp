#include "Platform/UI/Workspace.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace kestro::ui {
namespace {

std::function<bool(const std::string&)>& opener() {
  static std::function<bool(const std::string&)> f;
  return f;
}

}  // namespace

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
