#pragma once

// The load-and-retry cycle of an on-device model, shared by the capture's recogniser and the
// narrator's voice. One load at a time; a failed load retries after the owner's `retryDelay`,
// which doubles up to 30 minutes and returns to 30 s after a success. Runs on the main queue.
// A lasting failure (one only a new setting or a restart can change) is reported once: its
// retries go on, but a repeat of the same failure is not reported again.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro {

class LocalModelLoader {
 public:
  static constexpr Duration firstRetry = seconds(30);
  static constexpr Duration longestRetry = seconds(1800);

  struct Steps {
    std::function<Future<void>()> load;                    // the model object's load()
    std::function<void()> started;                         // published: downloading
    std::function<void()> succeeded;                       // published: ready
    // Published: not downloaded; logged when `report` (false for a repeated lasting failure).
    std::function<void(const std::string& why, bool report)> failed;
  };

  // `retryDelay` is the owner's wait before the next load; it outlives this loader.
  LocalModelLoader(Scheduler& main, Duration& retryDelay, Steps steps);
  ~LocalModelLoader();
  LocalModelLoader(const LocalModelLoader&) = delete;
  LocalModelLoader& operator=(const LocalModelLoader&) = delete;

  // Starts a load unless one runs; cancels a pending retry, so a press during the wait loads at
  // once. The owner checks its own state first.
  void load();
  bool isLoading() const { return loading_; }

  // Cancels the load and the retry for good: a load that ends later, on whichever thread,
  // reaches neither the owner nor the main queue. Called at quit and on destruction.
  void shutdown();

 private:
  void scheduleRetry();

  Scheduler& main_;
  Duration& retryDelay_;
  Steps steps_;
  bool loading_ = false;
  TaskHandle<void> task_;
  WorkItemRef retry_;
  std::optional<std::string> lastingFailure_;  // the lasting failure last reported
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestro
