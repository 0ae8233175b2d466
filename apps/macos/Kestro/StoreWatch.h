#pragma once

// The one pattern of the stores fed by the synced database: a task off the main thread iterates
// a watched query and hands each result on; a watch that cannot start or fails writes one line
// with the store's own prefix and ends.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Sync/SyncDatabase.h"

namespace kestro {

// The description of an error, for log lines.
std::string describeError(const std::exception_ptr& error);

// Watches `sql` and calls `onRows` (off the main thread) with every result until the watch ends,
// fails or the task is cancelled. `failure` is the log line's prefix, e.g. "Couldn't watch
// courses: ".
template <class Row>
TaskHandle<void> startWatch(std::shared_ptr<sync::Database> db, std::string sql, std::vector<sync::Value> params,
                            std::function<Row(const sync::SqlCursor&)> reader, const Logger& log, std::string failure,
                            std::function<void(std::vector<Row>)> onRows) {
  return runTask(ConcurrentQueue::global(), [db, sql, params, reader, &log, failure, onRows]() -> Async<void> {
    auto stream = db->watch<Row>(sql, params, reader);
    if (!stream) {
      log.error("{}{}", Public(failure), Public(stream.error().message()));
      co_return;
    }
    std::exception_ptr error;
    try {
      while (auto rows = co_await stream->next()) onRows(std::move(*rows));
    } catch (const CancellationError&) {
    } catch (...) {
      error = std::current_exception();
    }
    if (error) log.error("{}{}", Public(failure), Public(describeError(error)));
  });
}

}  // namespace kestro
