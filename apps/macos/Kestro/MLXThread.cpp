#include "Kestro/MLXThread.h"

namespace kestro {

MLXThread::MLXThread()
    : thread_(ThreadOptions{label, stackSize, ThreadPriority::userInitiated}) {}

MLXThread& MLXThread::shared() {
  static MLXThread instance;
  return instance;
}

}  // namespace kestro
