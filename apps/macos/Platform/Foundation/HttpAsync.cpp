#include "Platform/Foundation/HttpAsync.h"

#include "Platform/Foundation/Dispatch.h"

namespace kestro {

namespace {

// Where the client's callbacks land before they complete promises; the awaiting tasks then
// resume on their own executors.
Executor& deliveryQueue() {
  static auto* queue = new SerialQueue("com.kestro.mac.http");  // outlives every request
  return *queue;
}

void cancelWithCurrentTask(const std::shared_ptr<HttpTask>& task) {
  if (auto context = currentTask()) {
    // Held by the task's context until the task ends, so the request stays cancellable.
    context->addCancelHandler([task] { task->cancel(); });
  }
}

}  // namespace

Future<HttpResponse> fetch(HttpRequest request, HttpClient& client) {
  Promise<HttpResponse> promise;
  auto future = promise.future();
  auto task = client.send(std::move(request), deliveryQueue(), [promise](Result<HttpResponse> r) {
    if (r) {
      promise.setValue(std::move(r).value());
    } else {
      promise.setError(std::make_exception_ptr(HttpError(r.error())));
    }
  });
  cancelWithCurrentTask(task);
  return future;
}

HttpByteStream bytes(HttpRequest request, HttpClient& client) {
  Promise<HttpResponse> head;
  auto [body, continuation] = AsyncStream<std::string>::make();
  HttpStreamHandlers handlers;
  handlers.onResponse = [head](const HttpResponse& r) { head.setValue(r); };
  handlers.onData = [continuation](std::string chunk) { continuation.yield(std::move(chunk)); };
  handlers.onComplete = [head, continuation](Result<void> r) {
    if (r) {
      // A reply without headers cannot complete normally; the promise keeps its first value.
      head.setError(std::make_exception_ptr(HttpError(Error("no reply", kHttpConnectionLost))));
      continuation.finish();
    } else {
      auto error = std::make_exception_ptr(HttpError(r.error()));
      head.setError(error);
      continuation.finish(error);
    }
  };
  auto task = client.stream(std::move(request), deliveryQueue(), std::move(handlers));
  cancelWithCurrentTask(task);
  continuation.onTermination([task](AsyncStreamTermination why) {
    if (why == AsyncStreamTermination::cancelled) task->cancel();
  });
  return {head.future(), std::move(body)};
}

}  // namespace kestro
