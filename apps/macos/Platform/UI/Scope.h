#pragma once

// What a component's body sees: its state slots, the environment and observation.

#include <functional>
#include <memory>

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/UI/View.h"

namespace kestro::ui {

class HostCore;

// A state slot of a component, kept by the component's identity in the live tree. Copies refer to
// the same slot; setting a different value re-evaluates the view.
template <typename T>
class State {
 public:
  struct Slot {
    T value;
    std::function<void()> invalidate;
    std::function<void(const T&)> didSet;  // persistence
  };
  explicit State(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
  const T& operator*() const { return slot_->value; }
  const T* operator->() const { return &slot_->value; }
  const T& get() const { return slot_->value; }
  void set(T v) const {
    if constexpr (requires(const T& a, const T& b) { a == b; }) {
      if (slot_->value == v) return;
    }
    slot_->value = std::move(v);
    if (slot_->didSet) slot_->didSet(slot_->value);
    if (slot_->invalidate) slot_->invalidate();
  }
  Binding<T> binding() const {
    auto s = *this;
    return {[s] { return s.get(); }, [s](const T& v) { s.set(v); }};
  }

 private:
  std::shared_ptr<Slot> slot_;
};

class Scope {
 public:
  // The next state slot, created with `initial` the first time this identity is evaluated.
  template <typename T>
  State<T> state(T initial) {
    auto& slot = nextSlot();
    if (!slot) {
      auto s = std::make_shared<typename State<T>::Slot>();
      s->value = std::move(initial);
      s->invalidate = invalidator();
      slot = s;
    }
    return State<T>(std::static_pointer_cast<typename State<T>::Slot>(slot));
  }
  template <typename T>
  State<T> state(std::function<T()> initial) {
    auto& slot = nextSlot();
    if (!slot) {
      auto s = std::make_shared<typename State<T>::Slot>();
      s->value = initial();
      s->invalidate = invalidator();
      slot = s;
    }
    return State<T>(std::static_pointer_cast<typename State<T>::Slot>(slot));
  }

  // View state persisted in the user defaults under `key`: read when this identity is first
  // evaluated (`fallback` when absent), written on every set. bool, integers, double, string.
  template <typename T>
  State<T> storedState(const std::string& key, T fallback,
                       UserDefaults& defaults = UserDefaults::standard()) {
    auto& slot = nextSlot();
    if (!slot) {
      auto s = std::make_shared<typename State<T>::Slot>();
      UserDefaults* d = &defaults;
      if constexpr (std::is_same_v<T, bool>) {
        s->value = d->boolValue(key, fallback);
        s->didSet = [d, key](const bool& v) { d->setBool(key, v); };
      } else if constexpr (std::is_integral_v<T>) {
        s->value = T(d->integer(key, std::int64_t(fallback)));
        s->didSet = [d, key](const T& v) { d->setInteger(key, std::int64_t(v)); };
      } else if constexpr (std::is_floating_point_v<T>) {
        s->value = T(d->doubleValue(key, double(fallback)));
        s->didSet = [d, key](const T& v) { d->setDouble(key, double(v)); };
      } else {
        static_assert(std::is_same_v<T, std::string>,
                      "stored state holds bool, integers, double or string");
        s->value = d->string(key, fallback);
        s->didSet = [d, key](const std::string& v) { d->setString(key, v); };
      }
      s->invalidate = invalidator();
      slot = s;
    }
    return State<T>(std::static_pointer_cast<typename State<T>::Slot>(slot));
  }

  template <typename T>
  T environment(const std::string& key, T fallback) const {
    const std::any* v = environmentValue(key);
    if (!v) return fallback;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return fallback;
  }
  // The object of this type put in the environment above; null when there is none.
  template <typename T>
  std::shared_ptr<T> environmentObject() const {
    return std::static_pointer_cast<T>(environmentObjectErased(std::type_index(typeid(T))));
  }

  // Re-evaluates this component whenever `subscribe`'s callback fires. `subscribe` registers the
  // callback and returns a function that removes it; it is called once per identity and key.
  void observe(const void* key,
               const std::function<std::function<void()>(std::function<void()>)>& subscribe);
  // Observes an ObservableObject (anything with objectWillChange().sink(callback) returning a
  // cancellable): its will-change re-evaluates this component.
  template <typename Observable>
  void observe(const std::shared_ptr<Observable>& object) {
    if (!object) return;
    std::weak_ptr<Observable> weak = object;
    observe(object.get(), [weak](std::function<void()> cb) -> std::function<void()> {
      auto o = weak.lock();
      if (!o) return [] {};
      using Token = decltype(o->objectWillChange().sink([cb](const auto&) { cb(); }));
      auto token = std::make_shared<Token>(o->objectWillChange().sink([cb](const auto&) { cb(); }));
      return [token] { token->cancel(); };
    });
  }
  // The environment object of this type, observed.
  template <typename T>
  std::shared_ptr<T> observedObject() {
    auto o = environmentObject<T>();
    observe(o);
    return o;
  }

  // The host's clock, seconds since 2001-01-01 UTC.
  double now() const;
  // The same clock for handlers that run later; the system clock once the host is gone.
  std::function<double()> clock() const;
  // Runs `f` later on the host's main executor (after this evaluation).
  void async(std::function<void()> f) const;

  std::function<void()> invalidator() const;

 private:
  friend class HostCore;
  Scope(HostCore* host, LiveNode* node) : host_(host), node_(node) {}
  std::shared_ptr<void>& nextSlot();
  const std::any* environmentValue(const std::string& key) const;
  std::shared_ptr<void> environmentObjectErased(std::type_index t) const;

  HostCore* host_;
  LiveNode* node_;
  size_t nextSlot_ = 0;
};

}  // namespace kestro::ui
