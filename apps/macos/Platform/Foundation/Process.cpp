#include "Platform/Foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kestro {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

struct State {
  pid_t pid = -1;
  ProcessHandlers handlers;

  mutable std::mutex mutex;
  std::condition_variable exited;
  std::optional<ExitStatus> status;  // set once reaped; guarded by mutex
  int inputFd = -1;                  // guarded by mutex
};

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void readLoop(std::shared_ptr<State> state, int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buffer[65536];
  int open = (outFd >= 0) + (errFd >= 0);
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      auto& handler = i == 0 ? state->handlers.onStandardOutput : state->handlers.onStandardError;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        if (handler) handler({});
      } else if (handler) {
        handler(std::string_view(buffer, static_cast<std::size_t>(got)));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

void reapLoop(std::shared_ptr<State> state) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(state->pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus status;
  if (r < 0) {
    status = {ExitStatus::Reason::exit, -1};
  } else if (WIFSIGNALED(raw)) {
    status = {ExitStatus::Reason::uncaughtSignal, WTERMSIG(raw)};
  } else {
    status = {ExitStatus::Reason::exit, WEXITSTATUS(raw)};
  }
  {
    std::lock_guard lock(state->mutex);
    state->status = status;
  }
  state->exited.notify_all();
  if (state->handlers.onTermination) state->handlers.onTermination(status);
}

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~PosixProcess() override = default;

  int pid() const override { return state_->pid; }

  bool isRunning() const override {
    std::lock_guard lock(state_->mutex);
    return !state_->status;
  }

  std::optional<ExitStatus> exitStatus() const override {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }

  Result<void> writeInput(std::string_view bytes) override {
    std::lock_guard lock(state_->mutex);
    if (state_->inputFd < 0) return Error("standard input is closed");
    // A child that stopped reading must give EPIPE here, not kill us with SIGPIPE.
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    int failure = 0;
    while (!bytes.empty()) {
      const ssize_t n = ::write(state_->inputFd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failure == EPIPE) {
      timespec zero{0, 0};
      sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failure) return Error("cannot write to standard input: " + errnoText(failure));
    return {};
  }

  void closeInput() override {
    std::lock_guard lock(state_->mutex);
    closeFd(state_->inputFd);
  }

  void terminate() override {
    // Only before reaping: afterwards the pid may belong to someone else.
    std::lock_guard lock(state_->mutex);
    if (!state_->status) ::kill(state_->pid, SIGTERM);
  }

  std::optional<ExitStatus> waitUntilExit(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    state_->exited.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
    return state_->status;
  }

 private:
  std::shared_ptr<State> state_;
};

// Closes whatever descriptors a failed launch had opened.
struct Pipes {
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  ~Pipes() {
    for (auto& p : fds) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  }
};

class SystemLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<Process>> launch(const ProcessOptions& options,
                                          ProcessHandlers handlers) override {
    if (!isExecutableFile(options.executable)) {
      return Error("no executable file at " + options.executable.string(),
                   kProcessExecutableNotFound);
    }
    Pipes pipes;
    const StdioMode modes[3] = {options.standardInput, options.standardOutput,
                                options.standardError};
    for (int i = 0; i < 3; ++i) {
      // O_CLOEXEC keeps our ends (and every other child's) out of this child; dup2 below
      // gives the child its own end without the flag.
      if (modes[i] == StdioMode::pipe && ::pipe2(pipes.fds[i], O_CLOEXEC) != 0) {
        return Error("cannot create a pipe: " + errnoText(errno), kProcessLaunchFailed);
      }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == StdioMode::pipe) {
        const int childEnd = i == 0 ? pipes.fds[i][0] : pipes.fds[i][1];
        posix_spawn_file_actions_adddup2(&actions, childEnd, i);
      } else if (modes[i] == StdioMode::null) {
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    // Descriptors that other code opened without O_CLOEXEC must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.workingDirectory) {
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }

    // The child starts with default signal dispositions and nothing blocked, whatever we set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::string program = options.executable.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (options.environment) {
      for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      env = envp.data();
    }

    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
      return Error(
          "cannot start " + program + ": " + errnoText(err),
          err == ENOENT || err == EACCES ? kProcessExecutableNotFound : kProcessLaunchFailed);
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->handlers = std::move(handlers);
    // Close the child's ends; keep ours.
    closeFd(pipes.fds[0][0]);
    closeFd(pipes.fds[1][1]);
    closeFd(pipes.fds[2][1]);
    state->inputFd = std::exchange(pipes.fds[0][1], -1);
    const int outFd = std::exchange(pipes.fds[1][0], -1);
    const int errFd = std::exchange(pipes.fds[2][0], -1);
    if (outFd >= 0 || errFd >= 0) std::thread(readLoop, state, outFd, errFd).detach();
    std::thread(reapLoop, state).detach();
    return std::unique_ptr<Process>(std::make_unique<PosixProcess>(state));
  }
};

}  // namespace

ProcessLauncher& ProcessLauncher::system() {
  static SystemLauncher launcher;
  return launcher;
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void setEnvironmentVariable(std::vector<std::string>& environment, std::string_view name,
                            std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : environment) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  environment.push_back(std::move(entry));
}

}  // namespace kestro
