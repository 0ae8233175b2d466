#include "Platform/Foundation/LoopParts.h"

#include <algorithm>

namespace kestro::detail {

bool TimerHeap::later(const Entry& a, const Entry& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

void TimerHeap::push(TimePoint due, Task task) {
  heap_.push_back(Entry{due, seq_++, std::move(task)});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

Task TimerHeap::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Task task = std::move(heap_.back().task);
  heap_.pop_back();
  return task;
}

ReadSource ReadSourceList::add(int fd, std::function<void()> handler) {
  auto source = std::make_shared<Source>(Source{fd, std::move(handler)});
  sources_->push_back(source);
  std::weak_ptr<std::vector<std::shared_ptr<Source>>> list = sources_;
  return ReadSource([list, weak = std::weak_ptr<Source>(source)] {
    auto s = weak.lock();
    auto v = list.lock();
    if (!s || !v) return;
    s->active = false;
    v->erase(std::remove(v->begin(), v->end(), s), v->end());
  });
}

}  // namespace kestro::detail
