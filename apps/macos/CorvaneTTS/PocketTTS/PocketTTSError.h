#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

/// Failures of the PocketTTS voice: a domain ("PocketTTSModel", "PocketTTSTextUtils",
/// "PocketTTSConditioners"), an integer code and the message as description.
class PocketTTSError : public std::runtime_error {
 public:
  PocketTTSError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

  /// "PocketTTSModel" code 2: every model error but a bad repository id and a missing state.
  static PocketTTSError model(const std::string& description) {
    return PocketTTSError("PocketTTSModel", 2, description);
  }

 private:
  std::string domain_;
  int code_;
};

}  // namespace corvane
