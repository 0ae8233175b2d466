#pragma once

// A buffered asynchronous sequence with one consumer.
//
//   auto [stream, continuation] = AsyncStream<Snapshot>::make();
//   continuation.onTermination([&](AsyncStreamTermination) { connection.close(); });
//   continuation.yield(snapshot);           // from any thread
//   continuation.finish();                  // or finish(std::make_exception_ptr(error))
//
//   while (auto snapshot = co_await stream.next()) { ... }   // throws the producer's error
//
// The producer ends the stream with or without an error; the consumer ends it by cancel() or
// by destroying the stream. Either way onTermination runs once (finished or cancelled). When the
// last copy of the continuation goes away, the stream finishes. Values yielded before finish()
// are still delivered; after the consumer cancels, yield() drops values and returns false.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Cancellable.h"

namespace kestro {

enum class AsyncStreamTermination { finished, cancelled };

namespace detail {

template <class T>
struct StreamState {
  std::mutex mutex;
  std::deque<T> buffer;
  std::size_t limit = 0;  // 0: unbounded; else keep the newest `limit` values
  bool finished = false;
  bool cancelled = false;
  std::exception_ptr error;
  std::optional<Promise<std::optional<T>>> waiting;
  std::function<void(AsyncStreamTermination)> onTermination;

  bool yield(T value) {
    std::optional<Promise<std::optional<T>>> wake;
    {
      std::lock_guard lock(mutex);
      if (finished || cancelled) return false;
      if (waiting) {
        wake = std::move(waiting);
        waiting.reset();
      } else {
        buffer.push_back(std::move(value));
        if (limit > 0 && buffer.size() > limit) buffer.pop_front();
        return true;
      }
    }
    wake->setValue(std::optional<T>(std::move(value)));
    return true;
  }

  void finish(std::exception_ptr e) {
    std::optional<Promise<std::optional<T>>> wake;
    std::function<void(AsyncStreamTermination)> terminate;
    {
      std::lock_guard lock(mutex);
      if (finished || cancelled) return;
      finished = true;
      if (waiting) {
        // The buffer is empty when someone waits, so the end goes straight to the waiter.
        wake = std::move(waiting);
        waiting.reset();
      } else {
        error = e;
      }
      terminate = std::move(onTermination);
      onTermination = nullptr;
    }
    if (wake) {
      if (e)
        wake->setError(e);
      else
        wake->setValue(std::optional<T>());
    }
    if (terminate) terminate(AsyncStreamTermination::finished);
  }

  void cancel() {
    std::optional<Promise<std::optional<T>>> wake;
    std::function<void(AsyncStreamTermination)> terminate;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      bool wasFinished = finished;
      cancelled = true;
      dropped.swap(buffer);
      error = nullptr;
      if (waiting) {
        wake = std::move(waiting);
        waiting.reset();
      }
      if (!wasFinished) {
        terminate = std::move(onTermination);
        onTermination = nullptr;
      }
    }
    if (wake) wake->setValue(std::optional<T>());
    if (terminate) terminate(AsyncStreamTermination::cancelled);
  }

  Future<std::optional<T>> next() {
    Promise<std::optional<T>> promise;
    std::lock_guard lock(mutex);
    if (!buffer.empty()) {
      promise.setValue(std::optional<T>(std::move(buffer.front())));
      buffer.pop_front();
    } else if (finished || cancelled) {
      if (error) {
        promise.setError(error);
        error = nullptr;  // the error is thrown once; after it the stream just ends
      } else {
        promise.setValue(std::optional<T>());
      }
    } else {
      if (waiting) throw std::logic_error("AsyncStream: next() while another next() is pending");
      waiting = promise;
    }
    return promise.future();
  }
};

// Finishes the stream when the last continuation copy is gone.
template <class T>
struct ContinuationGuard {
  explicit ContinuationGuard(std::shared_ptr<StreamState<T>> s) : state(std::move(s)) {}
  ContinuationGuard(const ContinuationGuard&) = delete;
  ContinuationGuard& operator=(const ContinuationGuard&) = delete;
  std::shared_ptr<StreamState<T>> state;
  ~ContinuationGuard() { state->finish(nullptr); }
};

}  // namespace detail

template <class T>
class AsyncStream {
 public:
  // The producer's side. Copyable; safe to use from any thread.
  class Continuation {
   public:
    // False when the stream has ended (finished or cancelled) and the value was dropped.
    bool yield(T value) const { return state_->yield(std::move(value)); }
    void finish() const { state_->finish(nullptr); }
    void finish(std::exception_ptr error) const { state_->finish(std::move(error)); }
    // Called once when the stream ends, on the thread that ends it. Set it before yielding.
    void onTermination(std::function<void(AsyncStreamTermination)> handler) const {
      bool ended;
      {
        std::lock_guard lock(state_->mutex);
        ended = state_->finished || state_->cancelled;
        if (!ended) state_->onTermination = std::move(handler);
      }
      if (ended)
        handler(state_->cancelled ? AsyncStreamTermination::cancelled
                                  : AsyncStreamTermination::finished);
    }
    bool isTerminated() const {
      std::lock_guard lock(state_->mutex);
      return state_->finished || state_->cancelled;
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<detail::StreamState<T>> s)
        : state_(s), guard_(std::make_shared<detail::ContinuationGuard<T>>(s)) {}
    std::shared_ptr<detail::StreamState<T>> state_;
    std::shared_ptr<detail::ContinuationGuard<T>> guard_;
  };

  // A new stream and its continuation. `bufferLimit` 0 buffers without bound; otherwise only the
  // newest `bufferLimit` unread values are kept.
  static std::pair<AsyncStream, Continuation> make(std::size_t bufferLimit = 0) {
    auto state = std::make_shared<detail::StreamState<T>>();
    state->limit = bufferLimit;
    return {AsyncStream(state), Continuation(state)};
  }

  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      if (state_) state_->cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  // The consumer going away cancels the stream.
  ~AsyncStream() {
    if (state_) state_->cancel();
  }

  // The next value; empty at the end; fails with the producer's error (once). One at a time.
  Future<std::optional<T>> next() { return state_->next(); }
  // The consumer stops: buffered values are dropped and the producer's onTermination runs.
  void cancel() { state_->cancel(); }

  // Consumes the stream with callbacks on `executor`: each value, then `onEnd` with the error or
  // null. The returned cancellable cancels the stream when cancelled or destroyed. The stream
  // object itself may go away after this call.
  [[nodiscard]] AnyCancellable forEach(Executor& executor, std::function<void(const T&)> onValue,
                                       std::function<void(std::exception_ptr)> onEnd = nullptr) {
    auto state = state_;
    state_ = std::make_shared<detail::StreamState<T>>();  // this object no longer owns the stream
    state_->cancelled = true;
    auto loop = std::make_shared<std::function<void()>>();
    auto ex = &executor;
    *loop = [state, ex, onValue, onEnd, weakLoop = std::weak_ptr<std::function<void()>>(loop)] {
      state->next().onComplete(
          *ex, [state, onValue, onEnd, weakLoop](const Future<std::optional<T>>& f) {
            if (auto e = f.error()) {
              if (onEnd) onEnd(e);
              return;
            }
            std::optional<T> v = f.get();
            if (!v) {
              bool cancelled;
              {
                std::lock_guard lock(state->mutex);
                cancelled = state->cancelled;
              }
              if (!cancelled && onEnd) onEnd(nullptr);
              return;
            }
            onValue(*v);
            if (auto l = weakLoop.lock()) (*l)();
          });
    };
    (*loop)();
    return AnyCancellable([state, loop] { state->cancel(); });
  }

 private:
  explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StreamState<T>> state_;
};

}  // namespace kestro
