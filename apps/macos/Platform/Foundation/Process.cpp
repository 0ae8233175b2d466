#include "Platform/Foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace kestro {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

struct State {
  pid_t pid = -1;
  int pidFd = -1;  // readable once the child has ended; -1 where the kernel has no pidfd
  int wakeFd = -1;  // written when the handle goes, so the watcher stops
  ProcessHandlers handlers;

  mutable std::mutex mutex;
  std::condition_variable exited;
  std::optional<ExitStatus> status;  // set once reaped; guarded by mutex
  int inputFd = -1;                  // guarded by mutex

  // Held while a handler runs; the handle's destructor takes it to stop delivery.
  std::mutex delivery;
  bool delivering = true;  // guarded by delivery
  std::atomic<bool> stopping{false};
  std::thread watcher;

  ~State() {
    if (inputFd >= 0) ::close(inputFd);
    if (pidFd >= 0) ::close(pidFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Children whose handle went before they ended, reaped whenever a later child is launched and
// once more at exit, and the watcher threads that could not join themselves.
class Orphans {
 public:
  static Orphans& shared() {
    static Orphans orphans;
    return orphans;
  }
  ~Orphans() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads = std::move(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
    reap();
  }
  void adopt(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.push_back(pid);
  }
  void join(std::thread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }
  void reap() {
    std::lock_guard lock(mutex_);
    std::erase_if(pids_, [](pid_t pid) {
      int raw = 0;
      pid_t r = ::waitpid(pid, &raw, WNOHANG);
      return r == pid || (r < 0 && errno == ECHILD);
    });
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
  std::vector<std::thread> threads_;
};

ExitStatus decode(pid_t r, int raw) {
  if (r < 0) return {ExitStatus::Reason::exit, -1};
  if (WIFSIGNALED(raw)) return {ExitStatus::Reason::uncaughtSignal, WTERMSIG(raw)};
  return {ExitStatus::Reason::exit, WEXITSTATUS(raw)};
}

template <class F>
void deliver(State& state, F&& call) {
  std::lock_guard lock(state.delivery);
  if (state.delivering) call();
}

// One thread per child: reads its output, reaps it and calls the handlers, until both are done
// or the handle goes.
void watch(std::shared_ptr<State> state, int outFd, int errFd) {
  char buffer[65536];
  int fds[2] = {outFd, errFd};
  bool reaped = false;
  auto reapIfEnded = [&](bool block) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(state->pid, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    ExitStatus status = decode(r, raw);
    {
      std::lock_guard lock(state->mutex);
      state->status = status;
    }
    state->exited.notify_all();
    reaped = true;
    deliver(*state, [&] {
      if (state->handlers.onTermination) state->handlers.onTermination(status);
    });
  };
  while (!state->stopping.load() && (!reaped || fds[0] >= 0 || fds[1] >= 0)) {
    pollfd p[4] = {{fds[0], POLLIN, 0},
                   {fds[1], POLLIN, 0},
                   {reaped ? -1 : state->pidFd, POLLIN, 0},
                   {state->wakeFd, POLLIN, 0}};
    // Without a pidfd the child's end is looked for between short waits.
    const int timeout = !reaped && state->pidFd < 0 ? 20 : -1;
    if (::poll(p, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[3].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      auto& handler = i == 0 ? state->handlers.onStandardOutput : state->handlers.onStandardError;
      if (got <= 0) {
        closeFd(fds[i]);
        deliver(*state, [&] {
          if (handler) handler({});
        });
      } else {
        deliver(*state, [&] {
          if (handler) handler(std::string_view(buffer, static_cast<std::size_t>(got)));
        });
      }
    }
    if (!reaped && (p[2].revents || state->pidFd < 0)) reapIfEnded(state->pidFd >= 0);
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  if (!reaped) Orphans::shared().adopt(state->pid);
}

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // No handler runs once this returns; the child itself is left to end on its own.
  ~PosixProcess() override {
    const bool onWatcher = state_->watcher.get_id() == std::this_thread::get_id();
    if (onWatcher) {
      state_->delivering = false;  // the watcher holds the delivery lock for this very call
    } else {
      std::lock_guard lock(state_->delivery);
      state_->delivering = false;
    }
    state_->stopping.store(true);
    const std::uint64_t one = 1;
    (void)!::write(state_->wakeFd, &one, sizeof one);
    if (onWatcher)
      Orphans::shared().join(std::move(state_->watcher));
    else if (state_->watcher.joinable())
      state_->watcher.join();
  }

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

    Orphans::shared().reap();
    auto state = std::make_shared<State>();
    state->pid = pid;
    state->pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->handlers = std::move(handlers);
    // Close the child's ends; keep ours.
    closeFd(pipes.fds[0][0]);
    closeFd(pipes.fds[1][1]);
    closeFd(pipes.fds[2][1]);
    state->inputFd = std::exchange(pipes.fds[0][1], -1);
    const int outFd = std::exchange(pipes.fds[1][0], -1);
    const int errFd = std::exchange(pipes.fds[2][0], -1);
    auto process = std::make_unique<PosixProcess>(state);
    state->watcher = std::thread(watch, state, outFd, errFd);
    return std::unique_ptr<Process>(std::move(process));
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
