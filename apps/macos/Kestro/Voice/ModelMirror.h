#pragma once

// Keeps a local folder identical to a folder of model files on the download server. The server
// lists each file with its size and SHA-256 in "manifest.json"; every download is verified before
// it replaces anything, and the manifest is stored last as the record of a complete copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.h"

namespace kestro {

class HttpClient;

// What the mirror throws besides transport errors (HttpError) and file-system errors.
class ModelMirrorError : public std::runtime_error {
 public:
  enum class Code {
    badServerResponse,  // an HTTP status outside 200...299: "<name>: HTTP <status>"
    corruptFile,        // a download of the wrong size or digest; `path` names the entry
    invalidManifest,    // not of the manifest format, or an unsafe path
    notConnected,       // no server and no usable local copy
  };
  ModelMirrorError(Code code, std::string message, std::string path = {})
      : std::runtime_error(std::move(message)), code(code), path(std::move(path)) {}
  Code code;
  std::string path;
  // True when only a new setting or a restart can change the outcome (no source configured):
  // the retry cannot succeed on its own, so the failure is reported once.
  bool lasting = false;
};

struct ModelMirror {
  struct Manifest {
    struct File {
      std::string path;  // relative, "/" separated
      std::int64_t size = 0;
      std::string sha256;  // 64 lower-case hexadecimal digits
      bool operator==(const File&) const = default;
    };
    std::vector<File> files;
    bool operator==(const Manifest&) const = default;

    // Throws ModelMirrorError (invalidManifest) for text that is not a manifest, or that lists
    // a path that is empty, absolute, has an empty, "." or ".." component, a backslash or NUL,
    // is listed twice, or is "manifest.json".
    static Manifest decode(std::string_view json);
    // Compact JSON, keys in the order path, size, sha256.
    std::string encode() const;
  };

  static constexpr std::size_t manifestLimit = 16u << 20;

  std::string url;                  // base of the served folder, ending in "/"
  std::filesystem::path directory;  // the local copy
  HttpClient* http = nullptr;       // the shared client when null

  // The served manifest, else the stored one; else the served side's error. Runs on the shared
  // pool.
  Future<Manifest> fetchManifest() const;
  // Makes the folder match the manifest, then stores it. Runs on the shared pool.
  Future<void> sync(Manifest manifest) const;
  // The body of a GET, read up to `limit` bytes; an HTTP status outside 2xx is an error.
  Future<std::string> fetchData(std::string url, std::size_t limit = manifestLimit) const;

  // True when the file exists with exactly this size and digest. Throws when it cannot be read.
  static bool verify(const std::filesystem::path& file, std::int64_t size,
                     const std::string& sha256);
  // Throws badServerResponse for a status outside 200...299.
  static void checkStatus(int status, std::string_view name);
  // `url` followed by `path`, each component percent-encoded.
  std::string fileURL(std::string_view path) const;

  // The stored manifest; none when missing or unreadable.
  static std::optional<Manifest> storedManifest(const std::filesystem::path& directory);
};

}  // namespace kestro

namespace kestro {

// Where a model's files come from: a local folder used as it is, or a served folder to mirror.
struct ModelSource {
  std::optional<std::filesystem::path> folder;
  std::string url;  // with a trailing "/", when there is no folder
};

// The source named by the developer variable `variable` (its value `value` when set), else the
// download server's `origin` followed by `path`. Throws ModelMirrorError (notConnected) naming
// the variable when neither gives a usable source; never reaches the network.
ModelSource modelSource(std::string_view variable, const std::optional<std::string>& value,
                        std::string_view origin, std::string_view path);

// An on-device model's files as its object is configured: a folder named by the developer
// variable, else a mirror in `folder` of the download server's folder at `serverPath`.
struct ModelFiles {
  std::string variable;  // "KESTRO_SPEECH_MODELS" or "KESTRO_VOICE_MODELS"
  std::string serverPath;
  std::optional<std::string> source;  // the variable's value
  std::string origin;                 // the download server
  std::filesystem::path folder;       // the mirror
  HttpClient* http = nullptr;         // the shared client when null

  // The source and origin given, else the variable's value and the build's download server.
  static ModelFiles configured(std::string variable, std::string_view serverPath,
                               const std::optional<std::string>& source,
                               const std::optional<std::string>& origin,
                               std::filesystem::path folder, HttpClient* http);

  // A folder of its own (an absolute source), which is never cleaned up.
  bool isLocalFolder() const;

  // Picks another folder to load before anything is downloaded: given the served manifest, or
  // null after a failed fetch with no stored one. None goes on: the download, or the fetch's
  // error.
  using Alternative = std::function<std::optional<std::filesystem::path>(
      const ModelMirror::Manifest* served)>;
  // On the shared pool: the configured folder as it is, else the mirror once in sync.
  Future<std::filesystem::path> directory(Alternative alternative = {}) const;
};

// True for 64 lower-case hexadecimal digits.
bool isLowerHexDigest(std::string_view text);

}  // namespace kestro
