#include "Kestro/BrowserBridge.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "Platform/Foundation/Log.h"

namespace kestro {
namespace {

const Logger& logger() {
  static const Logger log("browser");
  return log;
}

}  // namespace

BrowserBridge::~BrowserBridge() {
  stop();
}

void BrowserBridge::runHost() {
  // No application socket to relay to yet: consume the browser's input so that it sees a live
  // host, and end when it closes.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  std::_Exit(0);
}

void BrowserBridge::installHostManifests() {
  logger().info("Browser host manifests are not installed by this build");
}

void BrowserBridge::start() {
  listening_ = true;
}

void BrowserBridge::stop() {
  listening_ = false;
}

Future<nlohmann::json> BrowserBridge::pageContext(const std::optional<PageRect>&) {
  return makeFailedFuture<nlohmann::json>(
      std::make_exception_ptr(BrowserBridgeError(BrowserBridgeError::Code::notConnected, kNotConnected)));
}

std::optional<std::string> BrowserBridge::browserName(const std::optional<std::string>& bundleID) {
  if (!bundleID) return std::nullopt;
  static const std::pair<const char*, const char*> kKnown[] = {
      {"com.google.Chrome", "Google Chrome"},
      {"com.google.Chrome.beta", "Google Chrome Beta"},
      {"com.google.Chrome.canary", "Google Chrome Canary"},
      {"org.chromium.Chromium", "Chromium"},
      {"com.brave.Browser", "Brave Browser"},
      {"com.microsoft.edgemac", "Microsoft Edge"},
      {"com.vivaldi.Vivaldi", "Vivaldi"},
      {"com.operasoftware.Opera", "Opera"},
      {"company.thebrowser.Browser", "Arc"},
  };
  for (auto [id, name] : kKnown)
    if (*bundleID == id) return std::string(name);
  return std::nullopt;
}

}  // namespace kestro
