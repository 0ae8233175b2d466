#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Foundation/Result.h"

namespace kestro {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a byte string.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// SHA-256 of a file's contents, read in chunks of at most `chunkSize` bytes so that model files
// of several GiB never sit in memory. A missing or unreadable file is an error.
Result<Sha256Digest> sha256OfFile(const std::filesystem::path& path,
                                  std::size_t chunkSize = 8u << 20);

// Two lower-case hexadecimal digits per byte, no separators.
std::string hexString(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for data that arrives in pieces (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Finishes the hash; the object starts over afterwards.
  Sha256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX, kept out of this header
};

}  // namespace kestro
