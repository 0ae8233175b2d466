#pragma once

// Hand-built ZIP and NPY bytes for the archive reader tests: every field can be overridden so
// that each refusal of the readers can be reached.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCore/Archive/ZipArchive.h"

namespace corvane::testing {

inline Bytes toBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline void putLE(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void patchLE(Bytes& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

inline Bytes rawDeflate(const Bytes& input, int level = 6) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out(deflateBound(&s, input.size()) + 16);
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = static_cast<uInt>(input.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline std::uint32_t crcOf(const Bytes& b) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

struct TestEntry {
  std::string name{};
  Bytes content{};
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  /// Put both sizes and the local offset into a ZIP64 extra block (central fields saturated).
  bool zip64 = false;
  /// Local header with zero sizes and the data-descriptor flag, followed by a descriptor.
  bool dataDescriptor = false;
  std::optional<std::uint32_t> crc{};
  std::optional<Bytes> payload{};  // stored bytes written instead of the encoded content
  std::optional<std::uint64_t> centralCompressedSize{};
  std::optional<std::uint64_t> centralUncompressedSize{};
  std::optional<std::string> localName{};
  std::optional<std::uint16_t> localMethod{};
  Bytes centralExtra{};  // written after the ZIP64 block, if any
  std::string comment{};
};

struct TestArchive {
  std::vector<TestEntry> entries{};
  bool zip64Directory = false;
  std::string comment{};
};

struct BuiltArchive {
  Bytes bytes{};
  std::vector<std::size_t> localOffsets{};
  std::vector<std::size_t> centralOffsets{};
  std::size_t directoryOffset = 0;
  std::size_t zip64RecordOffset = 0;  // when zip64Directory
  std::size_t endOffset = 0;
};

inline BuiltArchive buildZip(const TestArchive& archive) {
  BuiltArchive built;
  Bytes& out = built.bytes;
  struct Written {
    Bytes payload{};
    std::uint32_t crc;
    std::uint64_t compressed, uncompressed;
  };
  std::vector<Written> written;
  for (const TestEntry& e : archive.entries) {
    Written w;
    w.payload = e.payload ? *e.payload : (e.method == 8 ? rawDeflate(e.content) : e.content);
    w.crc = e.crc.value_or(crcOf(e.content));
    w.compressed = e.centralCompressedSize.value_or(w.payload.size());
    w.uncompressed = e.centralUncompressedSize.value_or(e.content.size());
    built.localOffsets.push_back(out.size());
    const std::string localName = e.localName.value_or(e.name);
    const std::uint16_t flags = e.flags | (e.dataDescriptor ? 0x0008 : 0);
    putLE(out, 0x04034b50, 4);
    putLE(out, 20, 2);
    putLE(out, flags, 2);
    putLE(out, e.localMethod.value_or(e.method), 2);
    putLE(out, 0, 4);  // time, date
    putLE(out, e.dataDescriptor ? 0 : w.crc, 4);
    putLE(out, e.dataDescriptor ? 0 : (w.compressed > 0xFFFFFFFE ? 0xFFFFFFFF : w.compressed), 4);
    putLE(out, e.dataDescriptor ? 0 : (w.uncompressed > 0xFFFFFFFE ? 0xFFFFFFFF : w.uncompressed),
          4);
    putLE(out, localName.size(), 2);
    putLE(out, 0, 2);
    out.insert(out.end(), localName.begin(), localName.end());
    out.insert(out.end(), w.payload.begin(), w.payload.end());
    if (e.dataDescriptor) {
      putLE(out, 0x08074b50, 4);
      putLE(out, w.crc, 4);
      putLE(out, w.payload.size(), 4);
      putLE(out, e.content.size(), 4);
    }
    written.push_back(std::move(w));
  }
  built.directoryOffset = out.size();
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const TestEntry& e = archive.entries[i];
    const Written& w = written[i];
    Bytes extra{};
    if (e.zip64) {
      putLE(extra, 0x0001, 2);
      putLE(extra, 24, 2);
      putLE(extra, w.uncompressed, 8);
      putLE(extra, w.compressed, 8);
      putLE(extra, built.localOffsets[i], 8);
    }
    extra.insert(extra.end(), e.centralExtra.begin(), e.centralExtra.end());
    built.centralOffsets.push_back(out.size());
    putLE(out, 0x02014b50, 4);
    putLE(out, 45, 2);
    putLE(out, 20, 2);
    putLE(out, e.flags | (e.dataDescriptor ? 0x0008 : 0), 2);
    putLE(out, e.method, 2);
    putLE(out, 0, 4);
    putLE(out, w.crc, 4);
    putLE(out, e.zip64 ? 0xFFFFFFFF : w.compressed, 4);
    putLE(out, e.zip64 ? 0xFFFFFFFF : w.uncompressed, 4);
    putLE(out, e.name.size(), 2);
    putLE(out, extra.size(), 2);
    putLE(out, e.comment.size(), 2);
    putLE(out, 0, 2);  // disk number start
    putLE(out, 0, 2);
    putLE(out, 0, 4);
    putLE(out, e.zip64 ? 0xFFFFFFFF : built.localOffsets[i], 4);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), e.comment.begin(), e.comment.end());
  }
  const std::size_t directorySize = out.size() - built.directoryOffset;
  const std::uint64_t count = archive.entries.size();
  if (archive.zip64Directory) {
    built.zip64RecordOffset = out.size();
    putLE(out, 0x06064b50, 4);
    putLE(out, 44, 8);
    putLE(out, 45, 2);
    putLE(out, 45, 2);
    putLE(out, 0, 4);
    putLE(out, 0, 4);
    putLE(out, count, 8);
    putLE(out, count, 8);
    putLE(out, directorySize, 8);
    putLE(out, built.directoryOffset, 8);
    putLE(out, 0x07064b50, 4);
    putLE(out, 0, 4);
    putLE(out, built.zip64RecordOffset, 8);
    putLE(out, 1, 4);
  }
  built.endOffset = out.size();
  putLE(out, 0x06054b50, 4);
  putLE(out, 0, 2);
  putLE(out, 0, 2);
  putLE(out, archive.zip64Directory ? 0xFFFF : count, 2);
  putLE(out, archive.zip64Directory ? 0xFFFF : count, 2);
  putLE(out, archive.zip64Directory ? 0xFFFFFFFF : directorySize, 4);
  putLE(out, archive.zip64Directory ? 0xFFFFFFFF : built.directoryOffset, 4);
  putLE(out, archive.comment.size(), 2);
  out.insert(out.end(), archive.comment.begin(), archive.comment.end());
  return built;
}

/// Several members whose data is one shared deflate stream of `content`: each local header's
/// extra field spans the headers after it, so every member's data starts at the same byte.
/// Each member checks out on its own (sizes, checksum); only together do they claim
/// `names.size()` times the content.
inline Bytes sharedStreamZip(const std::vector<std::string>& names, const Bytes& content) {
  const Bytes stream = rawDeflate(content, 9);
  const std::uint32_t crc = crcOf(content);
  std::vector<std::size_t> headerSizes;
  for (const std::string& name : names) headerSizes.push_back(30 + name.size());
  Bytes out;
  // Flags, method, time and date, checksum, both sizes and the name length: the same in the
  // local and the central records.
  auto deflatedFields = [&](const std::string& name) {
    putLE(out, 0, 2);
    putLE(out, 8, 2);
    putLE(out, 0, 4);
    putLE(out, crc, 4);
    putLE(out, stream.size(), 4);
    putLE(out, content.size(), 4);
    putLE(out, name.size(), 2);
  };
  std::vector<std::size_t> localOffsets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t extra = 0;
    for (std::size_t k = i + 1; k < names.size(); ++k) extra += headerSizes[k];
    localOffsets.push_back(out.size());
    putLE(out, 0x04034b50, 4);
    putLE(out, 20, 2);
    deflatedFields(names[i]);
    putLE(out, extra, 2);
    out.insert(out.end(), names[i].begin(), names[i].end());
  }
  out.insert(out.end(), stream.begin(), stream.end());
  const std::size_t directoryOffset = out.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    putLE(out, 0x02014b50, 4);
    putLE(out, 20, 2);
    putLE(out, 20, 2);
    deflatedFields(names[i]);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    putLE(out, 0, 4);
    putLE(out, localOffsets[i], 4);
    out.insert(out.end(), names[i].begin(), names[i].end());
  }
  const std::size_t directorySize = out.size() - directoryOffset;
  putLE(out, 0x06054b50, 4);
  putLE(out, 0, 4);
  putLE(out, names.size(), 2);
  putLE(out, names.size(), 2);
  putLE(out, directorySize, 4);
  putLE(out, directoryOffset, 4);
  putLE(out, 0, 2);
  return out;
}

/// One NPY file: magic, version, header text padded to a multiple of 64, payload.
inline Bytes buildNpy(const std::string& header, const Bytes& payload, int major = 1,
                      bool pad = true) {
  Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
  std::string text = header;
  const std::size_t prefix = major == 1 ? 10 : 12;
  if (pad) {
    while ((prefix + text.size() + 1) % 64 != 0) text += ' ';
    text += '\n';
  }
  putLE(out, text.size(), major == 1 ? 2 : 4);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

template <class T>
Bytes bytesOf(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace corvane::testing
