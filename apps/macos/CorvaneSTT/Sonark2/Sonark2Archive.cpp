#include "CorvaneSTT/Sonark2/Sonark2Archive.h"

#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"

namespace corvane::Sonark2Archive {

namespace fs = std::filesystem;
using decoding::required;

namespace {

constexpr int64_t kMaxUnpackedBytes = int64_t{1} << 30;
constexpr uint64_t kSlackBytes = uint64_t{1} << 24;  // also the manifest's size limit
constexpr size_t kBlock = 512;

[[noreturn]] void fail(const std::string& text) { throw Sonark2Error::invalidCheckpoint(text); }

struct DStream {
  ZSTD_DStream* stream = ZSTD_createDStream();
  ~DStream() { ZSTD_freeDStream(stream); }
};

uint64_t headerChecksum(const uint8_t* header) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 32 : header[i];
  return sum;
}

std::string lowercase(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

void writeFile(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out)
    throw fs::filesystem_error("cannot write file", path, std::make_error_code(std::errc::io_error));
}

}  // namespace

Transform Transform::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  Transform t;
  t.originalBytes = required<int64_t>(o, "original_bytes", path);
  t.base = required<int64_t>(o, "base", path);
  t.payloadBytes = required<int64_t>(o, "payload_bytes", path);
  const nlohmann::json* plan = decoding::member(o, "plan", path);
  if (!plan || !plan->is_array()) required<std::vector<int>>(o, "plan", path);  // throws
  t.plan = *plan;
  return t;
}

Manifest Manifest::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  Manifest m;
  m.releaseFormat = required<std::string>(o, "release_format", "");
  const nlohmann::json* files = decoding::member(o, "files", "");
  if (!files || !files->is_array()) required<std::vector<std::string>>(o, "files", "");  // throws
  for (size_t i = 0; i < files->size(); ++i) {
    const std::string path = decoding::childPath("files", i);
    const nlohmann::json& f = (*files)[i];
    decoding::expectObject(f, path);
    File file;
    file.path = required<std::string>(f, "path", path);
    file.originalBytes = required<int64_t>(f, "original_bytes", path);
    file.originalSha256 = required<std::string>(f, "original_sha256", path);
    if (const nlohmann::json* t = decoding::member(f, "transform", path); t && !t->is_null())
      file.transform = Transform::decode(*t, decoding::childPath(path, "transform"));
    m.files.push_back(std::move(file));
  }
  return m;
}

std::vector<uint8_t> zstdDecompressBounded(std::span<const uint8_t> compressed, uint64_t limit) {
  DStream d;
  if (!d.stream) fail("Could not allocate Zstandard decoder");
  if (ZSTD_isError(ZSTD_initDStream(d.stream))) fail("Could not initialize Zstandard decoder");
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    const size_t before = in.pos;
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    const size_t ret = ZSTD_decompressStream(d.stream, &o, &in);
    if (ZSTD_isError(ret)) fail("Invalid or oversized Zstandard data");
    if (o.pos > limit - out.size()) fail("Invalid or oversized Zstandard data");
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.pos));
    if (ret == 0) {
      if (in.pos == in.size) return out;
      fail("Trailing Zstandard data");
    }
    if (in.pos == before && o.pos == 0) fail("Truncated Zstandard data");
  }
}

std::vector<uint8_t> restoreBytePlanes(std::span<const uint8_t> member, int64_t originalBytes,
                                       int64_t base, int64_t payloadBytes, const nlohmann::json& plan) {
  const auto size = static_cast<int64_t>(member.size());
  if (size != originalBytes || base < 0 || base > size || payloadBytes != size - base)
    fail("Invalid byte-plane metadata");
  std::vector<uint8_t> out(member.begin(), member.end());
  if (!plan.is_array()) fail("Invalid byte-plane span");
  int64_t previousEnd = 0;
  for (const auto& span : plan) {
    if (!span.is_array() || span.size() != 3) fail("Invalid byte-plane span");
    int64_t v[3];
    for (int i = 0; i < 3; ++i) {
      if (!span[i].is_number_integer()) fail("Invalid byte-plane span");
      if (span[i].is_number_unsigned() && span[i].get<uint64_t>() > uint64_t{INT64_MAX})
        fail("Invalid byte-plane span");
      v[i] = span[i].get<int64_t>();
    }
    const auto [start, end, width] = std::tuple{v[0], v[1], v[2]};
    if (start < previousEnd || end < start || end > payloadBytes || width < 2 || (end - start) % width != 0)
      fail("Invalid byte-plane span");
    const int64_t count = (end - start) / width;
    const uint8_t* src = member.data() + base + start;
    uint8_t* dst = out.data() + base + start;
    for (int64_t p = 0; p < width; ++p)
      for (int64_t k = 0; k < count; ++k) dst[k * width + p] = src[p * count + k];
    previousEnd = end;
  }
  return out;
}

void isSafeArtifactPath(const std::string& path) {
  bool safe = !path.empty() && path.front() != '/' && path.find('\\') == std::string::npos &&
              path.find('\0') == std::string::npos;
  size_t begin = 0;
  while (safe) {
    const size_t slash = path.find('/', begin);
    const std::string component = path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    if (component.empty() || component == "." || component == "..") safe = false;
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  if (!safe) fail("Unsafe artifact path");
}

std::string readTarString(std::span<const uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return utf8::repaired(std::string_view(reinterpret_cast<const char*>(field.data()),
                                         static_cast<size_t>(end - field.begin())));
}

uint64_t parseTarOctal(std::span<const uint8_t> field) {
  const auto nul = std::find(field.begin(), field.end(), uint8_t{0});
  std::string text(field.begin(), nul);
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  text.erase(0, first);
  if (text.empty()) fail("Invalid tar size/checksum");
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '7' || value > (UINT64_MAX >> 3)) fail("Invalid tar size/checksum");
    value = value * 8 + static_cast<uint64_t>(ch - '0');
  }
  return value;
}

void unpackReleaseArchive(const fs::path& archive, const fs::path& destination, int64_t U) {
  if (U < 1 || U > kMaxUnpackedBytes) fail("Invalid unpacked size");
  std::vector<uint8_t> tar;
  {
    const kestro::MappedFile compressed = kestro::MappedFile::open(archive);
    tar = zstdDecompressBounded(compressed.bytes(), static_cast<uint64_t>(U) + kSlackBytes);
  }
  unpackTarStream(tar, destination, U);
}

void unpackTarStream(std::span<const uint8_t> tar, const fs::path& destination, int64_t U) {
  if (U < 1 || U > kMaxUnpackedBytes) fail("Invalid unpacked size");
  const uint64_t total = tar.size();
  std::optional<Manifest> manifest;
  std::map<std::string, const Manifest::File*> entries;
  std::set<std::string> restored;
  int64_t written = 0;
  uint64_t offset = 0;
  while (offset < total) {
    if (total - offset < kBlock) fail("Incomplete archive");
    const uint8_t* header = tar.data() + offset;
    if (std::all_of(header, header + kBlock, [](uint8_t b) { return b == 0; })) {
      if (std::any_of(header + kBlock, header + (total - offset), [](uint8_t b) { return b != 0; }))
        fail("Trailing tar bytes");
      break;
    }
    const uint64_t checksum = parseTarOctal({header + 148, 8});
    const uint8_t type = header[156];
    if (checksum != headerChecksum(header) || (type != '0' && type != 0))
      fail("Invalid or non-file tar member");
    const std::string name = readTarString({header, 100});
    const std::string prefix = readTarString({header + 345, 155});
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    isSafeArtifactPath(path);
    const uint64_t size = parseTarOctal({header + 124, 12});
    const uint64_t available = total - offset - kBlock;
    if (size > available) fail("Truncated tar member");
    const uint64_t rounded = size + (kBlock - size % kBlock) % kBlock;
    if (rounded > available) fail("Truncated tar padding");
    std::span<const uint8_t> data(header + kBlock, static_cast<size_t>(size));
    offset += kBlock + rounded;

    if (!manifest) {
      if (path != "bps_manifest.json" || size > kSlackBytes) fail("Missing archive manifest");
      manifest = Manifest::decode(nlohmann::json::parse(data.begin(), data.end()));
      if (manifest->releaseFormat != "sonark-byteplane-tar-zstd-v1" &&
          manifest->releaseFormat != "mirelk-byteplane-tar-zstd-v1")
        fail("Unsupported archive format");
      for (const auto& file : manifest->files) {
        isSafeArtifactPath(file.path);
        if (file.originalBytes < 0 || file.originalBytes > U || entries.count(file.path))
          fail("Invalid manifest member");
        entries.emplace(file.path, &file);
      }
      continue;
    }

    const bool planes = path.size() >= 4 && path.compare(path.size() - 4, 4, ".bps") == 0;
    const std::string key = planes ? path.substr(0, path.size() - 4) : path;
    const auto it = entries.find(key);
    if (it == entries.end() || restored.count(key) || planes != it->second->transform.has_value())
      fail("Unexpected archive member: " + path);
    restored.insert(key);
    const Manifest::File& entry = *it->second;
    std::vector<uint8_t> restoredBytes;
    std::span<const uint8_t> bytes = data;
    if (planes) {
      const Transform& t = *entry.transform;
      restoredBytes = restoreBytePlanes(data, t.originalBytes, t.base, t.payloadBytes, t.plan);
      bytes = restoredBytes;
    }
    const auto count = static_cast<int64_t>(bytes.size());
    if (count != entry.originalBytes || count > U - written) fail("Archive member size mismatch");
    const kestro::Sha256Digest digest = kestro::sha256(bytes);
    if (entry.originalSha256.size() != 64 || lowercase(entry.originalSha256) != kestro::hexString(digest))
      fail("SHA-256 mismatch");
    writeFile(destination / key, bytes);
    written += count;
  }
  if (!manifest || restored.size() != entries.size() || written != U) fail("Incomplete archive");
}

}  // namespace corvane::Sonark2Archive
