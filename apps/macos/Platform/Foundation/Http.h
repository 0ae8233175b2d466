#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Executor.h"
#include "Platform/Foundation/Result.h"

namespace kestro {

// Error codes of a failed HTTP request (Error::code()).
enum HttpErrorCode : int {
  kHttpCancelled = 1,
  kHttpTimedOut = 2,
  kHttpCannotConnect = 3,     // refused, unreachable or unknown host
  kHttpBadUrl = 4,            // malformed, or a scheme other than http and https
  kHttpSecureConnection = 5,  // TLS handshake or certificate check failed
  kHttpConnectionLost = 6,    // the peer closed or reset the connection mid-exchange
  kHttpFile = 7,              // a download could not be written
  kHttpTransport = 8,         // any other transport failure
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is when non-empty (uploads, JSON posts)
  // Longest wait for the connection and then between two arrivals of bytes; nullopt waits
  // for ever (event streams).
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60);
  // Redirects followed before the 3xx reply is handed back as it is. A request that carries an
  // Authorization header follows a redirect only within its own origin (scheme, host, port).
  int maxRedirects = 10;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final reply, in arrival order
  std::string url;      // the URL that gave the final reply
  std::string body;     // empty for streams and downloads

  // First value of the header, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// A request in flight. Cancelling delivers the completion with kHttpCancelled, unless the
// request has already completed; no data is delivered after cancel() returns.
class HttpTask {
 public:
  virtual ~HttpTask() = default;
  virtual void cancel() = 0;
};

struct HttpStreamHandlers {
  // Status and headers, once, before any body bytes.
  std::function<void(const HttpResponse&)> onResponse;
  // Body bytes as they arrive.
  std::function<void(std::string bytes)> onData;
  // Exactly once, last: success at the end of the body, or the error that ended it.
  std::function<void(Result<void>)> onComplete;
};

// The HTTP client. Every callback runs on the executor the caller passes, which must outlive
// the request; the request itself never blocks the caller. Any status counts as a reply:
// callers decide what a 404 or a 500 means. TLS peers are always verified.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and delivers the whole reply.
  virtual std::shared_ptr<HttpTask> send(HttpRequest request, Executor& executor,
                                         std::function<void(Result<HttpResponse>)> completion) = 0;
  // Sends the request and delivers the body as it arrives.
  virtual std::shared_ptr<HttpTask> stream(HttpRequest request, Executor& executor,
                                           HttpStreamHandlers handlers) = 0;
  // Writes the body to `destination` (created or replaced). On failure the partial file is
  // removed. The response's body stays empty.
  virtual std::shared_ptr<HttpTask> download(
      HttpRequest request, std::filesystem::path destination, Executor& executor,
      std::function<void(Result<HttpResponse>)> completion) = 0;

  // A client on libcurl with one background thread driving all its requests.
  static std::shared_ptr<HttpClient> create();
  // The process-wide client.
  static HttpClient& shared();
};

// Whether a request carrying a credential may go to `url`: https, or http to a loopback
// address (the local fakes).
bool mayCarryCredentials(std::string_view url);

// Splits a byte stream into lines, across arbitrary chunk boundaries.
class LineSplitter {
 public:
  enum class Endings {
    lineFeed,  // only LF ends a line; a CR stays in the line
    any,       // LF, CR, or CR LF together end a line (event streams)
  };

  explicit LineSplitter(Endings endings = Endings::any, std::size_t maxLineBytes = 1u << 20);

  // Calls `line` for each complete line, without its ending. A line longer than the maximum is
  // dropped up to its end and reported as an error once; the lines after it are still split.
  Result<void> push(std::string_view bytes, const std::function<void(std::string_view)>& line);
  // The unterminated rest at end of stream, if any; the splitter starts over.
  std::optional<std::string> finish();

 private:
  Endings endings_;
  std::size_t maxLineBytes_;
  std::string partial_;
  bool afterCarriageReturn_ = false;
  bool overflowing_ = false;
};

}  // namespace kestro
