#pragma once

// The supervisor of the tutor agent, a child process: launches it with a per-process bearer
// token, reads its JSON lines on standard output, answers its requests to the application,
// restarts it when it stops, and talks to its loopback HTTP server (AgentHarnessClient.cpp).

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Kestro/Chat/AgentSnapshot.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"

namespace kestro {

class Executor;
class HttpClient;
class MarkImage;
class Process;
class ProcessLauncher;
class Scheduler;

// Errors of the agent link, named after the platform's URL error codes they stand for.
class AgentLinkError : public std::runtime_error {
 public:
  enum class Code { cannotConnectToHost, badServerResponse, unsupportedURL, transport };
  AgentLinkError(Code code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  static AgentLinkError make(Code code);
  Code code() const { return code_; }

 private:
  Code code_;
};

class AgentHarness : public ObservableObject {
 public:
  using Snapshot = agent::Snapshot;
  using Message = agent::Message;
  using Json = nlohmann::json;

  struct Status {
    enum class Kind { failed, stopped, starting, running };
    Kind kind = Kind::stopped;
    std::string failure;  // the sentence for the student, only when failed

    static Status failed(std::string text) { return Status{Kind::failed, std::move(text)}; }
    static Status stopped() { return Status{Kind::stopped, {}}; }
    static Status starting() { return Status{Kind::starting, {}}; }
    static Status running() { return Status{Kind::running, {}}; }
    bool operator==(const Status&) const = default;
  };

  // What the supervisor runs on. Defaults: the system launcher, the shared HTTP client, the main
  // queue, and the real executable, state folder, database path and API base.
  struct Options {
    ProcessLauncher* launcher = nullptr;
    HttpClient* http = nullptr;
    Scheduler* main = nullptr;
    Executor* network = nullptr;  // where HTTP replies are handled before hopping to main
    std::function<std::filesystem::path()> executable;
    std::function<std::filesystem::path()> stateDirectory;
    std::function<std::filesystem::path()> syncDatabase;
    std::function<std::string()> apiBase;
    // The folder below which the state directory may be deleted.
    std::function<std::filesystem::path()> dataRoot;
  };

  // Longest standard-output line kept; a longer line is dropped up to its line feed.
  static constexpr std::size_t kMaxLineBytes = 16u << 20;
  // Longest event-stream line; longer ones are skipped.
  static constexpr std::size_t kMaxEventLineBytes = 16u << 20;
  static constexpr double kTerminateDelay = 2.0;
  static constexpr double kReconnectDelay = 0.5;
  static constexpr int kMaxRestarts = 5;

  static constexpr const char* kNotInstalled = "The tutor isn't installed in this build.";
  static constexpr const char* kLaunchFailed = "Couldn't start the tutor.";
  static constexpr const char* kKeepsStopping = "The tutor keeps stopping. Quit and reopen Kestro to try again.";

  AgentHarness();
  explicit AgentHarness(Options options);
  ~AgentHarness() override;

  Published<Snapshot> snapshot{this, Snapshot{}};
  Published<Status> status{this, Status::stopped()};

  // Read at each use; wired by the application delegate.
  std::function<std::optional<std::string>()> sessionToken = [] { return std::nullopt; };
  std::function<std::optional<std::string>()> replyLanguage = [] { return std::nullopt; };
  // Answers the agent's requests (kind, whole request object). Called on the main thread; the
  // future may complete anywhere.
  std::function<Future<Json>(const std::string& kind, const Json& request)> appRequestHandler;

  // The agent should be running (a user is signed in).
  bool wantsRunning = false;

  const std::string& token() const { return token_; }
  std::optional<int> port() const;
  int restarts() const { return restarts_; }
  bool hasProcess() const { return static_cast<bool>(process_); }
  bool hasEventReader() const { return static_cast<bool>(events_); }

  // Main thread.
  void start();
  void stop();
  void stopAndDeleteData();

  // The HTTP client of the agent's loopback server. post() may be called from any thread.
  Future<void> post(const std::string& route, const Json& body);
  void sendSession();
  // One turn; fails with the request's error. `image` may be null.
  virtual Future<void> send(const std::string& text, std::shared_ptr<const MarkImage> image,
                            std::optional<std::string> ocrText);
  virtual void cancel();
  void connectEvents();

  // 72 characters: two random UUIDs in upper case, hyphens kept.
  static std::string makeToken();
  // KESTRO_HARNESS_PATH when set, else the helper shipped next to the application.
  static std::filesystem::path executableURL();
  // Application data folder / "agent-<host>[-<port>]", computed once per process.
  static const std::filesystem::path& stateDirectory();
  // True when `dir` lies strictly below `root` and no folder from `root` down to `dir` is a
  // symbolic link, so deleting it cannot reach outside the application's data.
  static bool isDeletableStateDirectory(const std::filesystem::path& dir, const std::filesystem::path& root);

  struct Launch;
  struct EventReader;

 private:
  // What callbacks from other threads reach the supervisor through. The supervisor clears
  // `main` when it goes away, so a late callback never touches a finished main queue.
  struct Life {
    AgentHarness* harness = nullptr;
    std::mutex mutex;
    Scheduler* main = nullptr;  // guarded by mutex
  };
  static void postToMain(const std::weak_ptr<Life>& life, std::function<void(AgentHarness&)> work);
  static void postToMainAfter(const std::weak_ptr<Life>& life, double delay, std::function<void(AgentHarness&)> work);

  void handleReady(const std::shared_ptr<Launch>& launch, int port);
  void handleTermination(const std::shared_ptr<Launch>& launch);
  void answer(const std::string& id, const std::string& kind, const Json& request);
  static void cancelEvents(const std::shared_ptr<EventReader>& reader);
  void applySnapshot(const std::shared_ptr<EventReader>& reader, Snapshot snapshot);
  std::vector<std::string> environment() const;

  Options options_;
  std::string token_;
  std::shared_ptr<Process> process_;
  std::shared_ptr<Launch> launch_;
  std::atomic<int> port_{0};  // 0: unknown
  std::shared_ptr<EventReader> events_;
  int restarts_ = 0;
  std::shared_ptr<Life> life_;

  friend struct EventReader;
};

}  // namespace kestro
