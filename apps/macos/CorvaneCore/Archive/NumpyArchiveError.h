#pragma once

#include <exception>
#include <string>

namespace corvane {

/// The one error of the ZIP and NumPy readers, also for plain ZIP files.
class NumpyArchiveError : public std::exception {
 public:
  enum class Kind { invalidArchive, unsupportedDataType };

  static NumpyArchiveError invalidArchive(std::string message) {
    return NumpyArchiveError(Kind::invalidArchive, std::move(message));
  }
  static NumpyArchiveError unsupportedDataType(std::string typeDescription) {
    return NumpyArchiveError(Kind::unsupportedDataType, std::move(typeDescription));
  }

  Kind kind() const { return kind_; }
  /// The message, or the type description for unsupportedDataType.
  const std::string& detail() const { return detail_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const NumpyArchiveError& o) const {
    return kind_ == o.kind_ && detail_ == o.detail_;
  }

 private:
  NumpyArchiveError(Kind kind, std::string detail)
      : kind_(kind),
        detail_(std::move(detail)),
        description_((kind == Kind::invalidArchive ? "Invalid NumPy archive: "
                                                   : "Unsupported NumPy array type: ") +
                     detail_) {}

  Kind kind_;
  std::string detail_;
  std::string description_;
};

}  // namespace corvane
