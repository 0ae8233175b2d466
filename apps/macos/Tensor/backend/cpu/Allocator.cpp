#include "Tensor/backend/cpu/Allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TENSOR_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TENSOR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TENSOR_POISON(p, n) ((void)(p), (void)(n))
#define TENSOR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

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

// Large buffers freed by one op are taken again by the next op of the same shape: a fresh
// multi-megabyte buffer costs a page fault per 4 KiB on first touch, which would cost more than
// the op itself. Buffers wait here grouped by size class (eight per power of two, so that a
// class fits every request in it), oldest evicted first, within the cache limit. Cached
// buffers are poisoned under AddressSanitizer, so a use after free is still reported.
constexpr size_t kCachedMin = size_t{64} << 10;

size_t size_class(size_t bytes) {
  if (bytes < kCachedMin) return (bytes + 63) / 64 * 64;
  int k = 63 - __builtin_clzll(bytes);
  const size_t step = size_t{1} << (k - 3);
  return (bytes + step - 1) / step * step;
}

class BufferCache {
 public:
  void* take(size_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = free_.find(bytes);
    if (it == free_.end()) return nullptr;
    void* p = it->second.ptr;
    free_.erase(it);
    cached_ -= bytes;
    TENSOR_UNPOISON(p, bytes);
    return p;
  }

  // Keeps p (of size class `bytes`) for reuse, or frees it when the limit says so.
  void give(void* p, size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (bytes <= limit_) {
        evict_locked(limit_ - bytes);
        TENSOR_POISON(p, bytes);
        free_.emplace(bytes, Entry{p, ++age_});
        cached_ += bytes;
        return;
      }
    }
    std::free(p);
  }

  size_t cached() {
    std::lock_guard lock(mutex_);
    return cached_;
  }

  void set_limit(size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    evict_locked(limit);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    evict_locked(0);
  }

 private:
  struct Entry {
    void* ptr;
    uint64_t age;
  };

  // Frees the oldest buffers until at most `keep` bytes stay cached.
  void evict_locked(size_t keep) {
    while (cached_ > keep) {
      auto oldest = free_.begin();
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second.age < oldest->second.age) oldest = it;
      }
      TENSOR_UNPOISON(oldest->second.ptr, oldest->first);
      std::free(oldest->second.ptr);
      cached_ -= oldest->first;
      free_.erase(oldest);
    }
  }

  std::mutex mutex_;
  std::multimap<size_t, Entry> free_;
  size_t cached_ = 0;
  size_t limit_ = size_t{128} << 20;
  uint64_t age_ = 0;
};

BufferCache& cache() {
  static auto* c = new BufferCache;  // outlives arrays destroyed at exit
  return *c;
}

// Buffers of many megabytes (long sequences' activations and scores) ask for 2 MiB pages:
// first touch then faults once per 2 MiB instead of once per 4 KiB, which on a virtual machine
// costs more than the op that writes the buffer.
constexpr size_t kHugeMin = size_t{8} << 20, kHugePage = size_t{2} << 20;

void* fresh_buffer(size_t bytes) {
  void* p;
  if (bytes >= kHugeMin) {
    const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, whole);
    if (p) ::madvise(p, whole, MADV_HUGEPAGE);
  } else {
    p = std::aligned_alloc(64, bytes);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

std::shared_ptr<void> allocate_buffer(size_t bytes) {
  size_t rounded = size_class(bytes == 0 ? 1 : bytes);
  const bool cacheable = rounded >= kCachedMin;
  void* p = cacheable ? cache().take(rounded) : nullptr;
  if (!p) p = fresh_buffer(rounded);
  note_alloc(rounded);
  return std::shared_ptr<void>(p, [rounded, cacheable](void* q) {
    g_active.fetch_sub(rounded);
    if (cacheable) {
      cache().give(q, rounded);
    } else {
      std::free(q);
    }
  });
}

std::shared_ptr<void> allocate_zeroed_buffer(size_t bytes) {
  if (bytes < kZeroPagesMin) {
    auto p = allocate_buffer(bytes);
    std::memset(p.get(), 0, bytes);
    return p;
  }
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t rounded = (bytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  note_alloc(rounded);
  return std::shared_ptr<void>(p, [rounded](void* q) {
    g_active.fetch_sub(rounded);
    ::munmap(q, rounded);
  });
}

size_t active_bytes() { return g_active.load(); }
size_t peak_bytes() { return g_peak.load(); }
void reset_peak_bytes() { g_peak.store(g_active.load()); }

size_t cached_bytes() { return cache().cached(); }
void set_buffer_cache_limit(size_t bytes) { cache().set_limit(bytes); }
void clear_buffer_cache() { cache().clear(); }

}  // namespace tensor::cpu
