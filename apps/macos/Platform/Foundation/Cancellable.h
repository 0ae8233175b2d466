#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kestro {

// The value of signals that carry nothing (objectWillChange, notifications).
struct Unit {
  bool operator==(const Unit&) const = default;
};

class CancellableSet;

// Owns one subscription; cancels it when cancelled, reassigned or destroyed. Move-only.
class AnyCancellable {
 public:
  AnyCancellable() = default;
  explicit AnyCancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  AnyCancellable(AnyCancellable&& other) noexcept
      : cancel_(std::exchange(other.cancel_, nullptr)) {}
  AnyCancellable& operator=(AnyCancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  AnyCancellable(const AnyCancellable&) = delete;
  AnyCancellable& operator=(const AnyCancellable&) = delete;
  ~AnyCancellable() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }
  // Moves the subscription into `set`, which then keeps it alive.
  void store(CancellableSet& set);

 private:
  std::function<void()> cancel_;
};

// The set of cancellables a store or controller keeps its subscriptions in.
class CancellableSet {
 public:
  CancellableSet() = default;
  CancellableSet(CancellableSet&&) = default;
  CancellableSet& operator=(CancellableSet&&) = default;
  ~CancellableSet() { removeAll(); }

  void insert(AnyCancellable c) { items_.push_back(std::move(c)); }
  // Cancels every subscription, newest first.
  void removeAll() {
    while (!items_.empty()) {
      AnyCancellable last = std::move(items_.back());
      items_.pop_back();
      last.cancel();
    }
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<AnyCancellable> items_;
};

inline void AnyCancellable::store(CancellableSet& set) {
  set.insert(std::move(*this));
}

}  // namespace kestro
