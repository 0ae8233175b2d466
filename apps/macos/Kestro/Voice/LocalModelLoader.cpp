#include "Kestro/Voice/LocalModelLoader.h"

#include <algorithm>

#include "Kestro/Outcome.h"
#include "Kestro/Voice/ModelMirror.h"

namespace kestro {
namespace {

bool isLasting(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ModelMirrorError& e) {
    return e.lasting;
  } catch (...) {
    return false;
  }
}

}  // namespace

LocalModelLoader::LocalModelLoader(Scheduler& main, Duration& retryDelay, Steps steps)
    : main_(main), retryDelay_(retryDelay), steps_(std::move(steps)) {}

LocalModelLoader::~LocalModelLoader() { shutdown(); }

void LocalModelLoader::shutdown() {
  *alive_ = false;
  // Cancelling wakes the waiting task now, while the main queue still exists; the load's own
  // completion then finds nothing to resume.
  task_.cancel();
  task_ = {};
  if (retry_) retry_->cancel();
  retry_ = nullptr;
}

void LocalModelLoader::load() {
  if (loading_ || !*alive_) return;
  if (retry_) retry_->cancel();
  retry_ = nullptr;
  loading_ = true;
  steps_.started();
  task_ = runTask(main_, [this, alive = alive_, load = steps_.load]() -> Async<void> {
    Future<void> loading = load();
    auto loaded = co_await outcome(loading);
    if (!*alive) co_return;
    loading_ = false;
    task_ = {};
    if (loaded) {
      retryDelay_ = firstRetry;
      lastingFailure_.reset();
      steps_.succeeded();
    } else {
      std::string why = describeError(loaded.error);
      bool repeated = false;
      if (isLasting(loaded.error)) {
        repeated = lastingFailure_ == why;
        lastingFailure_ = why;
      } else {
        lastingFailure_.reset();
      }
      steps_.failed(why, !repeated);
      scheduleRetry();
    }
  });
}

void LocalModelLoader::scheduleRetry() {
  Duration delay = retryDelay_;
  retryDelay_ = std::min(retryDelay_ * 2, longestRetry);
  retry_ = WorkItem::make([this, alive = alive_] {
    if (*alive) load();
  });
  main_.asyncAfter(delay, retry_);
}

}  // namespace kestro
