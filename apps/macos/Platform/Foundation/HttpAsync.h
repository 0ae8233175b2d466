#pragma once

#include <stdexcept>
#include <string>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Http.h"

// The HTTP client in the shape of tasks and asynchronous sequences:
//
//   HttpResponse reply = co_await fetch(request);
//   auto stream = bytes(request);
//   while (auto chunk = co_await stream.body.next()) { ... }
namespace kestro {

// A failed request as an exception; code() is an HttpErrorCode.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(Error error) : std::runtime_error(error.message()), error_(std::move(error)) {}
  const Error& error() const { return error_; }
  int code() const { return error_.code(); }

 private:
  Error error_;
};

// The whole reply; fails with HttpError. Cancelling the task that calls fetch() cancels the
// request.
Future<HttpResponse> fetch(HttpRequest request, HttpClient& client = HttpClient::shared());

struct HttpByteStream {
  Future<HttpResponse> response;  // status and headers, body empty
  AsyncStream<std::string> body;  // chunks as they arrive; ends with HttpError on failure
};

// The reply's head, then its body as it arrives. Cancelling or dropping the body stream cancels
// the request, and so does cancelling the task that calls bytes().
HttpByteStream bytes(HttpRequest request, HttpClient& client = HttpClient::shared());

}  // namespace kestro
