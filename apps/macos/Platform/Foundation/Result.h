#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kestro {

// A failure as a value: a message for the log and a code the caller can branch on. Codes are
// owned by the service that reports them (see the constants next to each service).
class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  int code() const { return code_; }

  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
  int code_;
};

// Either a value or an Error. Reading the wrong side is a programming error (asserted).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return storage_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(storage_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(storage_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(storage_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(storage_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> storage_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

}  // namespace kestro

// Returns the error of a failed Result from the enclosing function.
#define KESTRO_TRY(expr)                 \
  do {                                   \
    auto&& kestro_try_result_ = (expr);  \
    if (!kestro_try_result_.ok()) {      \
      return kestro_try_result_.error(); \
    }                                    \
  } while (false)
