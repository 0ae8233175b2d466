#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Result.h"

namespace kestro {

// Error codes of a failed launch.
enum ProcessErrorCode : int {
  kProcessExecutableNotFound = 1,  // nothing executable at the path
  kProcessLaunchFailed = 2,        // pipes or the spawn itself failed
};

enum class StdioMode { inherit, pipe, null };

struct ProcessOptions {
  // Absolute path of the program; it is run directly, never through a shell or PATH search.
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // The child's whole environment as NAME=value entries; nullopt passes our own on.
  std::optional<std::vector<std::string>> environment;
  // nullopt: the child starts in our working directory.
  std::optional<std::filesystem::path> workingDirectory;
  StdioMode standardInput = StdioMode::pipe;
  StdioMode standardOutput = StdioMode::pipe;
  StdioMode standardError = StdioMode::inherit;
};

struct ExitStatus {
  enum class Reason { exit, uncaughtSignal };
  Reason reason = Reason::exit;
  int code = 0;  // exit code, or the signal number

  bool success() const { return reason == Reason::exit && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessHandlers {
  // Standard output as it arrives, in order, on the process's watcher thread. An empty chunk
  // means end of output and comes exactly once.
  std::function<void(std::string_view)> onStandardOutput;
  // The same for standard error when it is a pipe.
  std::function<void(std::string_view)> onStandardError;
  // Once, on the watcher thread, after the child has ended and been reaped. Not ordered with
  // the end of output: a grandchild may keep the pipe open.
  std::function<void(ExitStatus)> onTermination;
};

// A running (or ended) child, watched by one thread that the handle owns. Dropping the handle
// does not kill the child, but once the destructor returns no handler runs any more and the
// thread is gone; a child still running then is reaped later in the background. Handlers must
// not wait for the thread that drops the handle.
class Process {
 public:
  virtual ~Process() = default;

  virtual int pid() const = 0;
  virtual bool isRunning() const = 0;
  virtual std::optional<ExitStatus> exitStatus() const = 0;

  // Writes to the child's standard input; an error when the input is closed or the child has
  // stopped reading.
  virtual Result<void> writeInput(std::string_view bytes) = 0;
  // Closes our end of the standard-input pipe, so the child reads end of input.
  virtual void closeInput() = 0;
  // Sends SIGTERM if the child has not been reaped yet.
  virtual void terminate() = 0;
  // Blocks until the child has ended or the timeout passes. For tests and shutdown paths.
  virtual std::optional<ExitStatus> waitUntilExit(std::chrono::milliseconds timeout) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Result<std::unique_ptr<Process>> launch(const ProcessOptions& options,
                                                  ProcessHandlers handlers) = 0;

  // The launcher that starts real processes with posix_spawn.
  static ProcessLauncher& system();
};

// True for a regular file we may execute.
bool isExecutableFile(const std::filesystem::path& path);

// Our own environment as NAME=value entries.
std::vector<std::string> currentEnvironment();

// Sets NAME to value in an environment list, replacing an entry of the same name.
void setEnvironmentVariable(std::vector<std::string>& environment, std::string_view name,
                            std::string_view value);

}  // namespace kestro
