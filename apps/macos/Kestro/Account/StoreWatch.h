#pragma once

// The one pattern of the stores fed by the synced database: a task off the main thread iterates
// a watched query and hands each result to the store on its main queue; a watch that cannot
// start or fails writes one line with the store's own prefix and ends.
//
// A store owns its watch and the watch ends with it: once stopped, nothing more is handed to the
// main queue, a result already queued is dropped unrun, and the background task has finished.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "Kestro/Outcome.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Sync/SyncDatabase.h"

namespace kestro {

class StoreWatch {
 public:
  StoreWatch() = default;
  StoreWatch(StoreWatch&& other) noexcept = default;
  StoreWatch& operator=(StoreWatch&& other) noexcept;
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  ~StoreWatch() { stop(); }

  // Watches `sql` and calls `onRows` on `main` with every result until the watch ends, fails or
  // is stopped. `prepare` runs off the main thread on each result first (pure work only: it must
  // not touch the store). `failure` is the log line's prefix, e.g. "Couldn't watch courses: ".
  template <class Row, class Delivered = std::vector<Row>>
  static StoreWatch start(std::shared_ptr<sync::Database> db, std::string sql, std::vector<sync::Value> params,
                          std::function<Row(const sync::SqlCursor&)> reader, const Logger& log, std::string failure,
                          Scheduler& main, std::type_identity_t<std::function<void(Delivered)>> onRows,
                          std::type_identity_t<std::function<Delivered(std::vector<Row>)>> prepare = nullptr);

  // Call on the main queue. Afterwards no result reaches `onRows`; returns once the background
  // task has ended.
  void stop();
  bool isActive() const { return static_cast<bool>(gate_); }

 private:
  // Shared by the task, each queued result and the owner; `open` is cleared on the main queue.
  struct Gate {
    std::mutex mutex;
    bool open = true;
    Scheduler* main = nullptr;

    bool isOpen() {
      std::lock_guard lock(mutex);
      return open;
    }
    // Queues `deliver` on the main queue unless closed; it runs only while still open.
    static void post(const std::shared_ptr<Gate>& gate, std::function<void()> deliver) {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      gate->main->async([gate, deliver = std::move(deliver)] {
        if (gate->isOpen()) deliver();
      });
    }
  };

  std::shared_ptr<Gate> gate_;
  TaskHandle<void> task_;
};

template <class Row, class Delivered>
StoreWatch StoreWatch::start(std::shared_ptr<sync::Database> db, std::string sql, std::vector<sync::Value> params,
                             std::function<Row(const sync::SqlCursor&)> reader, const Logger& log,
                             std::string failure, Scheduler& main,
                             std::type_identity_t<std::function<void(Delivered)>> onRows,
                             std::type_identity_t<std::function<Delivered(std::vector<Row>)>> prepare) {
  StoreWatch watch;
  watch.gate_ = std::make_shared<Gate>();
  watch.gate_->main = &main;
  watch.task_ = runTask(ConcurrentQueue::global(), [gate = watch.gate_, db = std::move(db), sql = std::move(sql),
                                                     params = std::move(params), reader = std::move(reader), &log,
                                                     failure = std::move(failure), onRows = std::move(onRows),
                                                     prepare = std::move(prepare)]() -> Async<void> {
    auto stream = db->watch<Row>(sql, params, reader);
    if (!stream) {
      log.error("{}{}", Public(failure), Public(stream.error().message()));
      co_return;
    }
    std::exception_ptr error;
    try {
      while (auto rows = co_await stream->next()) {
        if (!gate->isOpen()) break;
        std::shared_ptr<Delivered> value;
        if constexpr (std::is_same_v<Delivered, std::vector<Row>>) {
          value = std::make_shared<Delivered>(prepare ? prepare(std::move(*rows)) : std::move(*rows));
        } else {
          value = std::make_shared<Delivered>(prepare(std::move(*rows)));
        }
        Gate::post(gate, [onRows, value] { onRows(std::move(*value)); });
      }
    } catch (const CancellationError&) {
    } catch (...) {
      error = std::current_exception();
    }
    if (error) log.error("{}{}", Public(failure), Public(describeError(error)));
  });
  return watch;
}

}  // namespace kestro
