// The executable as a browser's native-messaging host: no interface, no display, only bytes
// copied between the browser's standard streams and the application's socket.

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/ChromiumBrowser.h"

namespace kestro {
namespace {

// Writes all of `data`; false when the destination fails.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// Copies one read's worth; false when the source ended or the destination failed.
bool copyOnce(int from, int to) {
  static thread_local std::uint8_t buffer[frames::kReadSize];
  ssize_t n;
  do n = ::read(from, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  return writeAll(to, buffer, std::size_t(n));
}

}  // namespace

void BrowserBridge::relay(int from, int to) {
  while (copyOnce(from, to)) {
  }
}

std::optional<std::string> BrowserBridge::parentBrowserBundleIdentifier() {
  std::string link = "/proc/" + std::to_string(::getppid()) + "/exe";
  char path[4096];
  ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return std::nullopt;
  return ChromiumBrowser::bundleIdentifierForExecutable(std::string(path, std::size_t(n)));
}

void BrowserBridge::runNativeMessagingHost() {
  // A vanished peer ends the relay through a failed write, not through the signal.
  std::signal(SIGPIPE, SIG_IGN);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) std::_Exit(1);
  std::string path = socketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() > kMaxSocketPath) std::_Exit(1);
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(1);
  if (auto browser = parentBrowserBundleIdentifier()) {
    std::vector<std::uint8_t> greeting =
        frames::encode(nlohmann::json{{"type", "host"}, {"browser", *browser}}.dump());
    writeAll(sock, greeting.data(), greeting.size());  // a failed greeting does not stop the relay
  }
  // Both directions on this one thread: the browser's input to the socket until it ends (then
  // half-close, so the application sees the end), the socket to the browser until either fails.
  bool inputOpen = true;
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {STDIN_FILENO, short(inputOpen ? POLLIN : 0), 0}};
    int ready = ::poll(fds, inputOpen ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!copyOnce(STDIN_FILENO, sock)) {
        inputOpen = false;
        ::shutdown(sock, SHUT_WR);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!copyOnce(sock, STDOUT_FILENO)) break;
    }
  }
  std::_Exit(0);
}

}  // namespace kestro
