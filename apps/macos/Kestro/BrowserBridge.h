#pragma once

// The bridge to the Kestro browser extension: the application's Unix socket, the relay that a
// browser starts as its native-messaging host, and the host manifests. The socket, framing and
// manifests arrive with the browser-context work; until then the bridge never has an extension
// connected, so page requests fail with a clear error.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"

namespace kestro {

struct BrowserBridgeError : std::runtime_error {
  enum class Code { notConnected, timedOut, extension };
  BrowserBridgeError(Code c, std::string message) : std::runtime_error(std::move(message)), code(c) {}
  Code code;
  bool needsPermission = false;
};

struct PageRect {
  double x = 0, y = 0, width = 0, height = 0;
};

class BrowserBridge : public ObservableObject {
 public:
  static constexpr const char* kNotConnected = "No browser extension is connected.";

  BrowserBridge() = default;
  ~BrowserBridge() override;

  // The executable's second role: relays the browser's standard input and output to the running
  // application. Ends the process when the input ends.
  [[noreturn]] static void runHost();

  // Called on the main thread with the browser's bundle identifier, when known.
  std::function<void(const std::optional<std::string>&)> onConnect;
  std::function<void(const std::optional<std::string>&)> onDisconnect;

  // Writes the native-messaging host manifests into the supported browsers' folders.
  void installHostManifests();
  // Starts listening for the relay's connections.
  void start();
  // Closes the listener and every connection.
  void stop();
  bool isListening() const { return listening_; }
  bool isConnected() const { return false; }

  // Asks the connected extension for the current page's context (within `rect` when given);
  // fails with BrowserBridgeError when no extension is connected or no reply comes within 5 s.
  Future<nlohmann::json> pageContext(const std::optional<PageRect>& rect = std::nullopt);

  // Display name of a known browser from its bundle identifier.
  static std::optional<std::string> browserName(const std::optional<std::string>& bundleID);

 private:
  bool listening_ = false;
};

}  // namespace kestro
