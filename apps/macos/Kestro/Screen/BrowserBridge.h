#pragma once

// The application's end of the link to the Kestro browser extension: a Unix socket that the
// native-messaging host relay (this executable started by a browser) connects to, one connection
// per browser, one of them active. Messages are JSON objects in length-prefixed frames.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"
#include "Platform/UI/Geometry.h"

namespace kestro {

// Frames: a 4-byte little-endian body length, then a JSON body.
namespace frames {
inline constexpr std::uint32_t kMaxBody = (1u << 24) - 1;
// Deeper bodies count as malformed.
inline constexpr int kMaxNesting = 64;
inline constexpr std::size_t kReadSize = 65536;
std::vector<std::uint8_t> encode(const std::string& body);
// The object in `body`, or none for anything else (invalid JSON or UTF-8, too deep, no object).
std::optional<nlohmann::json> decodeObject(const std::uint8_t* body, std::size_t size);

// Splits a byte stream into frames. feed() returns false once a length of 2^24 or more arrives.
class Reader {
 public:
  bool feed(const std::uint8_t* data, std::size_t size, const std::function<void(nlohmann::json)>& onObject);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};
}  // namespace frames

class BrowserBridge : public ObservableObject, public std::enable_shared_from_this<BrowserBridge> {
 public:
  struct BridgeError : std::runtime_error {
    enum class Code { extension, notConnected, disconnected, timedOut };
    BridgeError(Code c, std::string message, bool permission = false)
        : std::runtime_error(std::move(message)), code(c), needsPermission(permission) {}
    static BridgeError make(Code c);
    Code code;
    bool needsPermission = false;
  };

  BrowserBridge();
  ~BrowserBridge() override;

  // True while an active connection exists.
  Published<bool> isConnected{this, false};
  // The active connection's browser (bundle identifier) as it was when it became active.
  Published<std::optional<std::string>> connectedBrowser{this, std::nullopt};

  // After every "hello", with that connection's browser; for every closed connection.
  std::function<void(const std::optional<std::string>&)> onConnect;
  std::function<void(const std::optional<std::string>&)> onDisconnect;

  // Listens on socketPath(); failures leave the bridge without a listener. A socket that another
  // running copy answers on is left to it.
  void start();
  // Stops listening, closes every connection (waiting requests fail) and removes the socket.
  void stop();
  bool isListening() const { return listening_.isActive(); }

  // Sends a command to the active connection and waits up to `timeout` seconds for its result.
  Future<nlohmann::json> request(const nlohmann::json& message, double timeout);
  // The current page of the active browser (within `rect` when given), 5 s at most.
  Future<nlohmann::json> pageContext(const std::optional<ui::Rect>& rect = std::nullopt);

  // "browser.sock" in the runtime folder.
  static std::filesystem::path socketPath();
  // A socket address holds this many path bytes (and a NUL).
  static constexpr std::size_t kMaxSocketPath = 107;
  // Unsent bytes past this close a connection that stopped reading.
  static constexpr std::size_t kMaxOutgoing = 1u << 20;

  // The executable's second role (a browser started it): relays between the browser's standard
  // streams and the running application's socket. Never returns.
  [[noreturn]] static void runNativeMessagingHost();
  // The browser that started this process (its bundle identifier), from the parent's executable.
  static std::optional<std::string> parentBrowserBundleIdentifier();
  // Copies bytes until `from` ends or `to` fails.
  static void relay(int from, int to);

  // Host manifests of the supported browsers (see ChromiumBrowser).
  static void installManifests();
  static std::optional<std::filesystem::path> manifestURL(const std::string& bundleIdentifier);
  // Stops offering the host to a browser and closes its connections; reconnect() undoes it.
  void disconnect(const std::string& browser);
  static void reconnect(const std::string& browser);
  // The extension builds allowed to start the host (32 letters a to p each); none given uses the
  // build's configured ones.
  static void setExtensionIdentifiers(std::optional<std::vector<std::string>> identifiers);
  // The manifest's bytes for this executable, none without valid extension identifiers.
  static std::optional<std::string> manifestJSON(const std::string& executable);

  // Earlier names of the same operations.
  [[noreturn]] static void runHost() { runNativeMessagingHost(); }
  void installHostManifests() { installManifests(); }
  static std::optional<std::filesystem::path> hostManifestURL(const std::string& id) { return manifestURL(id); }
  static void enableBrowser(const std::string& id) { reconnect(id); }
  static std::optional<std::string> browserName(const std::optional<std::string>& bundleIdentifier);

  // For tests: adopts one end of a connected socket pair as if accepted.
  void adoptConnection(int fd);
  std::size_t connectionCount() const { return clients_.size(); }

 private:
  class Client;
  void acceptConnection();
  void handle(const nlohmann::json& message, Client* from);
  void clientClosed(Client* client);
  void expire(const std::string& id);
  void addClient(int fd);

  ReadSource listening_;
  int listenFd_ = -1;
  std::vector<std::shared_ptr<Client>> clients_;
  Client* active_ = nullptr;
  std::map<std::string, Promise<nlohmann::json>> pending_;
};

using BrowserBridgeError = BrowserBridge::BridgeError;

}  // namespace kestro
