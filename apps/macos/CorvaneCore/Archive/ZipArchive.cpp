#include "CorvaneCore/Archive/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

namespace corvane {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 63;
constexpr std::uint64_t kMaxUncompressed = 2147483647;
constexpr std::uint64_t kMaxCompressed = 4294967295;
// Deflate cannot expand beyond 1032:1 plus one final block.
constexpr std::uint64_t kDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 258;

std::uint64_t deflateBound(std::uint64_t compressed, std::uint64_t members) {
  std::uint64_t bound = 0;
  if (__builtin_mul_overflow(compressed, kDeflateRatio, &bound) ||
      __builtin_add_overflow(bound, kDeflateSlack * members, &bound)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bound;
}

[[noreturn]] void failZip(std::string message) {
  throw NumpyArchiveError::invalidArchive(std::move(message));
}

// Bounds-checked little-endian reads; any range outside the data is "truncated data".
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::uint64_t size() const { return data_.size(); }

  bool contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  void require(std::uint64_t offset, std::uint64_t length) const {
    if (!contains(offset, length)) failZip("truncated data");
  }
  ByteView bytes(std::uint64_t offset, std::uint64_t length) const {
    require(offset, length);
    return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  std::uint64_t le(std::uint64_t offset, int width) const {
    require(offset, width);
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | data_[offset + i];
    return value;
  }
  std::uint16_t u16(std::uint64_t offset) const {
    return static_cast<std::uint16_t>(le(offset, 2));
  }
  std::uint32_t u32(std::uint64_t offset) const {
    return static_cast<std::uint32_t>(le(offset, 4));
  }
  std::uint64_t u64(std::uint64_t offset) const { return le(offset, 8); }

 private:
  ByteView data_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

struct Directory {
  std::uint64_t count;
  std::uint64_t size;
  std::uint64_t offset;
};

Directory readDirectory(const Reader& r) {
  const std::uint64_t size = r.size();
  if (size < kEndSize) failZip("missing ZIP directory");

  // The end record is the last one whose comment ends exactly at the end of the data.
  std::optional<std::uint64_t> endAt;
  const std::uint64_t last = size - kEndSize;
  const std::uint64_t first = last > 65535 ? last - 65535 : 0;
  for (std::uint64_t pos = last + 1; pos-- > first;) {
    if (r.u32(pos) == kEndSignature && pos + kEndSize + r.u16(pos + 20) == size) {
      endAt = pos;
      break;
    }
  }
  if (!endAt) failZip("missing ZIP directory");
  const std::uint64_t end = *endAt;

  if (r.u16(end + 4) != 0 || r.u16(end + 6) != 0 || r.u16(end + 8) != r.u16(end + 10)) {
    failZip("split ZIP archives are unsupported");
  }
  Directory dir{r.u16(end + 10), r.u32(end + 12), r.u32(end + 16)};
  if (dir.count == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF) {
    if (end < 20) failZip("missing ZIP64 directory");
    const std::uint64_t locator = end - 20;
    if (r.u32(locator) != kZip64LocatorSignature || r.u32(locator + 4) != 0 ||
        r.u32(locator + 16) != 1) {
      failZip("missing ZIP64 directory");
    }
    const std::uint64_t record = r.u64(locator + 8);
    if (record >= kOffsetLimit) failZip("ZIP offset overflows");
    r.require(record, 56);
    if (r.u32(record) != kZip64EndSignature || r.u64(record + 4) < 44 || r.u32(record + 16) != 0 ||
        r.u32(record + 20) != 0 || r.u64(record + 24) != r.u64(record + 32)) {
      failZip("invalid ZIP64 directory");
    }
    dir = {r.u64(record + 32), r.u64(record + 40), r.u64(record + 48)};
    if (dir.size >= kOffsetLimit || dir.offset >= kOffsetLimit) failZip("ZIP offset overflows");
  }
  r.require(dir.offset, dir.size);
  if (dir.size / kCentralSize < dir.count) failZip("invalid ZIP entry count");
  return dir;
}

struct EntrySizes {
  std::uint64_t compressed;
  std::uint64_t uncompressed;
  std::uint64_t localOffset;
};

// Replaces the saturated 32-bit fields with the values of the ZIP64 extra block.
void readZip64Extra(const Reader& r, std::uint64_t extraAt, std::uint64_t extraLength,
                    EntrySizes& sizes) {
  std::uint64_t pos = extraAt;
  const std::uint64_t end = extraAt + extraLength;
  while (pos < end) {
    if (end - pos < 4) failZip("truncated data");
    const std::uint16_t id = r.u16(pos);
    const std::uint16_t length = r.u16(pos + 2);
    const std::uint64_t dataAt = pos + 4;
    if (length > end - dataAt) failZip("truncated data");
    if (id == 0x0001) {
      std::uint64_t field = dataAt;
      const std::uint64_t blockEnd = dataAt + length;
      auto next = [&](std::uint64_t& target) {
        if (target != 0xFFFFFFFF) return;
        if (blockEnd - field < 8) failZip("truncated ZIP64 entry");
        target = r.u64(field);
        field += 8;
      };
      next(sizes.uncompressed);
      next(sizes.compressed);
      next(sizes.localOffset);
      return;
    }
    pos = dataAt + length;
  }
  failZip("missing ZIP64 entry sizes");
}

}  // namespace

Bytes readFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error(
        "cannot open file", file, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read file", file,
                                            std::make_error_code(std::errc::io_error));
  }
  return bytes;
}

ZipArchive::Entries ZipArchive::load(const std::filesystem::path& file) {
  const Bytes bytes = readFileBytes(file);
  return load(ByteView(bytes));
}

ZipArchive::Entries ZipArchive::load(ByteView data, std::uint64_t inflatedLimit) {
  return readEntries(
      data, [](std::string_view name) { return name.empty() || name.back() != '/'; },
      inflatedLimit);
}

namespace {

// One member to read: where its local record starts and its data lies, checked against the
// central directory before anything is inflated.
struct PlannedMember {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc;
  std::uint64_t recordAt;
  std::uint64_t dataAt;
  std::uint64_t compressed;
  std::uint64_t uncompressed;
};

std::vector<PlannedMember> planMembers(const Reader& r, const Directory& dir,
                                       const ZipArchive::NameFilter& including) {
  std::vector<PlannedMember> planned;
  const std::uint64_t directoryEnd = dir.offset + dir.size;
  std::uint64_t pos = dir.offset;
  for (std::uint64_t index = 0; index < dir.count; ++index) {
    r.require(pos, kCentralSize);
    if (r.u32(pos) != kCentralSignature) failZip("invalid ZIP entry");
    const std::uint16_t flags = r.u16(pos + 8);
    const std::uint16_t method = r.u16(pos + 10);
    if (flags & 0x0041) failZip("encrypted ZIP entries are unsupported");
    if (r.u16(pos + 34) != 0) failZip("split ZIP entry");
    const std::uint32_t crc = r.u32(pos + 16);
    EntrySizes sizes{r.u32(pos + 20), r.u32(pos + 24), r.u32(pos + 42)};
    const std::uint64_t nameLength = r.u16(pos + 28);
    const std::uint64_t extraLength = r.u16(pos + 30);
    const std::uint64_t commentLength = r.u16(pos + 32);
    const std::uint64_t recordLength = kCentralSize + nameLength + extraLength + commentLength;
    r.require(pos, recordLength);
    if (pos + recordLength > directoryEnd) failZip("invalid ZIP filename");
    const ByteView nameBytes = r.bytes(pos + kCentralSize, nameLength);
    if (!isValidUTF8(nameBytes)) failZip("invalid ZIP filename");
    std::string name(nameBytes.begin(), nameBytes.end());
    if (sizes.compressed == 0xFFFFFFFF || sizes.uncompressed == 0xFFFFFFFF ||
        sizes.localOffset == 0xFFFFFFFF) {
      readZip64Extra(r, pos + kCentralSize + nameLength, extraLength, sizes);
    }
    pos += recordLength;
    if (!including(name)) continue;

    // The central directory is authoritative; the local header only has to agree with it.
    const std::uint64_t local = sizes.localOffset;
    if (local >= kOffsetLimit) failZip("ZIP offset overflows");
    r.require(local, kLocalSize);
    if (r.u32(local) != kLocalSignature || r.u16(local + 6) != flags ||
        r.u16(local + 8) != method) {
      failZip("invalid ZIP local header");
    }
    const std::uint64_t localNameLength = r.u16(local + 26);
    const std::uint64_t localExtraLength = r.u16(local + 28);
    const ByteView localName = r.bytes(local + kLocalSize, localNameLength);
    if (localNameLength != nameLength ||
        !std::equal(localName.begin(), localName.end(), nameBytes.begin())) {
      failZip("ZIP filename mismatch");
    }
    const std::uint64_t dataAt = local + kLocalSize + localNameLength + localExtraLength;

    if (sizes.compressed >= kOffsetLimit || sizes.uncompressed >= kOffsetLimit) {
      failZip("ZIP offset overflows");
    }
    if (sizes.uncompressed > kMaxUncompressed || sizes.compressed > kMaxCompressed) {
      failZip("array exceeds supported byte count");
    }
    r.require(dataAt, sizes.compressed);
    if (method != 0 && method != 8) {
      failZip("unsupported ZIP compression method " + std::to_string(method));
    }
    if (method == 0 && sizes.compressed != sizes.uncompressed) failZip("stored ZIP size mismatch");
    if (local < directoryEnd && dataAt + sizes.compressed > dir.offset) {
      failZip("ZIP member " + name + " overlaps the central directory");
    }
    planned.push_back(
        {std::move(name), method, crc, local, dataAt, sizes.compressed, sizes.uncompressed});
  }
  return planned;
}

// Members sharing bytes are how a small file claims gigabytes: one deflate stream behind many
// headers. Every member's record, from local header to data end, must stand alone.
void refuseOverlaps(const std::vector<PlannedMember>& planned) {
  std::vector<const PlannedMember*> byStart;
  byStart.reserve(planned.size());
  for (const PlannedMember& m : planned) byStart.push_back(&m);
  std::sort(byStart.begin(), byStart.end(),
            [](const auto* a, const auto* b) { return a->recordAt < b->recordAt; });
  for (std::size_t i = 1; i < byStart.size(); ++i) {
    const PlannedMember& before = *byStart[i - 1];
    const PlannedMember& after = *byStart[i];
    if (before.dataAt + before.compressed > after.recordAt) {
      failZip("ZIP members " + before.name + " and " + after.name + " overlap");
    }
  }
}

ZipArchive::Entries inflateMembers(const std::vector<PlannedMember>& planned, const Reader& r) {
  ZipArchive::Entries entries;
  for (const PlannedMember& m : planned) {
    const ByteView stored = r.bytes(m.dataAt, m.compressed);
    Bytes member = m.method == 0 ? Bytes(stored.begin(), stored.end())
                                 : ZipArchive::inflate(stored, m.uncompressed);
    const uLong actual =
        ::crc32(::crc32(0L, Z_NULL, 0), member.data(), static_cast<uInt>(member.size()));
    if (actual != m.crc) failZip("checksum mismatch for " + m.name);
    if (entries.count(m.name)) failZip("duplicate ZIP member " + m.name);
    entries.emplace(m.name, std::move(member));
  }
  return entries;
}

}  // namespace

ZipArchive::Entries ZipArchive::readEntries(ByteView data, const NameFilter& including,
                                            std::uint64_t inflatedLimit) {
  try {
    const Reader r(data);
    const Directory dir = readDirectory(r);
    const std::vector<PlannedMember> planned = planMembers(r, dir, including);
    refuseOverlaps(planned);
    std::uint64_t total = 0;
    for (const PlannedMember& m : planned) total += m.uncompressed;  // each below 2^31
    const std::uint64_t limit = std::min(inflatedLimit, deflateBound(r.size(), planned.size()));
    if (total > limit) {
      failZip("ZIP members inflate to " + std::to_string(total) + " bytes, more than the " +
           std::to_string(limit) + " allowed");
    }
    return inflateMembers(planned, r);
  } catch (const std::bad_alloc&) {
    failZip("not enough memory to read the ZIP archive");
  } catch (const std::length_error&) {
    failZip("not enough memory to read the ZIP archive");
  }
}

Bytes ZipArchive::inflate(ByteView compressed, std::uint64_t expectedSize) {
  if (compressed.size() > std::numeric_limits<uInt>::max() ||
      expectedSize > std::numeric_limits<uInt>::max()) {
    failZip("array exceeds supported byte count");
  }
  // Deflate cannot expand beyond 1032:1, so a larger claimed size is a lie; refusing it up front
  // keeps a forged size field from allocating gigabytes.
  if (expectedSize > deflateBound(compressed.size(), 1)) {
    failZip("truncated or invalid ZIP deflate stream");
  }
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (inflateInit2(&stream, -15) != Z_OK) failZip("could not initialize ZIP decompression");

  Bytes output(std::max<std::uint64_t>(expectedSize, 1));
  // zlib does not write through next_in; the cast only satisfies its pre-const signature.
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  const int status = ::inflate(&stream, Z_FINISH);
  const bool complete =
      status == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == expectedSize;
  inflateEnd(&stream);
  if (!complete) failZip("truncated or invalid ZIP deflate stream");
  output.resize(expectedSize);
  return output;
}

}  // namespace corvane
