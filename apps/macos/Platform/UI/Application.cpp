#include "Platform/UI/Application.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include <vector>

namespace kestro::ui::application {
namespace {

ActivationPolicy& policyState() {
  static ActivationPolicy policy = ActivationPolicy::regular;
  return policy;
}

std::vector<std::function<void(ActivationPolicy)>>& policyHandlers() {
  static std::vector<std::function<void(ActivationPolicy)>> handlers;
  return handlers;
}

}  // namespace

void setActivationPolicy(ActivationPolicy policy) {
  policyState() = policy;
  for (auto& h : policyHandlers()) h(policy);
}

ActivationPolicy activationPolicy() {
  return policyState();
}

void onActivationPolicyChange(std::function<void(ActivationPolicy)> handler) {
  policyHandlers().push_back(std::move(handler));
}

bool openURL(const std::string& url) {
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http"))) return false;
  return QDesktopServices::openUrl(u);
}

bool activatePreviousApplication() {
  return false;
}

bool screenCaptureAllowed() {
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace kestro::ui::application
