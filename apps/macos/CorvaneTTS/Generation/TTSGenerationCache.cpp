#include "CorvaneTTS/Generation/TTSGenerationCache.h"

#include "Platform/Foundation/Thread.h"
#include "Tensor/Runtime.h"

namespace corvane {

void evalEachCache(const KVCacheList& caches) {
  for (const auto& cache : caches) {
    if (cache) tensor::eval(cache->innerState());
  }
}

struct GenerationGate::Waiter {
  std::uint64_t id = 0;
  std::shared_ptr<kestro::detail::Resumption> resumption;
  std::exception_ptr error;  // set before the resumption fires
};

bool GenerationGate::Acquisition::await_suspend(std::coroutine_handle<> handle) {
  auto context = kestro::currentTask();
  if (context && context->isCancelled()) {
    error_ = std::make_exception_ptr(kestro::CancellationError());
    return false;
  }
  auto gate = gate_;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(gate->mutex_);
    if (!gate->locked_) {
      gate->locked_ = true;
      return false;
    }
    waiter->id = gate->nextID_++;
  }
  waiter->resumption = std::make_shared<kestro::detail::Resumption>(handle, context);
  std::uint64_t token = 0;
  if (context) {
    // The handler runs on the cancelling thread and leaves the gate to a task of its own; it is
    // in place before the waiter is queued, so no cancellation is missed.
    std::weak_ptr<GenerationGate> weakGate = gate;
    const std::uint64_t id = waiter->id;
    token = context->addCancelHandler([weakGate, id] {
      kestro::runTask(kestro::ConcurrentQueue::global(), [weakGate, id] {
        if (auto g = weakGate.lock()) g->cancel(id);
      });
    });
    waiter->resumption->cancelToken.store(token);
  }
  waiter_ = waiter;
  auto withdraw = [&] {
    if (context && token) context->removeCancelHandler(token);
    waiter->resumption->handle = nullptr;  // this coroutine goes on at once
    waiter_.reset();
  };
  {
    std::lock_guard lock(gate->mutex_);
    if (!gate->locked_) {
      // Released while the waiter was being made.
      gate->locked_ = true;
      withdraw();
      return false;
    }
    if (context && context->isCancelled()) {
      withdraw();
      error_ = std::make_exception_ptr(kestro::CancellationError());
      return false;
    }
    gate->waiters_.push_back(waiter);
  }
  // Queued: the coroutine may already be resuming elsewhere, so nothing of this awaiter is
  // touched from here on.
  return true;
}

void GenerationGate::Acquisition::await_resume() const {
  if (error_) std::rethrow_exception(error_);
  if (waiter_ && waiter_->error) std::rethrow_exception(waiter_->error);
}

void GenerationGate::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  // The gate passes straight on: it stays locked for the next holder.
  kestro::detail::Resumption::fire(next->resumption);
}

void GenerationGate::cancel(std::uint64_t waiterID) {
  std::shared_ptr<Waiter> withdrawn;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->id == waiterID) {
        withdrawn = *it;
        waiters_.erase(it);
        break;
      }
    }
  }
  if (!withdrawn) return;
  withdrawn->error = std::make_exception_ptr(kestro::CancellationError());
  kestro::detail::Resumption::fire(withdrawn->resumption);
}

bool GenerationGate::isLocked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t GenerationGate::waiterCount() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

TTSGenerationCache::TTSGenerationCache() : storage_(std::make_shared<Storage>()) {}

TTSGenerationCache::TTSGenerationCache(KVCacheList caches) : storage_(std::make_shared<Storage>()) {
  evalEachCache(caches);
  storage_->cache = std::move(caches);
}

kestro::Async<void> TTSGenerationCache::reset() {
  auto storage = storage_;
  co_await storage->gate->acquire();
  if (kestro::currentTaskIsCancelled()) {
    storage->gate->release();
    throw kestro::CancellationError();
  }
  storage->cache.reset();
  storage->gate->release();
}

KVCacheList& TTSGenerationCache::enter(Storage& storage, const std::shared_ptr<const void>& model,
                                       const std::function<KVCacheList()>& makeCache) {
  if (kestro::currentTaskIsCancelled()) {
    storage.gate->release();
    throw kestro::CancellationError();
  }
  if (storage.model && storage.model.get() != model.get()) {
    storage.gate->release();
    throw DifferentModel();
  }
  storage.model = model;
  if (!storage.cache) {
    try {
      storage.cache = makeCache();
    } catch (...) {
      storage.gate->release();
      throw;
    }
  }
  return *storage.cache;
}

void TTSGenerationCache::leave(Storage& storage) {
  try {
    evalEachCache(*storage.cache);
  } catch (...) {
    storage.gate->release();
    throw;
  }
  storage.gate->release();
}

}  // namespace corvane
