#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane {

/// Failures of the Spark voice. They carry no message text: what() is the case name.
class SparkTTSError : public std::runtime_error {
 public:
  enum class Kind { invalidRepo, noAudioTokens, tokenOutOfRange };

  static SparkTTSError invalidRepo(std::string repositoryID) {
    SparkTTSError e(Kind::invalidRepo, "invalidRepo");
    e.repositoryID_ = std::move(repositoryID);
    return e;
  }
  static SparkTTSError noAudioTokens() {
    return SparkTTSError(Kind::noAudioTokens, "noAudioTokens");
  }
  /// A token id read from the model's output that its codebook ("semantic" or "global") lacks.
  static SparkTTSError tokenOutOfRange(std::string kind, std::int64_t id) {
    SparkTTSError e(Kind::tokenOutOfRange, "tokenOutOfRange");
    e.tokenKind_ = std::move(kind);
    e.tokenId_ = id;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& repositoryID() const { return repositoryID_; }
  const std::string& tokenKind() const { return tokenKind_; }
  std::int64_t tokenId() const { return tokenId_; }

 private:
  SparkTTSError(Kind kind, const char* name) : std::runtime_error(name), kind_(kind) {}
  Kind kind_;
  std::string repositoryID_;
  std::string tokenKind_;
  std::int64_t tokenId_ = 0;
};

}  // namespace corvane
