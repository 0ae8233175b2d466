#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestro {
class HubClient;
}

namespace corvane {

/// A Hub repository: a namespace and a name, written "namespace/name".
struct RepoID {
  std::string namespaceName;
  std::string name;

  std::string text() const { return namespaceName + "/" + name; }
  bool operator==(const RepoID&) const = default;
  /// Reads "namespace/name": split at the first "/" with empty pieces dropped, so the name may
  /// hold further "/" but neither piece may be empty. Only letters, digits, "-", "_", "." and
  /// "/" are taken, and no "/"-separated piece may be "." or "..". Absent otherwise.
  static std::optional<RepoID> parse(const std::string& text);
};

/// What the lookups need of the Hub client and its local cache.
struct HubCache {
  /// Downloads one named file of a model repository at a revision into the Hub cache and returns
  /// its local location; the bearer token is absent when none is to be sent. Errors propagate.
  using FileDownload = std::function<std::filesystem::path(
      const RepoID& repo, const std::string& file, const std::string& revision,
      const std::optional<std::string>& bearerToken)>;

  std::filesystem::path directory;
  /// Empty: the Hub client at `endpoint` downloads.
  FileDownload downloadFile;
  /// The Hub host the lookups create their clients for.
  std::string endpoint = "https://huggingface.co";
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

  /// Download progress: files completed and in total.
  using DownloadProgress = std::function<void(int completed, int total)>;

  /// The model folder holding a complete copy of the repository, downloaded when needed: at least
  /// one non-empty top-level file with `requiredExtension` (a leading "." optional), and every
  /// listed file that matches the patterns. Throws ModelUtilsError, the Hub client's errors and
  /// file-system errors. Two resolutions of one repository must not run at the same time.
  static std::filesystem::path resolveOrDownloadModel(
      const RepoID& repo, const std::string& requiredExtension,
      const std::vector<std::string>& additionalMatchingPatterns,
      const std::optional<std::string>& hfToken, const HubCache& cache);
  /// The same with a given client; `progress` (default: a "{completed}/{total} files" line) runs
  /// on the calling thread.
  static std::filesystem::path resolveOrDownloadModel(
      kestro::HubClient& client, const HubCache& cache, const RepoID& repo,
      const std::string& requiredExtension,
      const std::vector<std::string>& additionalMatchingPatterns,
      const DownloadProgress& progress = {});

  /// The model type found in a parsed configuration file's text, with the repository-name fallback.
  static std::optional<std::string> modelType(const std::string& configText,
                                              const std::string& repositoryName);
};

}  // namespace corvane
