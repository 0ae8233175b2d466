#include "Tensor/backend/cpu/Allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tensor::cpu {

namespace {
std::atomic<size_t> g_active{0};
std::atomic<size_t> g_peak{0};

void note_alloc(size_t bytes) {
  size_t now = g_active.fetch_add(bytes) + bytes;
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

std::shared_ptr<void> allocate_buffer(size_t bytes) {
  size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded == 0) rounded = 64;
  void* p = std::aligned_alloc(64, rounded);
  if (!p) throw std::bad_alloc();
  note_alloc(rounded);
  return std::shared_ptr<void>(p, [rounded](void* q) {
    std::free(q);
    g_active.fetch_sub(rounded);
  });
}

size_t active_bytes() { return g_active.load(); }
size_t peak_bytes() { return g_peak.load(); }
void reset_peak_bytes() { g_peak.store(g_active.load()); }

}  // namespace tensor::cpu
