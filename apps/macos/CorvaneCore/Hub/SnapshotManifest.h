#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

/// ".corvane-snapshot.json" of a model folder: the commit its files were downloaded at and the
/// repository's whole listing at that commit.
struct SnapshotManifest {
  struct File {
    std::string rfilename;
    std::optional<std::int64_t> size;
    bool operator==(const File&) const = default;
  };

  std::string revision;
  std::vector<File> files;

  static constexpr const char* kFileName = ".corvane-snapshot.json";

  /// Absent when the file is missing, unreadable, not JSON, or a key is missing or mistyped.
  static std::optional<SnapshotManifest> read(const std::filesystem::path& modelFolder);
  /// Replaces the folder's manifest atomically; throws on failure.
  void write(const std::filesystem::path& modelFolder) const;

  bool operator==(const SnapshotManifest&) const = default;
};

}  // namespace corvane
