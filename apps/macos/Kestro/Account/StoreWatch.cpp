#include "Kestro/Account/StoreWatch.h"

namespace kestro {

StoreWatch& StoreWatch::operator=(StoreWatch&& other) noexcept {
  if (this != &other) {
    stop();
    gate_ = std::move(other.gate_);
    task_ = std::move(other.task_);
  }
  return *this;
}

void StoreWatch::stop() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }
  task_.cancel();
  // The task touches nothing of the store once the gate is closed; waiting makes sure it has
  // let go of the database too. It never needs the main queue, so this cannot deadlock; the
  // bound only guards against a stuck database queue.
  if (task_.isValid() && !task_.result().waitFor(seconds(5)))
    Logger("sync").error("A database watch did not end within five seconds");
  gate_.reset();
  task_ = {};
}

}  // namespace kestro
