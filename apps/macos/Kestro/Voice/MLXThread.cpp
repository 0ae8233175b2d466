#include "Kestro/Voice/MLXThread.h"

#include <cstdlib>

namespace kestro {

MLXThread::MLXThread() : MLXThread(label) {}

MLXThread::MLXThread(const std::string& name)
    : thread_(ThreadOptions{name, stackSize, ThreadPriority::userInitiated}) {}

MLXThread& MLXThread::shared() {
  static MLXThread* const instance = [] {
    auto* thread = new MLXThread;
    std::atexit([] { shared().shutdown(); });
    return thread;
  }();
  return *instance;
}

}  // namespace kestro
