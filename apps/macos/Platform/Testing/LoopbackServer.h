#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after '?', empty when none
  HeaderList headers;
  std::string body;

  // First value of a header, compared case-insensitively; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted reply.
struct Reply {
  Reply(int status = 200, HeaderList headers = {}, std::string body = {},
        std::chrono::milliseconds delay = {}, std::optional<std::size_t> dropAfter = std::nullopt)
      : status(status),
        headers(std::move(headers)),
        body(std::move(body)),
        delay(delay),
        dropAfter(dropAfter) {}

  int status = 200;
  HeaderList headers;
  std::string body;
  // Wait this long before answering (for client time-outs).
  std::chrono::milliseconds delay{0};
  // Announce the whole body's length but close the connection after this many bytes.
  std::optional<std::size_t> dropAfter;
};

// A reply written over time, on cue from the test: chunks go out as send() is called.
class StreamedReply {
 public:
  virtual ~StreamedReply() = default;
  virtual void send(std::string chunk) = 0;
  // Ends the reply normally.
  virtual void finish() = 0;
  // Closes the connection without ending the reply.
  virtual void drop() = 0;
  // True once a client has opened the stream (since creation or the last reopen).
  virtual bool waitUntilOpened(std::chrono::milliseconds timeout) = 0;
  // True once the connection has ended, for whatever reason (finish, drop, client gone).
  virtual bool waitUntilClosed(std::chrono::milliseconds timeout) = 0;
  // How many times a client has opened the stream.
  virtual int openCount() const = 0;
};

// An HTTP server on 127.0.0.1 at an ephemeral port for tests. Routes are matched by method and
// exact path; unmatched requests get 404. Every request is recorded.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path,
          std::function<Reply(const RecordedRequest&)> handler);
  // Each connection to this route gets the headers at once, then whatever the test sends.
  std::shared_ptr<StreamedReply> stream(std::string method, std::string path, int status = 200,
                                        HeaderList headers = {
                                            {"Content-Type", "text/event-stream"}});

  std::vector<RecordedRequest> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::testing
