#pragma once

// Evaluation, compilation, memory and devices. Tensor evaluates eagerly on the CPU, so eval and
// compile do nothing; they exist so code written for a lazy framework runs unchanged.

#include <cstddef>
#include <vector>

#include "Tensor/Array.h"

namespace tensor {

/// No-ops: every array is already computed.
template <typename... Arrays>
void eval(const Arrays&...) {}
inline void eval(const std::vector<Array>&) {}
template <typename... Arrays>
void async_eval(const Arrays&...) {}
inline void async_eval(const std::vector<Array>&) {}

/// Returns `f` unchanged; an eager result equals the compiled one.
template <typename F>
F compile(F f, bool shapeless = false) {
  (void)shapeless;
  return f;
}
void enable_compile();
void disable_compile();

/// Bytes held by live arrays right now, and the highest value since start or the last reset.
size_t get_active_memory();
size_t get_peak_memory();
void reset_peak_memory();
/// Freed large buffers are kept for reuse up to the cache limit (0 disables the cache).
size_t get_cache_memory();
size_t get_cache_limit();
/// Sets the limit and returns the previous one.
size_t set_cache_limit(size_t limit);
size_t get_memory_limit();
size_t set_memory_limit(size_t limit);
void clear_cache();

struct Device {
  enum class Type { Cpu, Gpu };
  Type type = Type::Cpu;
  int index = 0;

  static Device cpu() { return {Type::Cpu, 0}; }
  static Device gpu() { return {Type::Gpu, 0}; }
  bool operator==(const Device&) const = default;
};

/// Always the CPU: placement requests are accepted and ignored.
Device default_device();
void set_default_device(Device device);
/// True only for the CPU.
bool is_available(Device device);
/// Number of worker threads used for large element-wise and reduction work.
int cpu_thread_count();

}  // namespace tensor
