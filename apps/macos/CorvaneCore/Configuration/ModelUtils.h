#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane {

/// A Hub repository: a namespace and a name, written "namespace/name".
struct RepoID {
  std::string namespaceName;
  std::string name;

  std::string text() const { return namespaceName + "/" + name; }
  bool operator==(const RepoID&) const = default;
};

/// What the lookups need of the Hub client and its local cache.
// FIXME: wire to the platform Hub client once it lands; until then callers provide the download.
struct HubCache {
  /// Downloads one named file of a model repository at a revision into the Hub cache and returns
  /// its local location; the bearer token is absent when none is to be sent. Errors propagate.
  using FileDownload = std::function<std::filesystem::path(
      const RepoID& repo, const std::string& file, const std::string& revision,
      const std::optional<std::string>& bearerToken)>;

  std::filesystem::path directory;
  FileDownload downloadFile;
};

/// Static lookups that locate models published in Hub repositories.
class ModelUtils {
 public:
  ModelUtils() = delete;

  /// <cache>/corvane/<namespace>_<name>, every "/" of the repository's text form replaced by "_".
  static std::filesystem::path modelFolder(const RepoID& repo, const HubCache& cache);

  /// The model folder's "config.json" when it exists (unchecked), else the file downloaded from
  /// revision "main" into the Hub cache. An empty token counts as none.
  static std::filesystem::path resolveModelConfig(const RepoID& repo,
                                                  const std::optional<std::string>& hfToken,
                                                  const HubCache& cache);

  /// The model family named by the configuration ("model_type", "architecture", "model_version",
  /// "pocket_tts" for a flow-LM plus Mimi layout), else the lower-cased first "-" piece of the
  /// repository name. Absent when the configuration is not a JSON object or nothing matches.
  /// Read errors and JSON syntax errors propagate unchanged.
  static std::optional<std::string> resolveModelType(const RepoID& repo,
                                                     const std::optional<std::string>& hfToken,
                                                     const HubCache& cache);

  /// The model type found in a parsed configuration file's text, with the repository-name fallback.
  static std::optional<std::string> modelType(const std::string& configText,
                                              const std::string& repositoryName);
};

}  // namespace corvane
