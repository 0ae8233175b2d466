#include "Kestro/LastScreenCapture.h"

namespace kestro {

LastScreenCapture& LastScreenCapture::shared() {
  static LastScreenCapture* instance = new LastScreenCapture();  // lives as long as the process
  return *instance;
}

}  // namespace kestro
