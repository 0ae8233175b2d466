// kestro-fake-agent: a small tutor agent that speaks the agent protocol, for development and
// tests. It serves the loopback routes with the bearer token from KESTRO_HARNESS_TOKEN, announces
// its port on standard output and answers each turn with a scripted, streamed reply. It ends when
// its standard input closes.
//
// Cues in KESTRO_FAKE_AGENT (comma-separated): ready-delay=<s>, no-ready, split-writes, noise,
// app-request=<kind>, exit-after=<s>, status=<code>, duplicate, malformed, ignore-eof,
// word-delay=<ms>.

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

struct Cues {
  double readyDelay = 0;
  bool noReady = false;
  bool splitWrites = false;
  bool noise = false;
  std::string appRequest;
  double exitAfter = -1;
  int status = 200;
  bool duplicate = false;
  bool malformed = false;
  bool ignoreEof = false;
  int wordDelayMs = 15;
};

Cues parseCues(const char* text) {
  Cues c;
  if (!text) return c;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "ready-delay") c.readyDelay = std::atof(value.c_str());
    else if (key == "no-ready") c.noReady = true;
    else if (key == "split-writes") c.splitWrites = true;
    else if (key == "noise") c.noise = true;
    else if (key == "app-request") c.appRequest = value.empty() ? "page_context" : value;
    else if (key == "exit-after") c.exitAfter = std::atof(value.c_str());
    else if (key == "status") c.status = std::atoi(value.c_str());
    else if (key == "duplicate") c.duplicate = true;
    else if (key == "malformed") c.malformed = true;
    else if (key == "ignore-eof") c.ignoreEof = true;
    else if (key == "word-delay") c.wordDelayMs = std::atoi(value.c_str());
  }
  return c;
}

Cues cues;
std::mutex outputMutex;

void writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// One protocol line; with split-writes it leaves in three pieces with pauses between them.
void printLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::string bytes = line + "\n";
  if (!cues.splitWrites || bytes.size() < 3) {
    writeAll(bytes);
    return;
  }
  std::size_t a = bytes.size() / 3, b = 2 * bytes.size() / 3;
  writeAll(bytes.substr(0, a));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  writeAll(bytes.substr(a, b - a));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  writeAll(bytes.substr(b));
}

double nowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The conversation, published to every event stream as a whole snapshot on each change.
class Conversation {
 public:
  void update(const std::function<void(json& messages, bool& busy)>& change) {
    {
      std::lock_guard lock(mutex_);
      change(messages_, busy_);
      ++version_;
    }
    changed_.notify_all();
  }

  // Waits up to `timeout` for a version newer than `seen`; returns the snapshot text if any.
  bool next(unsigned long long& seen, std::string& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return version_ != seen || closing_; })) return false;
    if (closing_) return false;
    seen = version_;
    out = json{{"busy", busy_}, {"messages", messages_}}.dump();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  bool closing() {
    std::lock_guard lock(mutex_);
    return closing_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  json messages_ = json::array();
  bool busy_ = false;
  unsigned long long version_ = 1;
  bool closing_ = false;
};

Conversation conversation;
std::atomic<bool> cancelRequested{false};

// Turns run one at a time on their own thread.
class TurnQueue {
 public:
  TurnQueue() : thread_([this] { run(); }) {}
  ~TurnQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

bool mentions(const std::string& text, const std::string& word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void runTurn(const json& body, int number) {
  cancelRequested.store(false);
  std::string text = body.value("text", "");
  bool hasImage = body.contains("image");
  std::string userId = "u" + std::to_string(number);
  std::string replyId = "a" + std::to_string(number);
  conversation.update([&](json& messages, bool& busy) {
    json user = {{"id", userId}, {"role", "user"}, {"text", text}, {"at", nowMs()}};
    if (hasImage) user["hasImage"] = true;
    messages.push_back(user);
    busy = true;
  });

  std::string reply;
  json tools = json::array();
  if (text == "env?") {
    reply = "api=" + envOr("KESTRO_API_URL", "") + " dir=" + envOr("KESTRO_HARNESS_DIR", "") +
            " db=" + envOr("KESTRO_SYNC_DB", "") +
            " token-length=" + std::to_string(envOr("KESTRO_HARNESS_TOKEN", "").size());
  } else if (text.rfind("Step ", 0) == 0) {
    long step = std::strtol(text.c_str() + 5, nullptr, 10);
    tools.push_back({{"id", "check-" + std::to_string(number)}, {"name", "check_step"}, {"status", "done"},
                     {"input", {{"step", step}, {"correct", true}}}});
    reply = "Right, step " + std::to_string(step) + " checks out.";
  } else if (mentions(text, "step")) {
    tools.push_back({{"id", "steps-" + std::to_string(number)}, {"name", "show_steps"}, {"status", "done"},
                     {"input",
                      {{"problem", "Solve 2x + 3 = 11"},
                       {"steps",
                        {{{"instruction", "Subtract 3 from both sides."}, {"work", "2x = 8"}, {"hint", "Undo the +3."}},
                         {{"instruction", "Divide both sides by 2."}, {"work", "x = 4"}, {"hint", "Undo the 2x."}}}}}}});
    reply = "Let's go **step by step**. First isolate $2x$, then divide:\n\n$$x = \\frac{8}{2}$$";
  } else {
    reply = "## Answer\n\nThe area of a circle is $A = \\pi r^2$.\n\n- Square the radius\n- Multiply by $\\pi$";
  }

  std::vector<std::string> words;
  {
    std::size_t start = 0;
    while (start < reply.size()) {
      std::size_t space = reply.find(' ', start);
      if (space == std::string::npos) space = reply.size() - 1;
      words.push_back(reply.substr(start, space - start + 1));
      start = space + 1;
    }
  }
  std::string sofar;
  for (std::size_t i = 0; i < words.size() && !cancelRequested.load() && !conversation.closing(); ++i) {
    sofar += words[i];
    conversation.update([&](json& messages, bool&) {
      json assistant = {{"id", replyId}, {"role", "assistant"}, {"text", sofar}, {"streaming", true}, {"at", nowMs()}};
      if (!messages.empty() && messages.back().value("id", "") == replyId)
        messages.back() = assistant;
      else
        messages.push_back(assistant);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(cues.wordDelayMs));
  }
  conversation.update([&](json& messages, bool& busy) {
    json assistant = {{"id", replyId}, {"role", "assistant"}, {"text", sofar}, {"at", nowMs()}};
    if (!tools.empty()) assistant["tools"] = tools;
    if (!messages.empty() && messages.back().value("id", "") == replyId)
      messages.back() = assistant;
    else
      messages.push_back(assistant);
    busy = false;
  });
}

}  // namespace

int main() {
  cues = parseCues(std::getenv("KESTRO_FAKE_AGENT"));
  const char* tokenValue = std::getenv("KESTRO_HARNESS_TOKEN");
  if (!tokenValue || !*tokenValue) {
    std::fprintf(stderr, "kestro-fake-agent: KESTRO_HARNESS_TOKEN is not set\n");
    return 2;
  }
  const std::string expected = std::string("Bearer ") + tokenValue;

  if (cues.exitAfter >= 0) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::duration<double>(cues.exitAfter));
      std::_Exit(3);
    }).detach();
  }

  httplib::Server server;
  TurnQueue turns;
  std::atomic<int> turnCount{0};

  auto guard = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != expected) {
      res.status = 401;
      res.set_content("unauthorized", "text/plain");
      return false;
    }
    if (cues.status != 200) {
      res.status = cues.status;
      if (cues.status != 204) res.set_content("scripted status", "text/plain");
      return false;
    }
    return true;
  };

  server.Post("/session", [&](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = json::parse(req.body, nullptr, false);
    bool signedIn = body.is_object() && body.contains("token") && body["token"].is_string();
    std::fprintf(stderr, "kestro-fake-agent: session (%s)\n", signedIn ? "signed in" : "no token");
    res.set_content("{}", "application/json");
  });
  server.Post("/turn", [&](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) {
      res.status = 400;
      return;
    }
    int number = ++turnCount;
    turns.push([body, number] { runTurn(body, number); });
    res.set_content("{}", "application/json");
  });
  server.Post("/cancel", [&](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    cancelRequested.store(true);
    res.set_content("{}", "application/json");
  });
  server.Post("/app-reply", [&](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = json::parse(req.body, nullptr, false);
    std::string id = body.is_object() ? body.value("id", "?") : "?";
    conversation.update([&](json& messages, bool&) {
      messages.push_back({{"id", "app-reply-" + id}, {"role", "assistant"}, {"text", req.body}});
    });
    res.set_content("{}", "application/json");
  });
  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto seen = std::make_shared<unsigned long long>(0);
    res.set_chunked_content_provider("text/event-stream", [seen](std::size_t, httplib::DataSink& sink) {
      std::string snapshot;
      while (!conversation.next(*seen, snapshot, std::chrono::milliseconds(200))) {
        if (conversation.closing() || !sink.is_writable()) return false;
      }
      std::string out;
      if (cues.malformed) out += "event: snapshot\ndata: {\"busy\":tru\ndata:" + snapshot + "\n";
      out += "data: " + snapshot + "\n\n";
      if (cues.duplicate) out += "data: " + snapshot + "\n\n";
      return sink.write(out.data(), out.size());
    });
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "kestro-fake-agent: could not bind a loopback port\n");
    return 1;
  }
  std::atomic<bool> served{false};
  std::thread serving([&] {
    server.listen_after_bind();
    served = true;
  });
  // A stop before the listener runs is lost and the accept loop would never end: the end of input
  // can come right after the ready line, so wait for it first.
  while (!server.is_running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  if (cues.noise) {
    printLine("fake agent starting");
    printLine("");
    printLine("{\"ready\":false,\"port\":" + std::to_string(port) + "}");
    printLine("{\"ready\":true}");
    printLine("{\"appRequest\":{\"id\":7,\"kind\":\"page_context\"}}");
    printLine("not json {\r");
  }
  if (!cues.noReady) {
    if (cues.readyDelay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(cues.readyDelay));
    printLine(json{{"ready", true}, {"port", port}}.dump());
  }
  if (!cues.appRequest.empty()) {
    printLine(json{{"appRequest", {{"id", "r1"}, {"kind", cues.appRequest}, {"rect", {{"x", 1}}}}}}.dump());
  }

  // End of standard input is the signal to end.
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (cues.ignoreEof) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  conversation.close();
  server.stop();
  serving.join();
  return 0;
}
