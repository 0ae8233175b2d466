#pragma once

// One generation at a time on a language-model voice's key-value caches: the caches, the model
// they belong to and a first-in, first-out gate, kept together across calls.

#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "CorvaneCore/KVCache/KVCache.h"
#include "Platform/Foundation/Async.h"

namespace corvane {

/// Evaluates every array each cache holds, in list order.
void evalEachCache(const KVCacheList& caches);

/// Admits one holder at a time and queues the others in arrival order. A waiter is a suspended
/// coroutine, never a blocked thread.
class GenerationGate : public std::enable_shared_from_this<GenerationGate> {
 public:
  struct Waiter;

  /// `co_await gate->acquire()` returns once the caller holds the gate. It throws
  /// kestro::CancellationError when the calling task is cancelled before or while it waits; a
  /// cancelled waiter leaves the queue and never holds the gate.
  class Acquisition {
   public:
    explicit Acquisition(std::shared_ptr<GenerationGate> gate) : gate_(std::move(gate)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle);
    void await_resume() const;

   private:
    std::shared_ptr<GenerationGate> gate_;
    std::shared_ptr<Waiter> waiter_;
    std::exception_ptr error_;
  };

  static std::shared_ptr<GenerationGate> create() {
    return std::shared_ptr<GenerationGate>(new GenerationGate());
  }

  Acquisition acquire() { return Acquisition(shared_from_this()); }
  /// Hands the gate to the oldest waiter, or unlocks it.
  void release();
  /// Withdraws a waiter that is still queued; does nothing for one already served.
  void cancel(std::uint64_t waiterID);

  bool isLocked() const;
  std::size_t waiterCount() const;

 private:
  GenerationGate() = default;

  mutable std::mutex mutex_;
  bool locked_ = false;                          // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_, oldest first
  std::uint64_t nextID_ = 1;                     // guarded by mutex_
};

/// Keeps a voice's layer caches across generations and lets one generation use them at a time.
/// A cache serves one model for its whole life.
class TTSGenerationCache {
 public:
  enum class CacheError { differentModel };
  /// Thrown for a generation of another model than the one the caches belong to.
  class DifferentModel : public std::runtime_error {
   public:
    DifferentModel() : std::runtime_error("The generation cache belongs to another model") {}
    CacheError error() const { return CacheError::differentModel; }
  };

  TTSGenerationCache();
  /// Starts filled with `caches` (evaluated first) and bound to no model.
  explicit TTSGenerationCache(KVCacheList caches);

  /// Drops the caches (the model binding stays) once the gate is held.
  kestro::Async<void> reset();

  /// Runs `body(caches)` with the gate held: fails with kestro::CancellationError when the task
  /// was cancelled and with DifferentModel for another model, without touching the caches; builds
  /// the caches with `makeCache` when there are none; evaluates the caches and releases the gate
  /// whether the body succeeds or fails. `body` returns a value or a kestro::Async of one.
  template <class Body>
  auto withExclusiveCache(std::shared_ptr<const void> model, std::function<KVCacheList()> makeCache,
                          Body body);

  /// The gate, for inspection.
  const std::shared_ptr<GenerationGate>& gate() const { return storage_->gate; }

 private:
  struct Storage {
    std::optional<KVCacheList> cache;
    std::shared_ptr<const void> model;
    std::shared_ptr<GenerationGate> gate = GenerationGate::create();
  };
  // Steps 2 to 5 of a generation, with the gate held; releases it on failure.
  static KVCacheList& enter(Storage& storage, const std::shared_ptr<const void>& model,
                            const std::function<KVCacheList()>& makeCache);
  static void leave(Storage& storage);

  template <class R>
  struct BodyResult {
    using type = R;
  };
  template <class R>
  struct BodyResult<kestro::Async<R>> {
    using type = R;
  };

  std::shared_ptr<Storage> storage_;
};

template <class Body>
auto TTSGenerationCache::withExclusiveCache(std::shared_ptr<const void> model,
                                            std::function<KVCacheList()> makeCache, Body body) {
  using Returned = std::invoke_result_t<Body&, KVCacheList&>;
  using R = typename BodyResult<Returned>::type;
  return [](std::shared_ptr<Storage> storage, std::shared_ptr<const void> model,
            std::function<KVCacheList()> makeCache, Body body) -> kestro::Async<R> {
    co_await storage->gate->acquire();
    KVCacheList& caches = enter(*storage, model, makeCache);
    std::exception_ptr failure;
    std::optional<kestro::detail::Stored<R>> result;
    try {
      if constexpr (std::is_same_v<Returned, kestro::Async<R>>) {
        if constexpr (std::is_void_v<R>) {
          co_await body(caches);
          result.emplace();
        } else {
          result.emplace(co_await body(caches));
        }
      } else if constexpr (std::is_void_v<R>) {
        body(caches);
        result.emplace();
      } else {
        result.emplace(body(caches));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    leave(*storage);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }(storage_, std::move(model), std::move(makeCache), std::move(body));
}

}  // namespace corvane
