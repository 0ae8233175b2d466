#pragma once

// co_await outcome(future): the value or the error of a future as a Settled<T>, never throwing.
// The value is moved out of a named local, so no temporary of the awaited expression outlives
// its full-expression inside the coroutine frame (GCC 12 frees such temporaries too early).

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/Foundation/Async.h"

namespace kestro {

template <class T>
Async<Settled<T>> outcome(Future<T> future) {
  Settled<T> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await future;
      result.value = Unit{};
    } else {
      T value = co_await future;
      result.value = std::move(value);
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

// An error's message for a log line: what() of a standard exception, else "unknown error".
inline std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kestro
