#include "Tensor/Runtime.h"

#include <unistd.h>

#include <atomic>

#include "Tensor/backend/cpu/Allocator.h"
#include "Tensor/backend/cpu/Parallel.h"

namespace tensor {

namespace {

size_t default_memory_limit() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return size_t{8} << 30;
  return static_cast<size_t>(0.8 * static_cast<double>(pages) * static_cast<double>(page));
}

std::atomic<size_t> g_cache_limit{size_t{128} << 20};
std::atomic<size_t> g_memory_limit{default_memory_limit()};

}  // namespace

void enable_compile() {}
void disable_compile() {}

size_t get_active_memory() { return cpu::active_bytes(); }
size_t get_peak_memory() { return cpu::peak_bytes(); }
void reset_peak_memory() { cpu::reset_peak_bytes(); }
size_t get_cache_memory() { return cpu::cached_bytes(); }
size_t get_cache_limit() { return g_cache_limit.load(); }
size_t set_cache_limit(size_t limit) {
  cpu::set_buffer_cache_limit(limit);
  return g_cache_limit.exchange(limit);
}
size_t get_memory_limit() { return g_memory_limit.load(); }
size_t set_memory_limit(size_t limit) { return g_memory_limit.exchange(limit); }
void clear_cache() { cpu::clear_buffer_cache(); }

Device default_device() { return Device::cpu(); }
void set_default_device(Device) {}
bool is_available(Device device) { return device.type == Device::Type::Cpu; }
int cpu_thread_count() { return cpu::thread_count(); }

}  // namespace tensor
