#pragma once

// Cancellable asynchronous work: futures, tasks and coroutines.
//
// A task runs on an executor and completes a Future with a value or an error. Its body is either
// a plain function or a coroutine returning Async<T>, in which store code reads top to bottom:
//
//   runTask(ConcurrentQueue::global(), [weak = weak_from_this(), text]() -> Async<void> {
//     auto sent = co_await settle(client.send(text));  // a Future<Reply>: value or error
//     if (!sent.error) co_return;
//     co_await resumeOnMain();                            // hop to the main queue
//     if (auto self = weak.lock()) self->problem = "Couldn't reach the tutor. Try again in a
//     moment.";
//   });
//
// (C++ allows no co_await inside a catch block; settle() turns an error into a value so that the
// reaction can await. A plain try/catch around co_await works too.)
//
// Rules:
// - Cancellation is cooperative. cancel() sets the task's flag (readable inside the task through
//   currentTaskIsCancelled() / checkCancellation()) and wakes a co_await that is waiting on a
//   Future, which then throws CancellationError, even when the future completes before the
//   coroutine resumes. A future already complete when awaited gives its result. A task cancelled
//   before it starts never runs its body and fails with CancellationError.
// - After co_await of a Future the coroutine continues on the executor the task runs on (the one
//   given to runTask, or the last one hopped to with resumeOn()).
// - co_await of another Async<T> runs it inline as part of the same task (same cancellation).
// - The lambda given to runTask is kept alive until the task ends, so a coroutine lambda may use
//   its captures across suspensions.
// - Work an executor drops unrun (it was destroyed) destroys the suspended coroutine; the task's
//   future then fails with BrokenPromise.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Foundation/Cancellable.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro {

struct CancellationError : std::runtime_error {
  CancellationError() : std::runtime_error("cancelled") {}
};

// A future whose promise went away without a result.
struct BrokenPromise : std::runtime_error {
  BrokenPromise() : std::runtime_error("broken promise") {}
};

// The shared state of one task: its cancellation flag and handlers, and the executor it runs on.
class TaskContext {
 public:
  explicit TaskContext(Executor* executor = nullptr) : executor_(executor) {}

  // Sets the flag and runs the registered handlers, once. Safe from any thread.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }

  // Calls `handler` once on cancellation: at once (on this thread) when already cancelled.
  // Returns a token for removeCancelHandler().
  std::uint64_t addCancelHandler(std::function<void()> handler);
  void removeCancelHandler(std::uint64_t token);

  Executor* executor() const { return executor_.load(); }
  void setExecutor(Executor* executor) { executor_.store(executor); }

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<Executor*> executor_;
  std::mutex mutex_;
  std::uint64_t nextToken_ = 1;                                            // guarded by mutex_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;  // guarded by mutex_
};

// The task running on this thread, or null outside tasks.
std::shared_ptr<TaskContext> currentTask();
// False outside tasks.
bool currentTaskIsCancelled();
// Throws CancellationError when the current task is cancelled.
void checkCancellation();

// Makes `context` the current task of this thread for the scope.
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(std::shared_ptr<TaskContext> context);
  ~CurrentTaskScope();
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  std::shared_ptr<TaskContext> previous_;
};

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
struct FutureState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::function<void()>> callbacks;

  // Returns false when already completed (the first result wins).
  bool complete(std::optional<Stored<T>> v, std::exception_ptr e) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (done) return false;
      done = true;
      value = std::move(v);
      error = std::move(e);
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& c : run) c();
    return true;
  }

  // Runs `callback` on the completing thread, or at once when already complete.
  void whenDone(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex);
      if (!done) {
        callbacks.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }
};

// Completes the state with BrokenPromise when the last Promise copy goes away unfulfilled.
template <class T>
struct PromiseGuard {
  explicit PromiseGuard(std::shared_ptr<FutureState<T>> s) : state(std::move(s)) {}
  PromiseGuard(const PromiseGuard&) = delete;
  PromiseGuard& operator=(const PromiseGuard&) = delete;
  std::shared_ptr<FutureState<T>> state;
  ~PromiseGuard() {
    if (state) state->complete(std::nullopt, std::make_exception_ptr(BrokenPromise()));
  }
};

}  // namespace detail

template <class T>
class Future;

// The producing side of a Future. Copies share one result; the first setValue/setError wins.
template <class T>
class Promise {
 public:
  Promise()
      : state_(std::make_shared<detail::FutureState<T>>()),
        guard_(std::make_shared<detail::PromiseGuard<T>>(state_)) {}

  Future<T> future() const { return Future<T>(state_); }

  template <class U = T>
  requires(!std::is_void_v<U>) bool setValue(U value) const {
    return state_->complete(detail::Stored<T>(std::move(value)), nullptr);
  }
  template <class U = T>
  requires std::is_void_v<U>
  bool setValue() const { return state_->complete(Unit{}, nullptr); }
  bool setError(std::exception_ptr error) const {
    return state_->complete(std::nullopt, std::move(error));
  }
  template <class E>
  bool setError(E error) const {
    return setError(std::make_exception_ptr(std::move(error)));
  }
  bool isDone() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
  std::shared_ptr<detail::PromiseGuard<T>> guard_;
};

namespace detail {

// Resumes a suspended coroutine exactly once, on the task's executor; destroys it if nobody
// ever resumes it (every path that could was dropped).
struct Resumption {
  std::coroutine_handle<> handle;
  std::shared_ptr<TaskContext> context;
  std::atomic<bool> fired{false};
  bool resumed = false;
  std::atomic<std::uint64_t> cancelToken{0};

  Resumption(std::coroutine_handle<> h, std::shared_ptr<TaskContext> c)
      : handle(h), context(std::move(c)) {}
  ~Resumption() {
    if (!resumed && handle) handle.destroy();
  }

  // Schedules the resumption; only the first call counts.
  static void fire(const std::shared_ptr<Resumption>& self) {
    if (self->fired.exchange(true)) return;
    Executor* ex = self->context ? self->context->executor() : nullptr;
    if (!ex) {
      self->run();
      return;
    }
    ex->async([self] { self->run(); });
  }

  void run() {
    resumed = true;
    if (auto token = cancelToken.load(); context && token) context->removeCancelHandler(token);
    CurrentTaskScope scope(context);
    handle.resume();
  }
};

}  // namespace detail

// The consuming side: wait for, observe or co_await a result. Copies share the result.
template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  bool isValid() const { return static_cast<bool>(state_); }
  bool isReady() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Blocks until the result is there; returns the value or rethrows the error. Never call it on
  // the thread that must produce the result.
  decltype(auto) get() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (std::is_void_v<T>)
      return;
    else
      return T(*state_->value);
  }
  // Waits up to `timeout`; false when still not ready.
  bool waitFor(Duration timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
  }
  // The error of a completed future, or null.
  std::exception_ptr error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }

  // Calls `handler` with the completed future through `executor`, always asynchronously.
  void onComplete(Executor& executor, std::function<void(const Future&)> handler) const {
    Future self = *this;
    state_->whenDone([self, ex = &executor, handler = std::move(handler)] {
      ex->async([self, handler] { handler(self); });
    });
  }
  // Calls `handler` on the thread that completes the future (at once when already complete).
  void whenDone(std::function<void(const Future&)> handler) const {
    Future self = *this;
    state_->whenDone([self, handler = std::move(handler)] { handler(self); });
  }

  struct Awaiter {
    std::shared_ptr<detail::FutureState<T>> state;
    bool waited = false;  // the result was not there when awaited

    bool await_ready() {
      std::lock_guard lock(state->mutex);
      return state->done;
    }
    // Only locals are used once anything is registered: the coroutine may resume on another
    // thread, ending this awaiter, before await_suspend returns.
    bool await_suspend(std::coroutine_handle<> h) {
      waited = true;
      auto st = state;
      auto context = currentTask();
      if (context && context->isCancelled()) return false;
      auto resumption = std::make_shared<detail::Resumption>(h, context);
      if (context) {
        std::weak_ptr<detail::Resumption> weak = resumption;
        resumption->cancelToken.store(context->addCancelHandler([weak] {
          if (auto r = weak.lock()) detail::Resumption::fire(r);
        }));
      }
      st->whenDone([resumption] { detail::Resumption::fire(resumption); });
      return true;
    }
    // A cancel() before the resumption wins over a result that arrived in between: whichever
    // woke the coroutine, the task was cancelled while it waited.
    decltype(auto) await_resume() {
      if (waited && currentTaskIsCancelled()) throw CancellationError();
      {
        std::lock_guard lock(state->mutex);
        if (!state->done) throw CancellationError();
      }
      return Future(state).get();
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
Future<T> makeReadyFuture(T value) {
  Promise<T> p;
  p.setValue(std::move(value));
  return p.future();
}
inline Future<void> makeReadyFuture() {
  Promise<void> p;
  p.setValue();
  return p.future();
}
template <class T>
Future<T> makeFailedFuture(std::exception_ptr error) {
  Promise<T> p;
  p.setError(std::move(error));
  return p.future();
}

// A handle to a running task. Dropping it does not cancel the task (use cancellable() for that).
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<TaskContext> context, Future<T> result)
      : context_(std::move(context)), result_(std::move(result)) {}

  void cancel() const {
    if (context_) context_->cancel();
  }
  bool isCancelled() const { return context_ && context_->isCancelled(); }
  bool isValid() const { return static_cast<bool>(context_); }
  const Future<T>& result() const { return result_; }
  // Blocks for the result (see Future::get()).
  decltype(auto) value() const { return result_.get(); }
  // A cancellable that cancels the task when cancelled or destroyed, for a CancellableSet.
  [[nodiscard]] AnyCancellable cancellable() const {
    return AnyCancellable([c = context_] {
      if (c) c->cancel();
    });
  }
  auto operator co_await() const { return result_.operator co_await(); }

 private:
  std::shared_ptr<TaskContext> context_;
  Future<T> result_;
};

template <class T>
class Async;

namespace detail {

struct AsyncPromiseBase {
  std::coroutine_handle<> continuation;  // the awaiting parent, when run inline
  std::shared_ptr<void> keepAlive;       // the task's lambda, for top-level coroutines

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      std::coroutine_handle<> next = h.promise().continuation;
      h.promise().continuation = nullptr;
      h.destroy();
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct AsyncPromise : AsyncPromiseBase {
  Promise<T> result;
  Async<T> get_return_object();
  void unhandled_exception() { result.setError(std::current_exception()); }
  template <class U>
  void return_value(U&& value) {
    result.setValue(T(std::forward<U>(value)));
  }
  ~AsyncPromise() {
    // Destroyed before finishing (its resumption was dropped): the parent can never resume.
    if (continuation) continuation.destroy();
  }
};

template <>
struct AsyncPromise<void> : AsyncPromiseBase {
  Promise<void> result;
  Async<void> get_return_object();
  void unhandled_exception() { result.setError(std::current_exception()); }
  void return_void() { result.setValue(); }
  ~AsyncPromise() {
    if (continuation) continuation.destroy();
  }
};

}  // namespace detail

// The coroutine type of asynchronous functions. Lazy: it runs when given to runTask() or when a
// coroutine co_awaits it. Move-only.
template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Async(Handle h) : handle_(h) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  // Runs inline in the awaiting coroutine's task.
  struct Awaiter {
    Handle handle;
    Future<T> result;
    bool await_ready() { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) {
      handle.promise().continuation = parent;
      return handle;
    }
    decltype(auto) await_resume() { return result.get(); }
  };
  Awaiter operator co_await() && {
    Handle h = std::exchange(handle_, nullptr);
    return Awaiter{h, h.promise().result.future()};
  }

  // Starts the coroutine on the calling thread (used by runTask). Returns its result.
  Future<T> start(std::shared_ptr<void> keepAlive) && {
    Handle h = std::exchange(handle_, nullptr);
    Future<T> f = h.promise().result.future();
    h.promise().keepAlive = std::move(keepAlive);
    h.resume();
    return f;
  }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Async<T> AsyncPromise<T>::get_return_object() {
  return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}
inline Async<void> AsyncPromise<void>::get_return_object() {
  return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}

template <class R>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<Async<T>> : std::true_type {
  using type = T;  // hides true_type::type
};

template <class T>
void forward(const Future<T>& from, const Promise<T>& to) {
  from.whenDone([to](const Future<T>& f) {
    if (auto e = f.error())
      to.setError(e);
    else if constexpr (std::is_void_v<T>)
      to.setValue();
    else
      to.setValue(f.get());
  });
}
}  // namespace detail

// Runs `body` as a task on `executor`. `body` returns a value (or void), or an Async<T> for a
// coroutine. An exception thrown by the body fails the task's future.
template <class F>
auto runTask(Executor& executor, F body) {
  using R = std::invoke_result_t<F&>;
  constexpr bool isCoroutine = detail::IsAsync<R>::value;
  using T =
      typename std::conditional_t<isCoroutine, detail::IsAsync<R>, std::type_identity<R>>::type;
  auto context = std::make_shared<TaskContext>(&executor);
  Promise<T> promise;
  auto holder = std::make_shared<F>(std::move(body));
  executor.async([context, promise, holder] {
    if (context->isCancelled()) {
      promise.setError(CancellationError());
      return;
    }
    CurrentTaskScope scope(context);
    try {
      if constexpr (isCoroutine) {
        Future<T> done = (*holder)().start(holder);
        detail::forward(done, promise);
      } else if constexpr (std::is_void_v<T>) {
        (*holder)();
        promise.setValue();
      } else {
        promise.setValue((*holder)());
      }
    } catch (...) {
      promise.setError(std::current_exception());
    }
  });
  return TaskHandle<T>(context, promise.future());
}

// The outcome of a future as a value: `value` is set on success, `error` on failure.
template <class T>
struct Settled {
  std::optional<detail::Stored<T>> value;
  std::exception_ptr error;
  explicit operator bool() const { return !error; }
};

// co_await settle(future) never throws: it gives the value or the error (CancellationError
// included) as a Settled<T>.
template <class T>
Async<Settled<T>> settle(Future<T> future) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await future;
      co_return Settled<T>{Unit{}, nullptr};
    } else {
      co_return Settled<T>{co_await future, nullptr};
    }
  } catch (...) {
    co_return Settled<T>{std::nullopt, std::current_exception()};
  }
}

// co_await resumeOn(executor): continue the coroutine on `executor` (always asynchronously);
// the rest of the task, and later co_awaits, run there.
struct ResumeOn {
  Executor* executor;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    auto context = currentTask();
    if (context) context->setExecutor(executor);
    auto resumption = std::make_shared<detail::Resumption>(h, context);
    resumption->fired.store(true);
    executor->async([resumption] { resumption->run(); });
  }
  void await_resume() const noexcept {}
};
inline ResumeOn resumeOn(Executor& executor) {
  return ResumeOn{&executor};
}
// Hop to the main queue.
ResumeOn resumeOnMain();

// A future that completes after `delay` on `scheduler`. co_await of it in a cancelled task throws
// CancellationError at once.
Future<void> sleepFor(Scheduler& scheduler, Duration delay);

}  // namespace kestro
