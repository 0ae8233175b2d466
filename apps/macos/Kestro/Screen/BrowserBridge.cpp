#include "Kestro/Screen/BrowserBridge.h"

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kestro/Screen/ChromiumBrowser.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Uuid.h"
#include "Platform/UI/Localization.h"

namespace kestro {
namespace {

const Logger& browserBridgeLog() {
  static const Logger log("browser");
  return log;
}

using json = nlohmann::json;

// Deepest bracket nesting outside strings, stopping once past `limit`.
int nesting(const std::uint8_t* p, std::size_t n, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = char(p[i]);
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
    if (deepest > limit) break;
  }
  return deepest;
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::string bytes = path.string();
  if (bytes.size() > BrowserBridge::kMaxSocketPath) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.data(), bytes.size());
  return true;
}

}  // namespace

// Frames.

std::vector<std::uint8_t> frames::encode(const std::string& body) {
  std::vector<std::uint8_t> out(4 + body.size());
  auto n = std::uint32_t(body.size());
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(n >> (8 * i));
  std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

std::optional<json> frames::decodeObject(const std::uint8_t* body, std::size_t size) {
  if (size == 0 || nesting(body, size, kMaxNesting) > kMaxNesting) return std::nullopt;
  json parsed = json::parse(body, body + size, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

bool frames::Reader::feed(const std::uint8_t* data, std::size_t size, const std::function<void(json)>& onObject) {
  buffer_.insert(buffer_.end(), data, data + size);
  std::size_t at = 0;
  bool ok = true;
  while (buffer_.size() - at >= 4) {
    const std::uint8_t* p = buffer_.data() + at;
    std::uint32_t length = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                           std::uint32_t(p[3]) << 24;
    if (length > kMaxBody) {
      ok = false;
      break;
    }
    if (buffer_.size() - at < std::size_t(length) + 4) break;
    std::optional<json> object = decodeObject(p + 4, length);
    at += std::size_t(length) + 4;
    if (object) onObject(std::move(*object));
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(std::min(at, buffer_.size())));
  if (!ok) buffer_.clear();
  return ok;
}

// One accepted connection. Its socket is non-blocking: what the peer does not take yet waits in
// `outgoing`, so a relay that stops reading neither blocks the main thread nor gets half a frame.
class BrowserBridge::Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(int f) : fd(f) {}
  ~Client() {
    if (source.isActive()) {
      source.cancel();
      ::close(fd);
    }
  }

  int fd;
  std::optional<std::string> browser;
  std::function<void(const json&)> onMessage;
  std::function<void()> onClose;
  ReadSource source;
  frames::Reader reader;
  std::vector<std::uint8_t> outgoing;
  Timer retry;

  void start() {
    std::weak_ptr<Client> weak = weak_from_this();
    source = mainQueue().addReadSource(fd, [weak] {
      if (auto self = weak.lock()) self->readAvailable();
    });
  }

  void readAvailable() {
    auto keep = shared_from_this();  // closing may drop the bridge's reference
    std::uint8_t buffer[frames::kReadSize];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      close();
      return;
    }
    bool ok = reader.feed(buffer, std::size_t(n), [this](json object) {
      if (source.isActive() && onMessage) onMessage(object);
    });
    if (!ok) close();
  }

  void send(const json& message) {
    if (!source.isActive()) return;
    std::string body;
    try {
      body = message.dump();
    } catch (const json::exception&) {
      return;  // not serializable: nothing is written
    }
    std::vector<std::uint8_t> frame = frames::encode(body);
    outgoing.insert(outgoing.end(), frame.begin(), frame.end());
    flush();
  }

  void flush() {
    auto keep = shared_from_this();
    while (!outgoing.empty()) {
      ssize_t n = ::send(fd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outgoing.erase(outgoing.begin(), outgoing.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      outgoing.clear();  // the peer is gone; its reading side will tell
      break;
    }
    if (outgoing.size() > kMaxOutgoing) {
      browserBridgeLog().error("A browser connection stopped reading; closing it");
      close();
      return;
    }
    if (outgoing.empty()) {
      retry.invalidate();
    } else if (!retry.isValid()) {
      std::weak_ptr<Client> weak = weak_from_this();
      retry = mainQueue().scheduleTimer(milliseconds(10), [weak] {
        if (auto self = weak.lock()) self->flush();
      });
    }
  }

  void close() {
    if (!source.isActive()) return;
    source.cancel();
    retry.invalidate();
    ::close(fd);
    outgoing.clear();
    if (auto c = onClose) c();
  }
};

BrowserBridge::BridgeError BrowserBridge::BridgeError::make(Code c) {
  switch (c) {
    case Code::notConnected:
      return {c, ui::localized("The Kestro browser extension isn't connected. Install it in Chrome, Arc, Brave or Edge "
                               "(Settings \u2192 Integrations in Kestro), and keep that browser open.")};
    case Code::disconnected: return {c, ui::localized("The browser closed the connection.")};
    case Code::timedOut: return {c, ui::localized("The page didn't answer.")};
    case Code::extension: break;
  }
  return {Code::extension, ""};
}

BrowserBridge::BrowserBridge() = default;

BrowserBridge::~BrowserBridge() {
  stop();
}

std::filesystem::path BrowserBridge::socketPath() {
  return Paths::runtime() / "browser.sock";
}

void BrowserBridge::start() {
  if (listening_.isActive()) return;
  std::filesystem::path path = socketPath();
  std::error_code ignored;
  Paths::createDirectories(path.parent_path(), std::filesystem::perms::owner_all);
  sockaddr_un address;
  if (!socketAddress(path, address)) return;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
    // Another running copy answers on a live socket: leave it to that copy.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      browserBridgeLog().info("Another copy of Kestro holds the browser socket; this one does not listen");
      return;
    }
    std::filesystem::remove(path, ignored);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(path.c_str(), 0600);  // the folder is 0700 already
  listenFd_ = fd;
  std::weak_ptr<BrowserBridge> weak = weak_from_this();
  listening_ = mainQueue().addReadSource(fd, [weak] {
    if (auto self = weak.lock()) self->acceptConnection();
  });
}

void BrowserBridge::acceptConnection() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // Only our own user may talk to the tutor through the bridge.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
    browserBridgeLog().error("Refused a browser connection from another user");
    ::close(fd);
    return;
  }
  addClient(fd);
}

void BrowserBridge::adoptConnection(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  addClient(fd);
}

void BrowserBridge::addClient(int fd) {
  auto client = std::make_shared<Client>(fd);
  clients_.push_back(client);
  std::weak_ptr<BrowserBridge> weakBridge = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  client->onMessage = [weakBridge, weakClient](const json& message) {
    auto b = weakBridge.lock();
    auto c = weakClient.lock();
    if (b && c) b->handle(message, c.get());
  };
  client->onClose = [weakBridge, weakClient] {
    auto b = weakBridge.lock();
    auto c = weakClient.lock();
    if (b && c) b->clientClosed(c.get());
  };
  client->start();
}

void BrowserBridge::handle(const json& message, Client* from) {
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "host") {
    auto browser = message.find("browser");
    from->browser = browser != message.end() && browser->is_string() ? std::optional(browser->get<std::string>())
                                                                      : std::nullopt;
  } else if (kind == "hello") {
    if (!active_ || active_ == from) {
      active_ = from;
      isConnected = true;
      connectedBrowser = from->browser;
    }
    from->send({{"type", "ready"}, {"connected", active_ == from}});
    if (auto c = onConnect) c(from->browser);
  } else if (kind == "result") {
    auto id = message.find("id");
    if (id == message.end() || !id->is_string()) return;
    auto waiting = pending_.find(id->get<std::string>());
    if (waiting == pending_.end()) return;
    Promise<json> promise = waiting->second;
    pending_.erase(waiting);
    auto error = message.find("error");
    if (error != message.end() && error->is_string()) {
      auto flag = message.find("needsPermission");
      bool needsPermission = flag != message.end() && flag->is_boolean() && flag->get<bool>();
      promise.setError(BridgeError(BridgeError::Code::extension, error->get<std::string>(), needsPermission));
      return;
    }
    auto result = message.find("result");
    promise.setValue(result != message.end() && result->is_object() ? *result : json::object());
  }
}

void BrowserBridge::clientClosed(Client* client) {
  std::shared_ptr<Client> keep;
  for (auto it = clients_.begin(); it != clients_.end(); ++it)
    if (it->get() == client) {
      keep = *it;
      clients_.erase(it);
      break;
    }
  if (auto c = onDisconnect) c(client->browser);
  if (active_ != client) return;
  active_ = nullptr;
  isConnected = false;
  connectedBrowser = std::nullopt;
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [id, promise] : waiting) promise.setError(BridgeError::make(BridgeError::Code::disconnected));
  if (clients_.empty()) return;
  Client* next = clients_.front().get();
  active_ = next;
  isConnected = true;
  connectedBrowser = next->browser;
  next->send({{"type", "ready"}, {"connected", true}});
}

Future<json> BrowserBridge::request(const json& message, double timeout) {
  if (!active_) return makeFailedFuture<json>(std::make_exception_ptr(BridgeError::make(BridgeError::Code::notConnected)));
  std::string id = Uuid::random().string();
  json command = message;
  command["id"] = id;
  Promise<json> promise;
  pending_.emplace(id, promise);
  active_->send(command);
  std::weak_ptr<BrowserBridge> weak = weak_from_this();
  mainQueue().asyncAfter(seconds(timeout), [weak, id] {
    if (auto self = weak.lock()) self->expire(id);
  });
  return promise.future();
}

void BrowserBridge::expire(const std::string& id) {
  auto waiting = pending_.find(id);
  if (waiting == pending_.end()) return;
  Promise<json> promise = waiting->second;
  pending_.erase(waiting);
  promise.setError(BridgeError::make(BridgeError::Code::timedOut));
}

Future<json> BrowserBridge::pageContext(const std::optional<ui::Rect>& rect) {
  json message = {{"type", "command"}, {"command", "page_context"}};
  if (rect) {
    // The standardized rectangle: non-negative width and height.
    double x = std::min(rect->minX(), rect->maxX()), y = std::min(rect->minY(), rect->maxY());
    message["rect"] = {{"x", x}, {"y", y}, {"width", std::abs(rect->width())}, {"height", std::abs(rect->height())}};
  }
  return request(message, 5);
}

void BrowserBridge::stop() {
  bool wasListening = listening_.isActive();
  listening_.cancel();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  auto open = clients_;
  for (auto& c : open) c->close();
  clients_.clear();
  active_ = nullptr;
  // Only our own socket: another copy's stays.
  if (wasListening) {
    std::error_code ignored;
    std::filesystem::remove(socketPath(), ignored);
  }
}

void BrowserBridge::disconnect(const std::string& browser) {
  ChromiumBrowser::markDisconnected(browser, true);
  if (auto manifest = manifestURL(browser)) {
    std::error_code ignored;
    std::filesystem::remove(*manifest, ignored);
  }
  std::vector<std::shared_ptr<Client>> matching;
  for (auto& c : clients_)
    if (c->browser == browser) matching.push_back(c);
  for (auto& c : matching) c->close();
}

void BrowserBridge::reconnect(const std::string& browser) {
  ChromiumBrowser::markDisconnected(browser, false);
  installManifests();
}

std::optional<std::string> BrowserBridge::browserName(const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier) return std::nullopt;
  return ChromiumBrowser::displayName(*bundleIdentifier);
}

}  // namespace kestro
