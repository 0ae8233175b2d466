#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

/// Failures of the model snapshot cache; what() is the user-facing description.
class ModelUtilsError : public std::runtime_error {
 public:
  enum class Kind { incompleteDownload, missingFileListing, missingFiles, invalidFilePath };

  static ModelUtilsError incompleteDownload(const std::string& repo) {
    return {Kind::incompleteDownload, "Downloaded model '" + repo +
                                          "' has missing or zero-byte weight files. The cache has "
                                          "been cleared \u2014 please try again."};
  }
  static ModelUtilsError missingFileListing(const std::string& repo) {
    return {Kind::missingFileListing,
            "The repository '" + repo + "' did not provide a complete file listing."};
  }
  static ModelUtilsError missingFiles(const std::string& repo, const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) joined += (joined.empty() ? "" : ", ") + path;
    ModelUtilsError error{Kind::missingFiles, "Model '" + repo +
                                                  "' is missing or has incomplete files: " + joined +
                                                  ". Connect to the Hub and try again."};
    error.paths_ = paths;
    return error;
  }
  static ModelUtilsError invalidFilePath(const std::string& path) {
    ModelUtilsError error{Kind::invalidFilePath,
                          "The repository contains an invalid file path: '" + path + "'."};
    error.paths_ = {path};
    return error;
  }

  Kind kind() const { return kind_; }
  /// The missing paths, or the one invalid path.
  const std::vector<std::string>& paths() const { return paths_; }
  std::string errorDescription() const { return what(); }

 private:
  ModelUtilsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
  std::vector<std::string> paths_;
};

}  // namespace corvane
