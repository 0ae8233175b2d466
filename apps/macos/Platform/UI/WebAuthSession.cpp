#include "Platform/UI/WebAuthSession.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/UI/Workspace.h"

namespace kestro::ui {

namespace fs = std::filesystem;

namespace {

const Logger& webAuthSessionLog() {
  static const Logger log("webauth");
  return log;
}

constexpr std::size_t kMaxCallbackBytes = 8 * 1024;
constexpr Duration kReadLimit = seconds(2);
constexpr const char* kDesktopFile = "com.kestro.mac.desktop";

bool socketAddress(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size());
  return true;
}

// Connects to the socket at `path`: the descriptor, or -1 with errno set.
int connectTo(const fs::path& path) {
  sockaddr_un addr;
  if (!socketAddress(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Binds a listening socket at `path`. A leftover file is removed only when nobody answers on it,
// so a second copy never cuts off the first.
int listenAt(const fs::path& path) {
  sockaddr_un addr;
  if (!socketAddress(path, addr)) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    int probe = connectTo(path);
    if (probe >= 0) {
      ::close(probe);
      return -1;
    }
    if (errno != ECONNREFUSED || !S_ISSOCK(st.st_mode)) return -1;
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  mode_t old = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool peerIsOurUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// One pending attempt: the listening socket, the connections being read, the time limit.
struct WebAuthSession::Impl : std::enable_shared_from_this<Impl> {
  struct Connection {
    int fd = -1;
    std::string bytes;
    ReadSource source;
    WorkItemRef deadline;
  };

  std::string url, scheme;
  Completion completion;
  Options options;
  RunLoop* main = nullptr;
  fs::path socketPath;
  int listenFd = -1;
  ReadSource acceptSource;
  std::map<int, Connection> connections;
  WorkItemRef limit;
  bool finished = false;

  ~Impl() { closeAll(); }

  void closeConnection(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    it->second.source.cancel();
    if (it->second.deadline) it->second.deadline->cancel();
    ::close(fd);
    connections.erase(it);
  }

  void closeAll() {
    while (!connections.empty()) closeConnection(connections.begin()->first);
    acceptSource.cancel();
    if (limit) limit->cancel();
    if (listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
      ::unlink(socketPath.c_str());
    }
  }

  void finish(std::optional<std::string> callback, std::optional<Error> error) {
    if (finished) return;
    finished = true;
    closeAll();
    if (auto c = std::move(completion)) c(std::move(callback), std::move(error));
  }

  void accept() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (!peerIsOurUser(fd)) {
        webAuthSessionLog().notice("Dropped a sign-in callback from another user");
        ::close(fd);
        continue;
      }
      std::weak_ptr<Impl> weak = weak_from_this();
      Connection& c = connections[fd];
      c.fd = fd;
      c.source = main->addReadSource(fd, [weak, fd] {
        if (auto self = weak.lock()) self->read(fd);
      });
      c.deadline = WorkItem::make([weak, fd] {
        if (auto self = weak.lock()) {
          webAuthSessionLog().notice("Dropped a sign-in callback that took too long");
          self->closeConnection(fd);
        }
      });
      main->asyncAfter(kReadLimit, c.deadline);
    }
  }

  void read(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    char buffer[2048];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      closeConnection(fd);
      return;
    }
    if (n > 0) {
      it->second.bytes.append(buffer, static_cast<std::size_t>(n));
      if (it->second.bytes.size() > kMaxCallbackBytes) {
        webAuthSessionLog().notice("Dropped an oversized sign-in callback");
        closeConnection(fd);
      }
      return;
    }
    std::string text = trimLineEnd(std::move(it->second.bytes));
    closeConnection(fd);
    if (text.rfind(scheme + ":", 0) != 0) {
      webAuthSessionLog().notice("Dropped a sign-in callback of another scheme");
      return;
    }
    finish(std::move(text), std::nullopt);
  }
};

WebAuthSession::WebAuthSession(std::string url, std::string callbackScheme, Completion completion)
    : WebAuthSession(std::move(url), std::move(callbackScheme), std::move(completion), Options{}) {}

WebAuthSession::WebAuthSession(std::string url, std::string callbackScheme, Completion completion, Options options)
    : impl_(std::make_shared<Impl>()) {
  impl_->url = std::move(url);
  impl_->scheme = std::move(callbackScheme);
  impl_->completion = std::move(completion);
  impl_->options = std::move(options);
  impl_->main = impl_->options.main ? impl_->options.main : &mainQueue();
  impl_->socketPath = impl_->options.socketPath.empty() ? authSocketPath() : impl_->options.socketPath;
}

WebAuthSession::~WebAuthSession() {
  impl_->closeAll();
}

bool WebAuthSession::start() {
  Impl& s = *impl_;
  if (s.listenFd >= 0 || s.finished) return false;
  s.listenFd = listenAt(s.socketPath);
  if (s.listenFd < 0) {
    webAuthSessionLog().error("Couldn't listen for the sign-in callback");
    return false;
  }
  std::weak_ptr<Impl> weak = impl_;
  s.acceptSource = s.main->addReadSource(s.listenFd, [weak] {
    if (auto self = weak.lock()) self->accept();
  });
  if (s.options.registerSchemeHandler) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (auto r = ec ? Result<void>(Error(ec.message())) : registerSchemeHandler(s.scheme, exe); !r)
      webAuthSessionLog().error("Couldn't register the sign-in link handler: {}", Public(r.error().message()));
  }
  if (!openURL(s.url)) {
    s.closeAll();
    return false;
  }
  s.limit = WorkItem::make([weak] {
    if (auto self = weak.lock()) self->finish(std::nullopt, Error("The sign-in timed out.", kWebAuthCanceledLogin));
  });
  s.main->asyncAfter(s.options.attemptLimit, s.limit);
  return true;
}

void WebAuthSession::cancel() {
  impl_->finish(std::nullopt, Error("The sign-in was cancelled.", kWebAuthCanceledLogin));
}

fs::path authSocketPath() {
  return Paths::runtime() / "auth.sock";
}

bool isAuthCallbackArgument(std::string_view argument) {
  return argument.rfind("kestro://", 0) == 0;
}

int forwardAuthCallback(const std::string& url, const fs::path& socket) {
  int fd = connectTo(socket);
  if (fd < 0) return 1;
  std::string line = url + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return 1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return 0;
}

bool needsDesktopQuoting(std::string_view executable) {
  return executable.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

std::string desktopExecLine(const std::string& executable) {
  // Only an argument with a reserved character is quoted: launchers that split the line on
  // white space alone (xdg-open without a desktop) take a quoted word literally. Inside the
  // quotes " ` $ and \ take a backslash; then the string rule doubles every backslash and
  // writes line ends as escapes, and % is written %%.
  std::string word = executable;
  if (needsDesktopQuoting(executable)) {
    word = "\"";
    for (char c : executable) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') word += '\\';
      word += c;
    }
    word += '"';
  }
  std::string out;
  for (char c : word) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out + " %u";
}

std::string withDefaultApplication(const std::string& text, const std::string& key, const std::string& value) {
  std::istringstream in(text);
  std::string line, out;
  bool inSection = false, sectionSeen = false, written = false;
  auto flushKey = [&] {
    if (inSection && !written) {
      out += key + "=" + value + "\n";
      written = true;
    }
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      flushKey();
      inSection = line == "[Default Applications]";
      sectionSeen = sectionSeen || inSection;
      out += line + "\n";
      continue;
    }
    if (inSection && line.rfind(key + "=", 0) == 0) {
      if (!written) out += key + "=" + value + "\n";
      written = true;
      continue;
    }
    out += line + "\n";
  }
  flushKey();
  if (!sectionSeen) {
    if (!out.empty() && out.back() != '\n') out += "\n";
    if (!out.empty()) out += "\n";
    out += "[Default Applications]\n" + key + "=" + value + "\n";
  }
  return out;
}

namespace {

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<void> writeIfDifferent(const fs::path& path, const std::string& content) {
  if (readFile(path) == content) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return Error("couldn't write " + path.filename().string());
  }
  fs::rename(temporary, path, ec);
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace

// A path to `executable` that needs no quoting, when the executable's own does: a link in the
// application's data folder. Launchers that split Exec on white space reach it where the quoted
// path would fail; the started copy finds its files through its resolved executable.
fs::path unquotedPath(const fs::path& executable) {
  if (!needsDesktopQuoting(executable.string())) return executable;
  fs::path link = Paths::appSupport() / "bin" / executable.filename();
  if (needsDesktopQuoting(link.string())) return executable;
  std::error_code ec;
  if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == executable) return link;
  fs::create_directories(link.parent_path(), ec);
  fs::remove(link, ec);
  fs::create_symlink(executable, link, ec);
  return ec ? executable : link;
}

Result<void> registerSchemeHandler(std::string_view scheme, const fs::path& executable) {
  std::string mime = "x-scheme-handler/" + std::string(scheme);
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Kestro\nExec=" + desktopExecLine(unquotedPath(executable).string()) +
      "\nMimeType=" + mime + ";\nNoDisplay=true\n";
  KESTRO_TRY(writeIfDifferent(Paths::applicationSupport() / "applications" / kDesktopFile, entry));
  fs::path list = Paths::userConfig() / "mimeapps.list";
  std::string current = readFile(list).value_or("");
  return writeIfDifferent(list, withDefaultApplication(current, mime, kDesktopFile));
}

}  // namespace kestro::ui
