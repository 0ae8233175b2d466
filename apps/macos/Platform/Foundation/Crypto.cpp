#include "Platform/Foundation/Crypto.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kestro {

namespace {
EVP_MD_CTX* ctx(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}
}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("[Sha256] cannot initialise the digest");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx(context_));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx(context_), digest.data(), &length);
  EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Result<Sha256Digest> sha256OfFile(const std::filesystem::path& path, std::size_t chunkSize) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return Error("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  Sha256 hash;
  std::vector<char> chunk(std::max<std::size_t>(chunkSize, 1));
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = file.gcount();
    if (got <= 0) break;
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  if (file.bad()) {
    return Error("cannot read " + path.string());
  }
  return hash.finish();
}

std::string hexString(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace kestro
