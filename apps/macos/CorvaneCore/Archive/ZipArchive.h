#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Archive/NumpyArchiveError.h"

namespace corvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// A strict, read-only reader of whole in-memory ZIP archives: ZIP64, stored and deflated
/// members, CRC-32 of every member. Everything it cannot read exactly is refused.
class ZipArchive {
 public:
  ZipArchive() = delete;

  using Entries = std::map<std::string, Bytes>;
  using NameFilter = std::function<bool(std::string_view)>;

  /// No limit beyond the one every archive has: its members together inflate to at most what
  /// deflate can make of the file's size.
  static constexpr std::uint64_t kNoInflatedLimit = std::numeric_limits<std::uint64_t>::max();

  /// Reads the file and its members; a read failure throws std::filesystem::filesystem_error.
  static Entries load(const std::filesystem::path& file);
  /// Every member except folders (names ending in "/").
  static Entries load(ByteView data, std::uint64_t inflatedLimit = kNoInflatedLimit);
  /// The members whose names pass the filter, all verified before any is inflated: their
  /// records may not overlap each other or the central directory, and their inflated sizes
  /// together may not pass `inflatedLimit`. Throws NumpyArchiveError, also when memory runs out.
  static Entries readEntries(ByteView data, const NameFilter& including,
                             std::uint64_t inflatedLimit = kNoInflatedLimit);
  /// Inflates raw deflate data that must end exactly with expectedSize bytes of output.
  static Bytes inflate(ByteView compressed, std::uint64_t expectedSize);
};

/// Reads a whole file into memory; the error names the file.
Bytes readFileBytes(const std::filesystem::path& file);

}  // namespace corvane
