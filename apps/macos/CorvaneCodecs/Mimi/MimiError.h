#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

/// Failures of the Mimi codec: domain "Mimi"; code 1 an invalid repository id, 2 a weights file
/// missing after the download, 3 codes that the quantizer cannot decode.
class MimiError : public std::runtime_error {
 public:
  enum class Code { invalidRepository = 1, missingWeights = 2, invalidCodes = 3 };
  MimiError(Code code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "Mimi"; }
  int code() const { return static_cast<int>(code_); }

 private:
  Code code_;
};

}  // namespace corvane
