#pragma once

// Resolution of a Sonark-2 checkpoint folder: a release archive or a packed container is
// verified against its digests and converted once into a Parakeet folder under the cache's
// "corvane/sonark2", named by the digest so the application can find and prune it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"

namespace corvane::Sonark2Checkpoint {

struct Metadata {
  struct Artifact {
    std::string filename;
    std::string sha256;
    int64_t unpacked_bytes = 0;
    std::optional<std::string> container;
    std::optional<std::string> container_sha256;
  };
  struct Tessolv {
    std::optional<std::string> container_format;
    std::optional<std::string> container;
    std::optional<std::string> container_sha256;
  };

  std::optional<std::string> model_type;
  std::optional<Artifact> artifact;
  std::optional<Tessolv> tessolv;
  std::optional<std::vector<std::string>> languages;

  /// Throws DecodingError for a mistyped member or an artifact without its required keys.
  static Metadata decode(const nlohmann::json& object);
  bool isPackedCheckpoint() const;
};

/// The completion marker ".complete.json" of a converted folder.
struct Marker {
  int64_t version = 1;
  int64_t configBytes = 0;
  int64_t weightBytes = 0;

  static Marker decode(const nlohmann::json& object);
  std::string encode() const;
};

}  // namespace corvane::Sonark2Checkpoint

namespace corvane {

/// The one lock every resolution of the process holds from start to end.
std::mutex& sonark2ConversionLock();

/// The folder to load for `folder`: the folder itself when it holds no packed checkpoint, else
/// the converted folder under cache.directory/"corvane/sonark2", converting first when no
/// complete one exists. Throws Sonark2Error, the archive and container readers' errors, file
/// and JSON errors; a failed conversion leaves no staging folder and never changes `folder`.
std::filesystem::path resolveSonark2Checkpoint(const std::filesystem::path& folder, const HubCache& cache);

/// True when the folder's marker is valid and matches the sizes of its "config.json" and
/// "model.safetensors". Never throws.
bool isConvertedCheckpointComplete(const std::filesystem::path& folder);

}  // namespace corvane
