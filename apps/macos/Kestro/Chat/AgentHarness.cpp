#include "Kestro/Chat/AgentHarness.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Account/SyncStore.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/Uuid.h"

namespace kestro {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger{"harness"};
  return logger;
}

Executor& networkQueue() {
  // Lives for the whole process: requests may still complete while the application quits.
  static SerialQueue* queue = new SerialQueue("com.kestro.mac.harness");
  return *queue;
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// An integer the way the platform decoder reads one: also a number with a zero fraction.
std::optional<long long> integerValue(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<unsigned long long>() > 9000000000000000000ULL) return std::nullopt;
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -9.0e18 && d < 9.0e18) return static_cast<long long>(d);
  }
  return std::nullopt;
}

}  // namespace

AgentLinkError AgentLinkError::make(Code code) {
  switch (code) {
    case Code::cannotConnectToHost: return AgentLinkError(code, "Could not connect to the server.");
    case Code::badServerResponse: return AgentLinkError(code, "The server returned a bad response.");
    case Code::unsupportedURL: return AgentLinkError(code, "unsupported URL");
    case Code::transport: return AgentLinkError(code, "The network connection failed.");
  }
  return AgentLinkError(code, "The network connection failed.");
}

// One launch of the agent: its process and its standard-output line buffer. The buffer belongs
// to the process's reader thread.
struct AgentHarness::Launch : std::enable_shared_from_this<Launch> {
  std::weak_ptr<Life> life;
  std::string buffer;
  bool discarding = false;  // inside a line longer than the limit

  void readOutput(std::string_view bytes);
  void handleLine(std::string_view line);
};

void AgentHarness::Launch::readOutput(std::string_view bytes) {
  if (bytes.empty()) return;  // end of output
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t lf = bytes.find('\n', start);
    std::string_view piece = bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!discarding) {
      if (buffer.size() + piece.size() > kMaxLineBytes) {
        buffer.clear();
        buffer.shrink_to_fit();
        discarding = true;
        log().error("Dropped a tutor output line longer than {} bytes", Public(kMaxLineBytes));
      } else {
        buffer.append(piece);
      }
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
    if (discarding) {
      discarding = false;
      continue;
    }
    std::string line = std::move(buffer);
    buffer.clear();
    if (!life.expired()) handleLine(line);
  }
}

void AgentHarness::Launch::handleLine(std::string_view line) {
  if (!isValidUtf8(line)) return;
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_object()) {
    auto request = parsed.find("appRequest");
    if (request != parsed.end() && request->is_object()) {
      auto id = request->find("id");
      auto kind = request->find("kind");
      if (id != request->end() && id->is_string() && kind != request->end() && kind->is_string()) {
        postToMain(life, [id = id->get<std::string>(), kind = kind->get<std::string>(), body = *request](
                             AgentHarness& h) { h.answer(id, kind, body); });
        return;
      }
    }
    auto ready = parsed.find("ready");
    auto port = parsed.find("port");
    if (ready != parsed.end() && ready->is_boolean() && port != parsed.end()) {
      auto number = integerValue(*port);
      // Only a real port on the loopback interface is ever spoken to.
      if (number && ready->get<bool>() && *number >= 1 && *number <= 65535) {
        postToMain(life, [self = shared_from_this(), p = static_cast<int>(*number)](AgentHarness& h) {
          h.handleReady(self, p);
        });
        return;
      }
    }
  }
  log().notice("[harness] {}", Public(std::string(line)));
}


AgentHarness::AgentHarness() : AgentHarness(Options{}) {}

AgentHarness::AgentHarness(Options options)
    : options_(std::move(options)), token_(makeToken()), life_(std::make_shared<Life>()) {
  if (!options_.launcher) options_.launcher = &ProcessLauncher::system();
  if (!options_.main) options_.main = &mainQueue();
  life_->harness = this;
  life_->main = options_.main;
  if (!options_.network) options_.network = &networkQueue();
  if (!options_.executable) options_.executable = [] { return executableURL(); };
  if (!options_.stateDirectory) options_.stateDirectory = [] { return stateDirectory(); };
  if (!options_.syncDatabase) options_.syncDatabase = [] { return SyncStore::databasePath(); };
  if (!options_.apiBase) options_.apiBase = [] { return apiBaseURL().text; };
  if (!options_.dataRoot) options_.dataRoot = [] { return Paths::appSupport(); };
  appRequestHandler = [](const std::string&, const Json&) {
    return makeFailedFuture<Json>(std::make_exception_ptr(AgentLinkError::make(AgentLinkError::Code::unsupportedURL)));
  };
}

AgentHarness::~AgentHarness() {
  cancelEvents(events_);
  {
    std::lock_guard lock(life_->mutex);
    life_->main = nullptr;
  }
  life_.reset();
}

void AgentHarness::postToMain(const std::weak_ptr<Life>& weak, std::function<void(AgentHarness&)> work) {
  auto life = weak.lock();
  if (!life) return;
  std::lock_guard lock(life->mutex);
  if (!life->main) return;
  life->main->async([weak, work = std::move(work)] {
    auto l = weak.lock();
    if (!l) return;
    {
      std::lock_guard lock(l->mutex);
      if (!l->main) return;
    }
    work(*l->harness);
  });
}

void AgentHarness::postToMainAfter(const std::weak_ptr<Life>& weak, double delay,
                                   std::function<void(AgentHarness&)> work) {
  auto life = weak.lock();
  if (!life) return;
  std::lock_guard lock(life->mutex);
  if (!life->main) return;
  life->main->asyncAfter(seconds(delay), [weak, work = std::move(work)] {
    auto l = weak.lock();
    if (!l) return;
    {
      std::lock_guard lock(l->mutex);
      if (!l->main) return;
    }
    work(*l->harness);
  });
}

std::optional<int> AgentHarness::port() const {
  int p = port_.load();
  if (p == 0) return std::nullopt;
  return p;
}

std::string AgentHarness::makeToken() { return Uuid::random().string() + Uuid::random().string(); }

fs::path AgentHarness::executableURL() {
  if (const char* path = std::getenv("KESTRO_HARNESS_PATH")) return fs::path(path);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // The helper ships next to the application's executable.
  return (ec ? fs::current_path(ec) : self.parent_path()) / "kestro-harness";
}

const fs::path& AgentHarness::stateDirectory() {
  static const fs::path dir = Paths::appSupport() / ("agent-" + serverName(apiBaseURL()));
  return dir;
}

bool AgentHarness::isDeletableStateDirectory(const fs::path& dir, const fs::path& root) {
  if (!dir.is_absolute() || !root.is_absolute()) return false;
  fs::path d = dir.lexically_normal();
  fs::path r = root.lexically_normal();
  if (!d.has_filename()) d = d.parent_path();
  if (!r.has_filename()) r = r.parent_path();
  fs::path relative = d.lexically_relative(r);
  if (relative.empty() || relative == ".") return false;
  for (const auto& part : relative)
    if (part == ".." || part == ".") return false;
  // Nothing on the way down may be a symbolic link (the state folder itself may be one: removing
  // a link removes only the link).
  std::error_code ec;
  fs::path walk = r;
  if (fs::is_symlink(fs::symlink_status(walk, ec))) return false;
  auto last = std::prev(relative.end());
  for (auto it = relative.begin(); it != last; ++it) {
    walk /= *it;
    if (fs::is_symlink(fs::symlink_status(walk, ec))) return false;
  }
  return true;
}

std::vector<std::string> AgentHarness::environment() const {
  auto env = currentEnvironment();
  setEnvironmentVariable(env, "KESTRO_HARNESS_TOKEN", token_);
  setEnvironmentVariable(env, "KESTRO_API_URL", options_.apiBase());
  setEnvironmentVariable(env, "KESTRO_HARNESS_DIR", options_.stateDirectory().string());
  setEnvironmentVariable(env, "KESTRO_SYNC_DB", options_.syncDatabase().string());
  return env;
}

void AgentHarness::start() {
  // A second launch would orphan the running agent.
  if (process_) return;
  fs::path executable = options_.executable();
  if (!isExecutableFile(executable)) {
    status = Status::failed(kNotInstalled);
    return;
  }
  status = Status::starting();

  ProcessOptions opts;
  opts.executable = executable;
  opts.environment = environment();
  opts.standardInput = StdioMode::pipe;
  opts.standardOutput = StdioMode::pipe;
  opts.standardError = StdioMode::inherit;

  auto launch = std::make_shared<Launch>();
  launch->life = life_;
  ProcessHandlers handlers;
  // The reader owns the launch (and its buffer) until the output ends.
  handlers.onStandardOutput = [launch](std::string_view bytes) { launch->readOutput(bytes); };
  handlers.onTermination = [weakLaunch = std::weak_ptr<Launch>(launch), weak = std::weak_ptr<Life>(life_)](ExitStatus) {
    postToMain(weak, [weakLaunch](AgentHarness& h) {
      if (auto launch = weakLaunch.lock()) h.handleTermination(launch);
    });
  };
  auto launched = options_.launcher->launch(opts, std::move(handlers));
  if (!launched) {
    status = Status::failed(kLaunchFailed);
    return;
  }
  process_ = std::shared_ptr<Process>(std::move(*launched));
  launch_ = launch;
}

void AgentHarness::handleReady(const std::shared_ptr<Launch>& launch, int port) {
  // A ready line that was still queued when its agent was stopped or replaced means nothing.
  if (launch != launch_) return;
  port_.store(port);
  status = Status::running();
  restarts_ = 0;
  sendSession();
  connectEvents();
}

void AgentHarness::handleTermination(const std::shared_ptr<Launch>& launch) {
  if (!launch_ || launch != launch_) return;
  process_.reset();
  launch_.reset();
  port_.store(0);
  cancelEvents(events_);
  if (!wantsRunning) {
    status = Status::stopped();
    return;
  }
  restarts_ += 1;
  if (restarts_ <= kMaxRestarts) {
    status = Status::starting();
    postToMainAfter(life_, restarts_, [](AgentHarness& h) {
      if (h.wantsRunning && !h.process_) h.start();
    });
  } else {
    status = Status::failed(kKeepsStopping);
  }
}

void AgentHarness::stop() {
  cancelEvents(events_);
  events_.reset();
  std::shared_ptr<Process> task = std::move(process_);
  if (task) task->closeInput();
  process_.reset();
  launch_.reset();
  port_.store(0);
  status = Status::stopped();
  if (task) {
    options_.main->asyncAfter(seconds(kTerminateDelay), [task] {
      if (task->isRunning()) task->terminate();
    });
  }
}

void AgentHarness::stopAndDeleteData() {
  wantsRunning = false;
  stop();
  snapshot = Snapshot{};
  fs::path dir = options_.stateDirectory();
  if (!isDeletableStateDirectory(dir, options_.dataRoot())) {
    log().error("Not deleting the tutor's state folder outside the application's data: {}", Public(dir.string()));
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void AgentHarness::answer(const std::string& id, const std::string& kind, const Json& request) {
  Future<Json> result;
  try {
    result = appRequestHandler(kind, request);
  } catch (...) {
    result = makeFailedFuture<Json>(std::current_exception());
  }
  result.whenDone([weak = std::weak_ptr<Life>(life_), id](const Future<Json>& done) {
    Json reply = Json::object();
    reply["id"] = id;
    if (auto error = done.error()) {
      std::string text = "The operation couldn't be completed.";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      reply["error"] = text;
    } else {
      reply["result"] = done.get();
    }
    postToMain(weak, [reply](AgentHarness& h) { (void)h.post("app-reply", reply); });
  });
}

}  // namespace kestro
