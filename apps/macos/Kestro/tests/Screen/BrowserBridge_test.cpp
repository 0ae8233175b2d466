#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <cstring>
#include <csignal>

#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/ChromiumBrowser.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

using json = nlohmann::json;
using Code = BrowserBridge::BridgeError::Code;

std::vector<std::uint8_t> frame(const std::string& body) {
  return frames::encode(body);
}

std::vector<std::uint8_t> lengthOnly(std::uint32_t n) {
  return {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
}

TEST(BridgeFrames, ReadsWholeFramesAndDropsWhatIsNoObject) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  std::string deepObject = "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}";
  std::vector<std::uint8_t> stream;
  for (const std::string& body : {std::string("{\"type\":\"hello\"}"), std::string(), std::string("not json"),
                                  std::string("[1,2]"), std::string("\"text\""), deep, deepObject,
                                  std::string("{\"bad\":\"\xff\"}"), std::string("{\"n\":2}")}) {
    auto f = frame(body);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Every cut, including inside a length, gives the same two objects.
  for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(5), stream.size() / 2,
                          stream.size() - 1}) {
    frames::Reader reader;
    std::vector<json> got;
    auto collect = [&](json o) { got.push_back(std::move(o)); };
    EXPECT_TRUE(reader.feed(stream.data(), cut, collect));
    EXPECT_TRUE(reader.feed(stream.data() + cut, stream.size() - cut, collect));
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(got[0], json({{"type", "hello"}}));
    EXPECT_EQ(got[1], json({{"n", 2}}));
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(BridgeFrames, WaitsForTheLargestBodyAndRefusesLongerOnesAtOnce) {
  frames::Reader reader;
  auto ignore = [](json) {};
  auto largest = lengthOnly(frames::kMaxBody);
  EXPECT_TRUE(reader.feed(largest.data(), largest.size(), ignore));
  EXPECT_EQ(reader.buffered(), 4u);
  frames::Reader other;
  auto tooLong = lengthOnly(1u << 24);
  EXPECT_FALSE(other.feed(tooLong.data(), tooLong.size(), ignore));
  // 16 MiB of brackets is dropped without exhausting the stack.
  std::string brackets(frames::kMaxBody, '[');
  auto f = frame(brackets);
  int objects = 0;
  frames::Reader big;
  EXPECT_TRUE(big.feed(f.data(), f.size(), [&](json) { ++objects; }));
  EXPECT_EQ(objects, 0);
}

// A socket pair: the bridge holds one end as an accepted connection, the test speaks the other.
struct Peer {
  int fd = -1;
  frames::Reader reader;
  std::vector<json> received;

  void send(const json& message) { sendRaw(frame(message.dump())); }
  void sendRaw(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Reads what has arrived; false once the bridge has closed its end.
  bool read() {
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);  // the descriptor is non-blocking
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return false;
      if (n < 0) return true;
      reader.feed(buffer, std::size_t(n), [this](json o) { received.push_back(std::move(o)); });
    }
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

struct Bridge : ::testing::Test {
  VirtualScheduler main;
  ScopedMainQueue scope{main};
  std::shared_ptr<BrowserBridge> bridge = std::make_shared<BrowserBridge>();
  std::vector<std::optional<std::string>> connects, disconnects;

  void SetUp() override {
    bridge->onConnect = [this](const std::optional<std::string>& b) { connects.push_back(b); };
    bridge->onDisconnect = [this](const std::optional<std::string>& b) { disconnects.push_back(b); };
  }
  std::unique_ptr<Peer> connect(std::optional<std::string> browser = std::nullopt) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    bridge->adoptConnection(fds[0]);
    auto peer = std::make_unique<Peer>();
    peer->fd = fds[1];
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (browser) peer->send({{"type", "host"}, {"browser", *browser}});
    main.runUntilIdle();
    return peer;
  }
  void settle() {
    for (int i = 0; i < 5; ++i) main.runUntilIdle();
  }
  // The command the active peer received last.
  static json lastCommand(Peer& p) {
    p.read();
    for (auto it = p.received.rbegin(); it != p.received.rend(); ++it)
      if ((*it)["type"] == "command") return *it;
    return {};
  }
  static Code failure(const Future<json>& f) {
    try {
      f.get();
    } catch (const BrowserBridge::BridgeError& e) {
      return e.code;
    }
    ADD_FAILURE() << "the request succeeded";
    return Code::extension;
  }
};

TEST_F(Bridge, WithoutAConnectionPageContextFailsAtOnce) {
  auto page = bridge->pageContext();
  ASSERT_TRUE(page.isReady());
  EXPECT_EQ(failure(page), Code::notConnected);
  try {
    page.get();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "The Kestro browser extension isn't connected. Install it in Chrome, Arc, Brave or Edge "
                 "(Settings \u2192 Integrations in Kestro), and keep that browser open.");
  }
}

TEST_F(Bridge, TheFirstHelloIsActiveAndTheNextOneIsPromotedWhenItCloses) {
  auto chrome = connect("com.google.Chrome");
  auto brave = connect("com.brave.Browser");
  chrome->send({{"type", "hello"}});
  settle();
  brave->send({{"type", "hello"}});
  settle();
  chrome->read();
  brave->read();
  ASSERT_EQ(chrome->received.size(), 1u);
  EXPECT_EQ(chrome->received[0], json({{"type", "ready"}, {"connected", true}}));
  ASSERT_EQ(brave->received.size(), 1u);
  EXPECT_EQ(brave->received[0], json({{"type", "ready"}, {"connected", false}}));
  EXPECT_EQ(connects, (std::vector<std::optional<std::string>>{"com.google.Chrome", "com.brave.Browser"}));
  EXPECT_TRUE(bridge->isConnected.get());
  EXPECT_EQ(bridge->connectedBrowser.get(), "com.google.Chrome");

  // A second label changes the connection, not the published browser.
  chrome->send({{"type", "host"}, {"browser", "org.chromium.Chromium"}});
  settle();
  EXPECT_EQ(bridge->connectedBrowser.get(), "com.google.Chrome");

  auto waiting = bridge->pageContext();
  settle();
  EXPECT_EQ(lastCommand(*chrome)["command"], "page_context");
  ::close(chrome->fd);
  chrome->fd = -1;
  settle();
  ASSERT_TRUE(waiting.isReady());
  EXPECT_EQ(failure(waiting), Code::disconnected);
  EXPECT_EQ(disconnects, (std::vector<std::optional<std::string>>{"org.chromium.Chromium"}));
  brave->read();
  ASSERT_EQ(brave->received.size(), 2u);
  EXPECT_EQ(brave->received[1], json({{"type", "ready"}, {"connected", true}}));
  EXPECT_EQ(bridge->connectedBrowser.get(), "com.brave.Browser");
}

TEST_F(Bridge, AnswersRequestsByIdentifier) {
  auto peer = connect("com.google.Chrome");
  peer->send({{"type", "hello"}});
  settle();
  struct Case {
    const char* name;
    json answer;  // the result frame without "id"
    std::optional<json> value;
    Code code = Code::extension;
    bool needsPermission = false;
  } cases[] = {
      {"a result", {{"type", "result"}, {"result", {{"title", "Page"}}}}, json({{"title", "Page"}})},
      {"neither member", {{"type", "result"}}, json::object()},
      {"a result that is no object", {{"type", "result"}, {"result", 3}}, json::object()},
      {"an error wins", {{"type", "result"}, {"error", "No tab"}, {"result", {{"a", 1}}}}, std::nullopt},
      {"an error asking for permission",
       {{"type", "result"}, {"error", "Allow"}, {"needsPermission", true}},
       std::nullopt,
       Code::extension,
       true},
  };
  for (const Case& c : cases) {
    auto pending = bridge->pageContext(ui::Rect(10, 20, 30, 40));
    settle();
    json command = lastCommand(*peer);
    ASSERT_TRUE(command.contains("id")) << c.name;
    EXPECT_EQ(command["rect"], json({{"x", 10.0}, {"y", 20.0}, {"width", 30.0}, {"height", 40.0}}));
    EXPECT_EQ(command["id"].get<std::string>().size(), 36u);
    peer->send({{"type", "result"}, {"id", "unknown"}, {"result", {{"x", 1}}}});
    settle();
    EXPECT_FALSE(pending.isReady()) << c.name;
    json answer = c.answer;
    answer["id"] = command["id"];
    peer->send(answer);
    settle();
    ASSERT_TRUE(pending.isReady()) << c.name;
    if (c.value) {
      EXPECT_EQ(pending.get(), *c.value) << c.name;
      continue;
    }
    try {
      pending.get();
      ADD_FAILURE() << c.name;
    } catch (const BrowserBridge::BridgeError& e) {
      EXPECT_EQ(e.code, Code::extension);
      EXPECT_EQ(e.needsPermission, c.needsPermission) << c.name;
      EXPECT_STREQ(e.what(), answer["error"].get<std::string>().c_str());
    }
  }
}

TEST_F(Bridge, TimesOutAfterFiveSecondsAndIgnoresTheLateResult) {
  auto peer = connect();
  peer->send({{"type", "hello"}});
  settle();
  EXPECT_EQ(bridge->connectedBrowser.get(), std::nullopt);
  auto pending = bridge->pageContext();
  settle();
  json command = lastCommand(*peer);
  main.advance(seconds(4.9));
  EXPECT_FALSE(pending.isReady());
  main.advance(seconds(0.1));
  ASSERT_TRUE(pending.isReady());
  EXPECT_EQ(failure(pending), Code::timedOut);
  peer->send({{"type", "result"}, {"id", command["id"]}, {"result", json::object()}});
  settle();
  EXPECT_TRUE(bridge->isConnected.get());
}

TEST_F(Bridge, AConnectionThatNeverSaidHelloCanBePromoted) {
  auto first = connect("a");
  auto silent = connect("b");
  first->send({{"type", "hello"}});
  settle();
  ::close(first->fd);
  first->fd = -1;
  settle();
  EXPECT_EQ(bridge->connectedBrowser.get(), "b");
  auto pending = bridge->pageContext();
  settle();
  EXPECT_EQ(lastCommand(*silent)["command"], "page_context");
}

TEST_F(Bridge, AStalledReaderNeitherBlocksNorGetsACutFrame) {
  auto peer = connect();
  peer->send({{"type", "hello"}});
  settle();
  peer->read();
  // Far more than a socket buffer, well under the limit: sent as the peer can take it.
  std::string filler(4000, 'x');
  for (int i = 0; i < 150; ++i) bridge->request({{"type", "command"}, {"command", "fill"}, {"n", i}, {"pad", filler}}, 60);
  settle();
  std::size_t got = 0;
  for (int round = 0; round < 200 && got < 150; ++round) {
    peer->read();
    main.advance(milliseconds(10));
    got = 0;
    for (auto& m : peer->received)
      if (m["type"] == "command") ++got;
  }
  ASSERT_EQ(got, 150u);
  int expected = 0;
  for (auto& m : peer->received)
    if (m["type"] == "command") {
      EXPECT_EQ(m["n"], expected++);
    }
  // Past a mebibyte waiting, the connection goes and its requests fail.
  std::vector<Future<json>> waiting;
  for (int i = 0; i < 400; ++i)
    waiting.push_back(bridge->request({{"type", "command"}, {"command", "fill"}, {"pad", filler}}, 60));
  settle();
  EXPECT_FALSE(bridge->isConnected.get());
  EXPECT_EQ(failure(waiting.front()), Code::disconnected);
}

TEST_F(Bridge, ClosingTwiceReportsOnceAndStopFailsWaitingRequests) {
  auto a = connect("a");
  auto b = connect("b");
  a->send({{"type", "hello"}});
  settle();
  auto pending = bridge->pageContext();
  bridge->stop();
  EXPECT_EQ(failure(pending), Code::disconnected);
  EXPECT_EQ(disconnects.size(), 2u);
  bridge->stop();
  EXPECT_EQ(disconnects.size(), 2u);
  EXPECT_FALSE(a->read());
  EXPECT_FALSE(b->read());
}

// The real socket in a temporary runtime folder.
struct ListeningBridge : Bridge {
  testing::TempDir dir;
  std::string savedRuntime;
  void SetUp() override {
    Bridge::SetUp();
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) savedRuntime = v;
    ::chmod(dir.path.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  }
  void TearDown() override {
    bridge->stop();
    if (savedRuntime.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  }
  static int dial(std::string path = BrowserBridge::socketPath().string()) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

TEST_F(ListeningBridge, ListensPrivatelyAndLeavesNoSocketBehind) {
  // A socket file left by an earlier run is replaced.
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = BrowserBridge::socketPath().string();
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  bridge->start();
  ASSERT_TRUE(bridge->isListening());
  struct stat info{};
  ASSERT_EQ(::stat(BrowserBridge::socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(BrowserBridge::socketPath().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  int fd = dial();
  ASSERT_GE(fd, 0);
  settle();
  EXPECT_EQ(bridge->connectionCount(), 1u);
  ::close(fd);
  settle();
  EXPECT_EQ(bridge->connectionCount(), 0u);
  bridge->stop();
  EXPECT_FALSE(std::filesystem::exists(BrowserBridge::socketPath()));
}

TEST_F(ListeningBridge, ASecondCopyLeavesALiveSocketAlone) {
  bridge->start();
  ASSERT_TRUE(bridge->isListening());
  auto second = std::make_shared<BrowserBridge>();
  second->start();
  EXPECT_FALSE(second->isListening());
  second->stop();
  EXPECT_TRUE(std::filesystem::exists(BrowserBridge::socketPath()));
  int fd = dial();
  ASSERT_GE(fd, 0);
  settle();
  EXPECT_EQ(bridge->connectionCount(), 1u);
  ::close(fd);
}

TEST_F(ListeningBridge, RefusesAPeerOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // The folder must let the other user reach the socket for the refusal to be ours.
  bridge->start();
  std::string path = BrowserBridge::socketPath().string();
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(BrowserBridge::socketPath().parent_path().c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    int fd = dial(path);
    if (fd < 0) ::_exit(3);
    auto hello = frame("{\"type\":\"hello\"}");
    // The bridge may have closed already: a failed send must not end the child by its signal.
    (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 4);  // closed without an answer
  }
  int status = 0;
  for (int i = 0; i < 5000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    settle();
    ::usleep(2000);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(connects.empty());
  EXPECT_EQ(bridge->connectionCount(), 0u);
}

// The shipped binary as the host a browser starts, with pipes.
struct HostProcess {
  pid_t pid = -1;
  int input = -1, output = -1;
  explicit HostProcess(const std::string& runtime) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      std::string program = std::string(KESTRO_BUILD_DIR) + "/apps/macos/Kestro/kestro";
      ::execl(program.c_str(), program.c_str(), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
  }
  ~HostProcess() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::optional<int> waitExit(const std::function<void()>& pump) {
    int status = 0;
    for (int i = 0; i < 10000; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
      }
      pump();
      ::usleep(2000);
    }
    return std::nullopt;
  }
};

TEST_F(ListeningBridge, TheHostRelaysFramesBothWaysUnchanged) {
  {
    HostProcess unheard(dir.path.string());
    ::close(unheard.input);
    unheard.input = -1;
    EXPECT_EQ(unheard.waitExit([] {}), 1);  // nothing listens
    char byte;
    EXPECT_EQ(::read(unheard.output, &byte, 1), 0);  // and nothing was written
  }
  bridge->start();
  HostProcess host(dir.path.string());
  // The browser's hello cut in two writes, inside its length.
  auto hello = frame("{\"type\":\"hello\"}");
  ASSERT_EQ(::write(host.input, hello.data(), 2), 2);
  for (int i = 0; i < 50 && !bridge->isConnected.get(); ++i) {
    settle();
    ::usleep(2000);
  }
  ASSERT_EQ(::write(host.input, hello.data() + 2, hello.size() - 2), ssize_t(hello.size() - 2));
  for (int i = 0; i < 10000 && !bridge->isConnected.get(); ++i) {
    settle();
    ::usleep(2000);
  }
  ASSERT_TRUE(bridge->isConnected.get());
  EXPECT_EQ(bridge->connectedBrowser.get(), std::nullopt);  // the test is no browser: no greeting
  auto page = bridge->pageContext();
  Peer browser;
  browser.fd = host.output;
  ::fcntl(host.output, F_SETFL, O_NONBLOCK);
  json command;
  for (int i = 0; i < 5000 && command.is_null(); ++i) {
    settle();
    browser.read();
    for (auto& m : browser.received)
      if (m["type"] == "command") command = m;
    ::usleep(2000);
  }
  browser.fd = -1;
  ASSERT_FALSE(command.is_null());
  EXPECT_EQ(browser.received.front(), json({{"type", "ready"}, {"connected", true}}));
  auto answer = frame(json({{"type", "result"}, {"id", command["id"]}, {"result", {{"url", "https://example.org"}}}}).dump());
  ASSERT_EQ(::write(host.input, answer.data(), answer.size()), ssize_t(answer.size()));
  for (int i = 0; i < 5000 && !page.isReady(); ++i) {
    settle();
    ::usleep(2000);
  }
  ASSERT_TRUE(page.isReady());
  EXPECT_EQ(page.get(), json({{"url", "https://example.org"}}));
  // The browser closes the host's input: the half-close reaches the bridge, which ends the link.
  ::close(host.input);
  host.input = -1;
  EXPECT_EQ(host.waitExit([this] { settle(); }), 0);
  EXPECT_FALSE(bridge->isConnected.get());
}

// Browser folders under a temporary configuration home, desktop entries under a temporary data
// home.
struct Desktop : Bridge {
  testing::TempDir config, data;
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  std::map<std::string, std::string> saved;
  void SetUp() override {
    Bridge::SetUp();
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"})
      if (const char* s = std::getenv(v)) saved[v] = s;
    ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (data.path / "none").c_str(), 1);
    UserDefaults::replaceStandard(defaults.get());
    BrowserBridge::setExtensionIdentifiers(
        std::vector<std::string>{"abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"});
  }
  void TearDown() override {
    BrowserBridge::setExtensionIdentifiers(std::nullopt);
    UserDefaults::replaceStandard(nullptr);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"})
      if (saved.count(v))
        ::setenv(v, saved[v].c_str(), 1);
      else
        ::unsetenv(v);
  }
  void entry(const std::string& id, const std::string& exec, const std::string& name = "Browser") {
    std::filesystem::create_directories(data.path / "applications");
    std::ofstream(data.path / "applications" / id) << "[Desktop Entry]\nType=Application\nName=" << name
                                                   << "\nExec=" << exec << "\n";
  }
  std::filesystem::path manifest(const char* folder) {
    return config.path / folder / "NativeMessagingHosts/com.kestro.mac.json";
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Desktop, WritesManifestsOnlyForPresentEnabledBrowsers) {
  std::filesystem::create_directories(config.path / "google-chrome");
  std::filesystem::create_directories(config.path / "BraveSoftware/Brave-Browser");
  std::filesystem::create_directories(config.path / "vivaldi");
  bridge->disconnect("com.vivaldi.Vivaldi");
  bridge->disconnect("com.vivaldi.Vivaldi");
  EXPECT_EQ(ChromiumBrowser::disconnectedBrowsers(), std::vector<std::string>{"com.vivaldi.Vivaldi"});
  BrowserBridge::installManifests();
  std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string expected = std::string("{\n") +
                         "  \"allowed_origins\": [\n"
                         "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\",\n"
                         "    \"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/\"\n"
                         "  ],\n"
                         "  \"description\": \"Kestro for Mac\",\n"
                         "  \"name\": \"com.kestro.mac\",\n"
                         "  \"path\": \"" + executable + "\",\n"
                         "  \"type\": \"stdio\"\n"
                         "}";
  EXPECT_EQ(slurp(manifest("google-chrome")), expected);
  EXPECT_EQ(slurp(manifest("BraveSoftware/Brave-Browser")), expected);
  EXPECT_FALSE(std::filesystem::exists(manifest("vivaldi")));
  EXPECT_FALSE(std::filesystem::exists(config.path / "microsoft-edge"));
  EXPECT_EQ(BrowserBridge::manifestURL("company.thebrowser.Browser"), std::nullopt);  // no Linux build
  EXPECT_EQ(BrowserBridge::manifestURL("com.example.other"), std::nullopt);

  // Reconnecting removes every listing and reinstalls.
  defaults->setStringList("disconnectedBrowsers", {"com.vivaldi.Vivaldi", "x", "com.vivaldi.Vivaldi"});
  BrowserBridge::reconnect("com.vivaldi.Vivaldi");
  EXPECT_EQ(ChromiumBrowser::disconnectedBrowsers(), std::vector<std::string>{"x"});
  EXPECT_EQ(slurp(manifest("vivaldi")), expected);

  // Identifiers that are not 32 letters a to p write nothing.
  std::filesystem::remove(manifest("vivaldi"));
  BrowserBridge::setExtensionIdentifiers(std::vector<std::string>{"../../etc"});
  BrowserBridge::installManifests();
  EXPECT_FALSE(std::filesystem::exists(manifest("vivaldi")));
}

TEST_F(Desktop, DisconnectClosesThatBrowsersConnections) {
  auto chrome = connect("com.google.Chrome");
  auto brave = connect("com.brave.Browser");
  chrome->send({{"type", "hello"}});
  settle();
  bridge->disconnect("com.google.Chrome");
  settle();
  EXPECT_FALSE(chrome->read());
  EXPECT_TRUE(brave->read());
  EXPECT_EQ(disconnects, (std::vector<std::optional<std::string>>{"com.google.Chrome"}));
  EXPECT_EQ(bridge->connectedBrowser.get(), "com.brave.Browser");
}

TEST_F(Desktop, FindsBrowsersThroughDesktopEntries) {
  EXPECT_EQ(ChromiumBrowser::preferred(), std::nullopt);
  EXPECT_EQ(ChromiumBrowser::make("com.google.Chrome"), std::nullopt);  // known, not installed
  entry("brave-browser.desktop", "/usr/bin/brave-browser-stable %U");
  entry("chromium.desktop", "/usr/bin/chromium %U");
  auto preferred = ChromiumBrowser::preferred();
  ASSERT_TRUE(preferred.has_value());
  EXPECT_EQ(preferred->bundleIdentifier, "com.brave.Browser");  // table order
  EXPECT_EQ(preferred->name, "Brave");
  std::ofstream(config.path / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=chromium.desktop\n";
  EXPECT_EQ(ChromiumBrowser::preferred()->bundleIdentifier, "org.chromium.Chromium");
  std::ofstream(config.path / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=firefox.desktop\n";
  EXPECT_EQ(ChromiumBrowser::preferred()->bundleIdentifier, "com.brave.Browser");

  entry("net.example.Browser.desktop", "run", "Example Browser");
  EXPECT_EQ(ChromiumBrowser::displayName("net.example.Browser"), "Example Browser");
  EXPECT_EQ(ChromiumBrowser::displayName("com.google.Chrome.dev"), "Chrome Dev");
  EXPECT_EQ(ChromiumBrowser::displayName("../../x"), std::nullopt);
  EXPECT_EQ(ChromiumBrowser::bundleIdentifierForExecutable("/opt/google/chrome/chrome"), "com.google.Chrome");
  EXPECT_EQ(ChromiumBrowser::bundleIdentifierForExecutable("/usr/bin/bash"), std::nullopt);
}

TEST(ChromiumBrowserCommand, PutsTheURLInAsOneArgument) {
  struct Case {
    std::string exec;
    std::vector<std::string> argv;
  } cases[] = {
      {"/usr/bin/chromium %U", {"/usr/bin/chromium", "https://a.b/?q=1;rm -rf"}},
      {"\"/opt/My Browser/run\" --new-window %u %i", {"/opt/My Browser/run", "--new-window", "https://a.b/?q=1;rm -rf"}},
      {"brave", {"brave", "https://a.b/?q=1;rm -rf"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ChromiumBrowser::command(c.exec, "https://a.b/?q=1;rm -rf"), c.argv) << c.exec;
}

TEST(BrowserRelay, CopiesUntilTheSourceEnds) {
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  std::string sent(100000, 'k');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i % 26);
  std::thread writer([&] {
    (void)!::write(a[1], sent.data(), sent.size());
    ::close(a[1]);
  });
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(b[0], buffer, sizeof buffer)) > 0;) received.append(buffer, std::size_t(n));
  });
  BrowserBridge::relay(a[0], b[1]);
  ::close(b[1]);
  writer.join();
  reader.join();
  ::close(a[0]);
  ::close(b[0]);
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace kestro
