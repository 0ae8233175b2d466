#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

  /// Reads the file and its members; a read failure throws std::filesystem::filesystem_error.
  static Entries load(const std::filesystem::path& file);
  /// Every member except folders (names ending in "/").
  static Entries load(ByteView data);
  /// The members whose names pass the filter, all verified. Throws NumpyArchiveError.
  static Entries readEntries(ByteView data, const NameFilter& including);
  /// Inflates raw deflate data that must end exactly with expectedSize bytes of output.
  static Bytes inflate(ByteView compressed, std::uint64_t expectedSize);
};

/// Reads a whole file into memory; the error names the file.
Bytes readFileBytes(const std::filesystem::path& file);

}  // namespace corvane
