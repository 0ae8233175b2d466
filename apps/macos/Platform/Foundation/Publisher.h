#pragma once

// Publishers, subjects and published properties: the reactive layer stores and views share.
//
// Semantics, chosen once for the whole application:
// - Publishers never fail and never finish; a subscription ends only when its AnyCancellable is
//   cancelled or destroyed. (Finite sequences are AsyncStreams.)
// - Delivery is synchronous on the thread that sends, except for receiveOn() and debounce(),
//   which deliver on their executor/scheduler.
// - A Published property stores the new value *before* its subscribers run (did-set): a handler
//   that reads the property sees the value it was given. objectWillChange of the owner fires
//   before the value is stored, so a view that re-reads on the next turn sees the new value.
// - A subscription cancelled while a value is being delivered receives no further values; a
//   handler that is already running finishes.
// - Subjects may be sent to from any thread, but each subject's sends should come from one
//   thread at a time, so that every subscriber sees the same order.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Foundation/Cancellable.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro {

namespace detail {

// The subscribers of a subject. Entries are owned here; a cancellable refers to its entry and to
// the list weakly, so a subscription never keeps the subject alive and no cycles form.
template <class T>
class SubscriberList : public std::enable_shared_from_this<SubscriberList<T>> {
 public:
  struct Entry {
    explicit Entry(std::function<void(const T&)> r) : receive(std::move(r)) {}
    std::function<void(const T&)> receive;
    std::atomic<bool> active{true};
  };

  AnyCancellable add(std::shared_ptr<Entry> entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
    }
    std::weak_ptr<SubscriberList> weakList = this->weak_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    return AnyCancellable([weakList, weakEntry] {
      auto e = weakEntry.lock();
      if (!e) return;
      e->active.store(false);
      if (auto list = weakList.lock()) list->remove(e.get());
    });
  }

  void send(const T& value) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = entries_;
    }
    for (auto& e : snapshot)
      if (e->active.load()) e->receive(value);
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void remove(const Entry* e) {
    std::shared_ptr<Entry> doomed;  // released outside the lock: its closure may own anything
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->get() == e) {
        doomed = std::move(*it);
        entries_.erase(it);
        break;
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Shared flag for operators that deliver later (receiveOn, debounce): cleared on cancel.
struct Liveness {
  std::atomic<bool> alive{true};
};

}  // namespace detail

template <class T>
class Publisher;

template <class... Ts>
Publisher<std::tuple<Ts...>> combineLatest(const Publisher<Ts>&... publishers);

// A type-erased, cold publisher: each subscription runs the subscribe function anew, so
// operator state (the last value of removeDuplicates, the count of dropFirst) is per subscriber.
template <class T>
class Publisher {
 public:
  using Output = T;
  using Receiver = std::function<void(const T&)>;
  using SubscribeFunction = std::function<AnyCancellable(Receiver)>;

  // A publisher that never emits.
  Publisher() = default;
  explicit Publisher(SubscribeFunction subscribe) : subscribe_(std::move(subscribe)) {}

  // Subscribes `receive`; the subscription lasts as long as the returned cancellable.
  [[nodiscard]] AnyCancellable sink(Receiver receive) const {
    if (!subscribe_) return AnyCancellable([] {});
    return subscribe_(std::move(receive));
  }

  template <class F>
  auto map(F transform) const {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    return Publisher<U>([up = *this, transform](typename Publisher<U>::Receiver down) {
      return up.sink(
          [transform, down = std::move(down)](const T& v) mutable { down(transform(v)); });
    });
  }

  template <class F>
  Publisher filter(F predicate) const {
    return Publisher([up = *this, predicate](Receiver down) {
      return up.sink([predicate, down = std::move(down)](const T& v) mutable {
        if (predicate(v)) down(v);
      });
    });
  }

  // `transform` returns std::optional<U>; empty results are dropped.
  template <class F>
  auto compactMap(F transform) const {
    using Opt = std::decay_t<std::invoke_result_t<F&, const T&>>;
    using U = typename Opt::value_type;
    return Publisher<U>([up = *this, transform](typename Publisher<U>::Receiver down) {
      return up.sink([transform, down = std::move(down)](const T& v) mutable {
        if (auto r = transform(v)) down(*r);
      });
    });
  }

  // Only the first value; the upstream subscription is released right after it.
  Publisher first() const {
    return Publisher([up = *this](Receiver down) {
      struct State {
        std::mutex mutex;
        bool done = false;
        AnyCancellable upstream;
      };
      auto state = std::make_shared<State>();
      AnyCancellable c = up.sink([state, down = std::move(down)](const T& v) {
        AnyCancellable release;
        {
          std::lock_guard lock(state->mutex);
          if (state->done) return;
          state->done = true;
          release = std::move(state->upstream);
        }
        release.cancel();
        down(v);
      });
      {
        std::lock_guard lock(state->mutex);
        if (!state->done) state->upstream = std::move(c);
      }
      c.cancel();  // no-op unless the first value came during subscription
      return AnyCancellable([state] {
        AnyCancellable release;
        {
          std::lock_guard lock(state->mutex);
          state->done = true;
          release = std::move(state->upstream);
        }
      });
    });
  }

  // Drops a value equal to the previous one; the first value always passes.
  Publisher removeDuplicates() const {
    return Publisher([up = *this](Receiver down) {
      return up.sink([last = std::optional<T>(), down = std::move(down)](const T& v) mutable {
        if (last && *last == v) return;
        last = v;
        down(v);
      });
    });
  }

  // Skips the first `count` values (a Published property's current value is the first).
  Publisher dropFirst(std::size_t count = 1) const {
    return Publisher([up = *this, count](Receiver down) {
      return up.sink([left = count, down = std::move(down)](const T& v) mutable {
        if (left > 0) {
          --left;
          return;
        }
        down(v);
      });
    });
  }

  // Delivers a value only after `interval` passes without a newer one, on `scheduler`. Each new
  // value restarts the wait. The scheduler must outlive the subscription.
  Publisher debounce(Duration interval, Scheduler& scheduler) const {
    return Publisher([up = *this, interval, sched = &scheduler](Receiver down) {
      struct State {
        std::mutex mutex;
        unsigned long long generation = 0;
        std::optional<T> pending;
        std::atomic<bool> alive{true};
      };
      auto state = std::make_shared<State>();
      auto shared = std::make_shared<Receiver>(std::move(down));
      AnyCancellable c = up.sink([state, shared, interval, sched](const T& v) {
        unsigned long long mine;
        {
          std::lock_guard lock(state->mutex);
          mine = ++state->generation;
          state->pending = v;
        }
        sched->asyncAfter(interval, [state, shared, mine] {
          std::optional<T> value;
          {
            std::lock_guard lock(state->mutex);
            if (!state->alive.load() || state->generation != mine || !state->pending) return;
            value = std::move(state->pending);
            state->pending.reset();
          }
          (*shared)(*value);
        });
      });
      return AnyCancellable([state, c = std::make_shared<AnyCancellable>(std::move(c))] {
        state->alive.store(false);
        c->cancel();
      });
    });
  }

  // Re-delivers every value through `executor`, always asynchronously, even when the value is
  // sent on the executor's own thread. The executor must outlive the subscription.
  Publisher receiveOn(Executor& executor) const {
    return Publisher([up = *this, ex = &executor](Receiver down) {
      auto live = std::make_shared<detail::Liveness>();
      auto shared = std::make_shared<Receiver>(std::move(down));
      AnyCancellable c = up.sink([live, shared, ex](const T& v) {
        ex->async([live, shared, v] {
          if (live->alive.load()) (*shared)(v);
        });
      });
      return AnyCancellable([live, c = std::make_shared<AnyCancellable>(std::move(c))] {
        live->alive.store(false);
        c->cancel();
      });
    });
  }

  template <class U>
  Publisher<std::tuple<T, U>> combineLatest(const Publisher<U>& other) const {
    return kestro::combineLatest(*this, other);
  }
  template <class U, class V>
  Publisher<std::tuple<T, U, V>> combineLatest(const Publisher<U>& b, const Publisher<V>& c) const {
    return kestro::combineLatest(*this, b, c);
  }

 private:
  SubscribeFunction subscribe_;
};

// Emits a tuple of the latest values each time any input emits, once every input has emitted
// at least once.
template <class... Ts>
Publisher<std::tuple<Ts...>> combineLatest(const Publisher<Ts>&... publishers) {
  using Out = std::tuple<Ts...>;
  return Publisher<Out>(
      [inputs = std::make_tuple(publishers...)](typename Publisher<Out>::Receiver down) {
        struct State {
          std::mutex mutex;
          std::tuple<std::optional<Ts>...> latest;
          std::vector<AnyCancellable> upstream;
        };
        auto state = std::make_shared<State>();
        auto shared = std::make_shared<typename Publisher<Out>::Receiver>(std::move(down));
        auto subscribeAll = [&]<std::size_t... I>(std::index_sequence<I...>) {
          (state->upstream.push_back(std::get<I>(inputs).sink([state, shared](const auto& v) {
            std::optional<Out> out;
            {
              std::lock_guard lock(state->mutex);
              std::get<I>(state->latest) = v;
              if ((std::get<I>(state->latest).has_value() && ...))
                out = std::apply([](const auto&... o) { return Out(*o...); }, state->latest);
            }
            if (out) (*shared)(*out);
          })),
           ...);
        };
        subscribeAll(std::index_sequence_for<Ts...>{});
        return AnyCancellable([state] {
          std::vector<AnyCancellable> release;
          {
            std::lock_guard lock(state->mutex);
            release = std::move(state->upstream);
          }
          for (auto& c : release) c.cancel();
        });
      });
}

// A subject that forwards each sent value to the current subscribers.
template <class T>
class PassthroughSubject {
 public:
  PassthroughSubject() : list_(std::make_shared<detail::SubscriberList<T>>()) {}
  PassthroughSubject(const PassthroughSubject&) = delete;
  PassthroughSubject& operator=(const PassthroughSubject&) = delete;

  void send(const T& value) const { list_->send(value); }
  Publisher<T> publisher() const {
    return Publisher<T>([list = list_](typename Publisher<T>::Receiver r) {
      return list->add(std::make_shared<typename detail::SubscriberList<T>::Entry>(std::move(r)));
    });
  }
  [[nodiscard]] AnyCancellable sink(typename Publisher<T>::Receiver r) const {
    return publisher().sink(std::move(r));
  }
  std::size_t subscriberCount() const { return list_->count(); }

 private:
  std::shared_ptr<detail::SubscriberList<T>> list_;
};

// A subject with a current value that each new subscriber receives first, synchronously.
template <class T>
class CurrentValueSubject {
 public:
  explicit CurrentValueSubject(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  CurrentValueSubject(const CurrentValueSubject&) = delete;
  CurrentValueSubject& operator=(const CurrentValueSubject&) = delete;

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // Stores `value`, then delivers it.
  void send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = value;
    }
    state_->list->send(value);
  }
  Publisher<T> publisher() const {
    return Publisher<T>([state = state_](typename Publisher<T>::Receiver r) {
      auto entry = std::make_shared<typename detail::SubscriberList<T>::Entry>(std::move(r));
      T current = [&] {
        std::lock_guard lock(state->mutex);
        return state->value;
      }();
      AnyCancellable c = state->list->add(entry);
      entry->receive(current);
      return c;
    });
  }
  [[nodiscard]] AnyCancellable sink(typename Publisher<T>::Receiver r) const {
    return publisher().sink(std::move(r));
  }
  std::size_t subscriberCount() const { return state_->list->count(); }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::shared_ptr<detail::SubscriberList<T>> list = std::make_shared<detail::SubscriberList<T>>();
  };
  std::shared_ptr<State> state_;
};

// Base of the long-lived state objects (stores, settings, view models): views subscribe to
// objectWillChange and redraw on the next turn of the main queue.
class ObservableObject {
 public:
  ObservableObject() = default;
  ObservableObject(const ObservableObject&) = delete;
  ObservableObject& operator=(const ObservableObject&) = delete;
  virtual ~ObservableObject() = default;

  Publisher<Unit> objectWillChange() const { return willChange_.publisher(); }
  // Announces a change the published properties do not cover.
  void sendObjectWillChange() const { willChange_.send(Unit{}); }

 private:
  PassthroughSubject<Unit> willChange_;
};

// A published property. Reads and writes belong to one thread (the main thread for stores);
// subscribers get the current value on subscription and each assigned value afterwards, even
// when it equals the previous one.
template <class T>
class Published {
 public:
  Published(ObservableObject* owner, T initial)
      : owner_(owner), state_(std::make_shared<State>(std::move(initial))) {}
  explicit Published(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return state_->value; }
  operator const T&() const { return state_->value; }
  const T* operator->() const { return &state_->value; }

  // Owner's objectWillChange, then store, then deliver (see the file comment).
  void set(T value) {
    if (owner_) owner_->sendObjectWillChange();
    state_->value = std::move(value);
    T delivered = state_->value;  // a handler may assign again while others still receive this
    state_->list->send(delivered);
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  // The property's publisher ("$property"): the current value, then every assignment. It stays
  // usable after the property is gone (it then only delivers the last value).
  Publisher<T> publisher() const {
    return Publisher<T>([state = state_](typename Publisher<T>::Receiver r) {
      auto entry = std::make_shared<typename detail::SubscriberList<T>::Entry>(std::move(r));
      AnyCancellable c = state->list->add(entry);
      T current = state->value;
      entry->receive(current);
      return c;
    });
  }
  std::size_t subscriberCount() const { return state_->list->count(); }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::shared_ptr<detail::SubscriberList<T>> list = std::make_shared<detail::SubscriberList<T>>();
  };
  ObservableObject* owner_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace kestro
