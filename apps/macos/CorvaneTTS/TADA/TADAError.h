#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

/// Failures of the TADA voice; what() is the message itself.
class TADAError : public std::runtime_error {
 public:
  enum class Kind { invalidInput, missingComponent };

  static TADAError invalidInput(std::string message) {
    return TADAError(Kind::invalidInput, std::move(message));
  }
  static TADAError missingComponent(std::string message) {
    return TADAError(Kind::missingComponent, std::move(message));
  }

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  TADAError(Kind kind, std::string message)
      : std::runtime_error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

}  // namespace corvane
