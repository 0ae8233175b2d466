#pragma once

// Pieces the run loops share: the delayed-task heap and the list of read sources. Internal to
// the scheduler implementations.

#include <functional>
#include <memory>
#include <vector>

#include "Platform/Foundation/Scheduler.h"

namespace kestro::detail {

// Delayed tasks, earliest first; tasks due at the same time run in the order they were added.
class TimerHeap {
 public:
  void push(TimePoint due, Task task);
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  TimePoint nextDue() const { return heap_.front().due; }
  // Removes and returns the earliest task; the heap must not be empty.
  Task pop();

 private:
  struct Entry {
    TimePoint due;
    unsigned long long seq;
    Task task;
  };
  static bool later(const Entry& a, const Entry& b);
  std::vector<Entry> heap_;
  unsigned long long seq_ = 0;
};

// File descriptors a loop watches. Used on the loop's thread only.
class ReadSourceList {
 public:
  struct Source {
    int fd;
    std::function<void()> handler;
    bool active = true;
  };

  // The returned handle may outlive the list: cancelling it then does nothing.
  ReadSource add(int fd, std::function<void()> handler);
  bool empty() const { return sources_->empty(); }
  // A copy, so that a handler may cancel sources (its own included) while the caller iterates.
  std::vector<std::shared_ptr<Source>> snapshot() const { return *sources_; }

 private:
  std::shared_ptr<std::vector<std::shared_ptr<Source>>> sources_ =
      std::make_shared<std::vector<std::shared_ptr<Source>>>();
};

}  // namespace kestro::detail
