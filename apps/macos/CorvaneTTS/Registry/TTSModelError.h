#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace corvane {

/// The registry's refusals: a reference that is neither a model folder nor a Hub id, and a model
/// type that no family loads (from where it was asked).
class TTSModelError : public std::runtime_error {
 public:
  enum class Kind { invalidRepositoryID, unsupportedModelType };

  static TTSModelError invalidRepositoryID(const std::string& reference) {
    return TTSModelError(Kind::invalidRepositoryID, reference,
                         "Invalid repository ID: " + reference);
  }
  static TTSModelError unsupportedModelType(const std::optional<std::string>& type) {
    return TTSModelError(Kind::unsupportedModelType, type,
                         "Unsupported model type: " + type.value_or("nil"));
  }

  Kind kind() const { return kind_; }
  /// The reference or the model type the error carries.
  const std::optional<std::string>& payload() const { return payload_; }
  std::string description() const { return what(); }

 private:
  TTSModelError(Kind kind, std::optional<std::string> payload, const std::string& text)
      : std::runtime_error(text), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::optional<std::string> payload_;
};

}  // namespace corvane
