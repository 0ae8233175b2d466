#pragma once

// Fetches only the Nemotron codec's tensors out of a published voice-chat checkpoint, by HTTP
// byte ranges, into a small folder of the local hub cache pinned to a commit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro {
class HubClient;
class HttpClient;
struct HttpResponse;
}  // namespace kestro

namespace corvane {

struct HubCache;
struct RepoID;

/// Checks that an answer is exactly the requested byte range [start, end).
class NemotronCodecRangeValidator {
 public:
  NemotronCodecRangeValidator(int64_t start, int64_t end) : start(start), end(end) {}
  /// Status 206 and a "Content-Range" beginning "bytes <start>-<end − 1>/".
  bool accepts(const kestro::HttpResponse& response) const;

  const int64_t start, end;
};

class NemotronCodecHub {
 public:
  NemotronCodecHub() = delete;

  struct Tensor {
    std::string name;  // as the shard header has it, prefix included
    std::string dtype;
    std::vector<int64_t> shape;
    int64_t start = 0;  // offsets in the shard file, end exclusive
    int64_t end = 0;
    std::string url;
  };

  /// The prepared folder "config.json" + codec-only "model.safetensors" for the repository at
  /// `revision` ("main" when absent), reused without any request when complete. Throws
  /// NemotronVoiceChatCodecError, the Hub client's, HTTP, file-system and cancellation errors;
  /// a failed fetch leaves no working or prepared folder behind.
  static std::filesystem::path prepareCodecDirectory(const RepoID& repository,
                                                     const std::optional<std::string>& revision,
                                                     kestro::HubClient& client, const HubCache& cache);
  /// "model.safetensors" a regular file of more than 8 bytes and "config.json" a non-empty one.
  static bool isCompleteDirectory(const std::filesystem::path& folder);

  /// The bytes [start, end) of `url`, checked at the response head (a reply that is not that
  /// range is cut off before its body) and again on the body. Throws invalidRangeResponse, or
  /// kestro::HttpError for transport failures and for the calling task's cancellation.
  static std::string fetchRange(const std::string& url, int64_t start, int64_t end,
                                const std::optional<std::string>& bearerToken,
                                kestro::HttpClient* http = nullptr);

  /// The codec tensors of one shard header, in ascending order of start, strictly checked.
  static std::vector<Tensor> codecTensors(const std::string& header, const std::string& shardURL,
                                          int64_t dataStart, int64_t shardSize);
};

}  // namespace corvane
