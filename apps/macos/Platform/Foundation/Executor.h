#pragma once

#include <functional>

namespace kestro {

using Task = std::function<void()>;

// Something that runs tasks: the main queue, a serial queue, a test scheduler. Tasks given to one
// executor run one at a time, in the order they were given, and never inside the call that gives
// them. The one exception is ConcurrentQueue (Thread.h), which starts them in order but runs
// several at once.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void async(Task task) = 0;
};

}  // namespace kestro
