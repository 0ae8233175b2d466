#pragma once

// Whole-file reading by memory mapping and atomic replacement of small files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestro {

// A read-only mapping of a whole file. Copies share the mapping, which is released when the last
// one goes, so views taken from bytes() live as long as a copy does.
class MappedFile {
 public:
  // Throws std::filesystem::filesystem_error when the file cannot be opened or mapped.
  static MappedFile open(const std::filesystem::path& path);

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return bytes().size(); }

 private:
  struct Region;
  std::shared_ptr<const Region> region_;
};

// The whole content of a file, as bytes. Throws std::filesystem::filesystem_error when it cannot
// be read.
std::string readFileContents(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a reader sees the old content or the new, never a part. Throws
// std::filesystem::filesystem_error; the temporary file is removed on failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestro
