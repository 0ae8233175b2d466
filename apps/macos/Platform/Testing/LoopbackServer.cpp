#include "Platform/Testing/LoopbackServer.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestro::testing {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Shared by the server and the handler threads; stopping wakes every waiter.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
};

class Stream final : public StreamedReply {
 public:
  Stream(std::shared_ptr<Gate> gate, int status, HeaderList headers)
      : gate_(std::move(gate)), status_(status), headers_(std::move(headers)) {}

  void send(std::string chunk) override {
    std::lock_guard lock(gate_->mutex);
    pending_.push_back(std::move(chunk));
    gate_->changed.notify_all();
  }
  void finish() override { setEnd(End::finish); }
  void drop() override { setEnd(End::drop); }

  bool waitUntilOpened(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, timeout, [&] { return opened_; });
  }
  bool waitUntilClosed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, timeout, [&] { return closed_; });
  }
  int openCount() const override {
    std::lock_guard lock(gate_->mutex);
    return opens_;
  }

  void serve(httplib::Response& res) {
    {
      std::lock_guard lock(gate_->mutex);
      opened_ = true;
      closed_ = false;
      end_ = End::none;
      ++opens_;
      gate_->changed.notify_all();
    }
    res.status = status_;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : headers_) {
      if (equalsIgnoringCase(k, "Content-Type")) {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_chunked_content_provider(
        type,
        [this](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(gate_->mutex);
          for (;;) {
            while (!pending_.empty()) {
              std::string chunk = std::move(pending_.front());
              pending_.pop_front();
              lock.unlock();
              const bool ok = sink.write(chunk.data(), chunk.size());
              lock.lock();
              if (!ok) return false;
            }
            if (end_ == End::finish) {
              lock.unlock();
              sink.done();
              return true;
            }
            if (end_ == End::drop || gate_->stopping) return false;
            if (!sink.is_writable()) return false;
            gate_->changed.wait_for(lock, std::chrono::milliseconds(20));
          }
        },
        [this](bool) {
          std::lock_guard lock(gate_->mutex);
          closed_ = true;
          opened_ = false;
          gate_->changed.notify_all();
        });
  }

 private:
  enum class End { none, finish, drop };
  void setEnd(End end) {
    std::lock_guard lock(gate_->mutex);
    end_ = end;
    gate_->changed.notify_all();
  }

  std::shared_ptr<Gate> gate_;
  const int status_;
  const HeaderList headers_;
  std::deque<std::string> pending_;
  End end_ = End::none;
  bool opened_ = false;
  bool closed_ = false;
  int opens_ = 0;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

struct LoopbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Stream>> streams;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;

    Handler handler;
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mutex);
      requests.push_back(r);
      recorded.notify_all();
      const auto key = std::make_pair(r.method, r.path);
      if (auto it = streams.find(key); it != streams.end()) stream = it->second;
      if (auto it = handlers.find(key); it != handlers.end()) handler = it->second;
    }
    if (stream) {
      stream->serve(res);
      return;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("no route", "text/plain");
      return;
    }
    Reply reply = handler(r);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait_for(lock, reply.delay, [&] { return gate->stopping; });
    }
    res.status = reply.status;
    std::string type = "text/plain";
    for (const auto& [k, v] : reply.headers) {
      if (equalsIgnoringCase(k, "Content-Type")) {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    if (reply.dropAfter) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const std::size_t cut = std::min(*reply.dropAfter, body->size());
      res.set_content_provider(body->size(), type,
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                 return false;
                               });
    } else {
      res.set_content(reply.body, type);
    }
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  // One request per connection: an idle kept-alive connection would hold up the server's stop.
  impl_->server.set_keep_alive_max_count(1);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("[LoopbackServer] cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() before the accept loop runs would be lost and leave the thread listening.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->stopping = true;
    impl_->gate->changed.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::port() const {
  return impl_->port;
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void LoopbackServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void LoopbackServer::on(std::string method, std::string path,
                        std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

std::shared_ptr<StreamedReply> LoopbackServer::stream(std::string method, std::string path,
                                                      int status, HeaderList headers) {
  auto s = std::make_shared<Stream>(impl_->gate, status, std::move(headers));
  std::lock_guard lock(impl_->mutex);
  impl_->streams[{std::move(method), std::move(path)}] = s;
  return s;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool LoopbackServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace kestro::testing
