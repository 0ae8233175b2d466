#pragma once

// Unpacking of a Sonark-2 release archive: one Zstandard frame holding a tar stream whose first
// member is "bps_manifest.json"; the other members are checkpoint files stored either unchanged or
// with the bytes of fixed-width elements regrouped plane by plane.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::Sonark2Archive {

struct Transform {
  int64_t originalBytes = 0;
  int64_t base = 0;
  int64_t payloadBytes = 0;
  nlohmann::json plan;  // spans [start, end, width]; checked when the member is restored

  static Transform decode(const nlohmann::json& object, const std::string& path);
};

struct Manifest {
  struct File {
    std::string path;
    int64_t originalBytes = 0;
    std::string originalSha256;
    std::optional<Transform> transform;
  };
  std::string releaseFormat;
  std::vector<File> files;

  /// Throws DecodingError for a missing or mistyped key.
  static Manifest decode(const nlohmann::json& object);
};

/// Writes the restored files under `destination`; `expectedUnpackedBytes` is the total the files
/// must add up to. Throws Sonark2Error, a file-system error or a JSON decoding error; files
/// written before a failure stay for the caller to discard.
void unpackReleaseArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                          int64_t expectedUnpackedBytes);

/// The walk over the decompressed tar stream that unpackReleaseArchive runs.
void unpackTarStream(std::span<const uint8_t> tar, const std::filesystem::path& destination,
                     int64_t expectedUnpackedBytes);

/// One complete frame whose output never passes `limit` bytes, whatever the frame declares.
std::vector<uint8_t> zstdDecompressBounded(std::span<const uint8_t> compressed, uint64_t limit);

std::vector<uint8_t> restoreBytePlanes(std::span<const uint8_t> member, int64_t originalBytes,
                                       int64_t base, int64_t payloadBytes, const nlohmann::json& plan);

/// Relative, no empty, "." or ".." component, no backslash or NUL; throws "Unsafe artifact path".
void isSafeArtifactPath(const std::string& path);

/// Bytes up to the first NUL, as UTF-8 with invalid sequences replaced.
std::string readTarString(std::span<const uint8_t> field);
/// Text up to the first NUL, spaces and tabs trimmed, as a non-negative octal number.
uint64_t parseTarOctal(std::span<const uint8_t> field);

}  // namespace corvane::Sonark2Archive
