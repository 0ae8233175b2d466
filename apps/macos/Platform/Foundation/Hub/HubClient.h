#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

class HttpClient;

// A failed Hub operation. status() is the HTTP status of a refused request, 0 otherwise.
class HubError : public std::runtime_error {
 public:
  explicit HubError(const std::string& message, int status = 0)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// One file of a repository listing.
struct HubRepoFile {
  std::string path;                 // repository-relative ("rfilename")
  std::optional<std::int64_t> size;  // bytes, when the Hub reports it
  bool operator==(const HubRepoFile&) const = default;
};

// A repository at one revision. Either part is absent when the reply lacked it.
struct HubRepoInfo {
  std::optional<std::string> commit;
  std::optional<std::vector<HubRepoFile>> files;
};

struct HubProgress {
  int completed = 0;
  int total = 0;
};

// True for a repository-relative path that stays inside its folder: not empty, relative, no
// empty, "." or ".." component, no backslash and no NUL.
bool isSafeHubPath(std::string_view path);

// A Hugging Face Hub client over the HTTP client, with the Hub's usual cache layout under
// cacheDirectory: models--<owner>--<name>/{blobs/<etag>, snapshots/<commit>/<path>, refs/<ref>}.
// All operations block the calling thread; a client may be shared by several threads.
class HubClient {
 public:
  struct Options {
    std::string endpoint = "https://huggingface.co";
    // The bearer token. Absent: HF_TOKEN from the environment; empty: none.
    std::optional<std::string> token;
    // Empty: defaultCacheDirectory().
    std::filesystem::path cacheDirectory;
    // Null: a new libcurl client.
    std::shared_ptr<HttpClient> http;
  };

  explicit HubClient(Options options);
  HubClient();
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  // HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub.
  static std::filesystem::path defaultCacheDirectory();

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
  const std::string& endpoint() const { return endpoint_; }
  bool hasToken() const { return token_.has_value(); }
  // The bearer token, for requests made beside the client (ranged reads). Never log it.
  const std::optional<std::string>& token() const { return token_; }

  // The cache's folder of a model repository ("owner/name"), whether or not it exists.
  std::filesystem::path repoCacheFolder(const std::string& repo) const;
  // The commit a reference ("main") points to in the local cache, without any request.
  std::optional<std::string> cachedRevision(const std::string& repo, const std::string& ref) const;

  // The repository's commit and files with sizes at a revision; records the commit under refs/
  // when the revision is a name.
  HubRepoInfo modelInfo(const std::string& repo, const std::string& revision);

  // One file at a revision into the cache; returns its snapshot location. A file the cache
  // already holds for that revision is returned without any request.
  std::filesystem::path downloadFile(const std::string& repo, const std::string& path,
                                     const std::string& revision);

  // The repository's files at `revision` that match one of `patterns` (fnmatch, no flags) into
  // `destination`, at their repository-relative paths. `files` is the listing to use; absent, the
  // repository is listed first. Every matching path is checked before anything is fetched. A
  // file already present with its listed size is not fetched again; a shorter one is; a partial
  // download left by an earlier attempt is resumed. At most `maxConcurrent` files at a time;
  // `progress` runs on the calling thread.
  void downloadSnapshot(const std::string& repo, const std::string& revision,
                        const std::filesystem::path& destination,
                        const std::vector<std::string>& patterns,
                        std::optional<std::vector<HubRepoFile>> files = std::nullopt,
                        int maxConcurrent = 8,
                        std::function<void(const HubProgress&)> progress = {});

 private:
  struct Fetch;
  void fetchToFile(const std::string& url, const std::filesystem::path& partial,
                   std::optional<std::int64_t> expectedSize, std::string* commit,
                   std::string* etag);
  std::string resolveUrl(const std::string& repo, const std::string& revision,
                         const std::string& path) const;

  std::string endpoint_;
  std::optional<std::string> token_;
  std::filesystem::path cacheDirectory_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace kestro
