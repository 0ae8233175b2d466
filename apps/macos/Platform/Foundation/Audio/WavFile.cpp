#include "Platform/Foundation/Audio/WavFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kestro {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

int bytesOf(WavEncoding e) {
  switch (e) {
    case WavEncoding::int8:
      return 1;
    case WavEncoding::int16:
      return 2;
    case WavEncoding::int24:
      return 3;
    case WavEncoding::int32:
      return 4;
    case WavEncoding::float32:
      return 4;
    case WavEncoding::float64:
      return 8;
  }
  return 0;
}

bool isFloat(WavEncoding e) {
  return e == WavEncoding::float32 || e == WavEncoding::float64;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

float decodeSample(const unsigned char* p, WavEncoding e) {
  switch (e) {
    case WavEncoding::int8:
      return (static_cast<int>(p[0]) - 128) / 128.0f;
    case WavEncoding::int16:
      return static_cast<std::int16_t>(le16(p)) / 32768.0f;
    case WavEncoding::int24: {
      std::int32_t v = p[0] | p[1] << 8 | p[2] << 16;
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v / 8388608.0);
    }
    case WavEncoding::int32:
      return static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
    case WavEncoding::float32: {
      const std::uint32_t bits = le32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case WavEncoding::float64: {
      const std::uint64_t bits = le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
      double d;
      std::memcpy(&d, &bits, 8);
      return static_cast<float>(d);
    }
  }
  return 0;
}

void encodeSample(float v, WavEncoding e, unsigned char* p) {
  auto put = [&](std::uint64_t bits, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
  };
  auto quantize = [&](double scale, double lo, double hi) {
    return static_cast<std::int64_t>(
        std::clamp(std::nearbyint(static_cast<double>(v) * scale), lo, hi));
  };
  switch (e) {
    case WavEncoding::int8:
      p[0] = static_cast<unsigned char>(quantize(128, -128, 127) + 128);
      break;
    case WavEncoding::int16:
      put(static_cast<std::uint64_t>(quantize(32768, -32768, 32767)), 2);
      break;
    case WavEncoding::int24:
      put(static_cast<std::uint64_t>(quantize(8388608, -8388608, 8388607)), 3);
      break;
    case WavEncoding::int32:
      put(static_cast<std::uint64_t>(quantize(2147483648.0, -2147483648.0, 2147483647.0)), 4);
      break;
    case WavEncoding::float32: {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      put(bits, 4);
      break;
    }
    case WavEncoding::float64: {
      const double d = v;
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      put(bits, 8);
      break;
    }
  }
}

}  // namespace

// MARK: Reader

struct AudioFileReader::Impl {
  File file;
  WavFileFormat format;
  long dataOffset = 0;
  std::int64_t frames = 0;
  std::int64_t position = 0;
  int blockAlign = 0;
  std::vector<unsigned char> scratch;
};

AudioFileReader::AudioFileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;
AudioFileReader::~AudioFileReader() = default;

Result<AudioFileReader> AudioFileReader::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->file.reset(std::fopen(path.c_str(), "rb"));
  const std::string name = path.string();
  if (!impl->file) return Error("cannot open " + name + ": " + std::strerror(errno));
  std::FILE* f = impl->file.get();
  std::error_code ec;
  const auto fileSize = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  auto bad = [&](const std::string& why) {
    return Error(name + " is not a readable WAV file: " + why);
  };

  unsigned char header[12];
  if (std::fread(header, 1, 12, f) != 12 || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0) {
    return bad("no RIFF/WAVE header");
  }
  bool haveFormat = false;
  std::uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
  std::uint32_t rate = 0;
  for (;;) {
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, f) != 8)
      return bad(haveFormat ? "no data chunk" : "no format chunk");
    const std::uint32_t size = le32(chunk + 4);
    const long start = std::ftell(f);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return bad("format chunk too short");
      std::vector<unsigned char> fmt(std::min<std::uint32_t>(size, 64));
      if (std::fread(fmt.data(), 1, fmt.size(), f) != fmt.size())
        return bad("format chunk cut short");
      tag = le16(&fmt[0]);
      channels = le16(&fmt[2]);
      rate = le32(&fmt[4]);
      blockAlign = le16(&fmt[12]);
      bits = le16(&fmt[14]);
      if (tag == kFormatExtensible) {
        if (fmt.size() < 40) return bad("extensible format chunk too short");
        tag = le16(&fmt[24]);  // the sub-format GUID starts with the plain format tag
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return bad("data before format");
      impl->dataOffset = start;
      std::int64_t available = std::max<std::int64_t>(0, fileSize - start);
      std::int64_t dataBytes = std::min<std::int64_t>(size, available);
      WavEncoding enc;
      if (tag == kFormatPcm && bits == 8)
        enc = WavEncoding::int8;
      else if (tag == kFormatPcm && bits == 16)
        enc = WavEncoding::int16;
      else if (tag == kFormatPcm && bits == 24)
        enc = WavEncoding::int24;
      else if (tag == kFormatPcm && bits == 32)
        enc = WavEncoding::int32;
      else if (tag == kFormatFloat && bits == 32)
        enc = WavEncoding::float32;
      else if (tag == kFormatFloat && bits == 64)
        enc = WavEncoding::float64;
      else
        return bad("unsupported encoding (format " + std::to_string(tag) + ", " +
                   std::to_string(bits) + " bits)");
      if (channels == 0 || rate == 0) return bad("no channels or no sample rate");
      if (blockAlign != channels * bytesOf(enc)) return bad("inconsistent block size");
      impl->format = {static_cast<double>(rate), channels, enc};
      impl->blockAlign = blockAlign;
      impl->frames = dataBytes / blockAlign;
      return AudioFileReader(std::move(impl));
    }
    // Chunks are padded to an even size.
    if (std::fseek(f, start + static_cast<long>(size) + (size & 1), SEEK_SET) != 0)
      return bad("chunk beyond the end");
  }
}

const WavFileFormat& AudioFileReader::fileFormat() const {
  return impl_->format;
}
AudioFormat AudioFileReader::processingFormat() const {
  return AudioFormat::standard(impl_->format.sampleRate, impl_->format.channelCount);
}
std::int64_t AudioFileReader::length() const {
  return impl_->frames;
}
std::int64_t AudioFileReader::framePosition() const {
  return impl_->position;
}

Result<void> AudioFileReader::seek(std::int64_t frame) {
  if (frame < 0 || frame > impl_->frames)
    return Error("frame " + std::to_string(frame) + " is outside the file");
  impl_->position = frame;
  return {};
}

Result<void> AudioFileReader::read(PcmBuffer& buffer, std::uint32_t maxFrames) {
  if (buffer.format() != processingFormat())
    return Error("the buffer is not in the file's processing format");
  const std::int64_t want = std::min<std::int64_t>(
      {static_cast<std::int64_t>(buffer.frameCapacity()), static_cast<std::int64_t>(maxFrames),
       impl_->frames - impl_->position});
  buffer.setFrameLength(0);
  if (want <= 0) return {};
  impl_->scratch.resize(static_cast<std::size_t>(want) * impl_->blockAlign);
  std::FILE* f = impl_->file.get();
  if (std::fseek(f, impl_->dataOffset + static_cast<long>(impl_->position * impl_->blockAlign),
                 SEEK_SET) != 0) {
    return Error(std::string("cannot seek: ") + std::strerror(errno));
  }
  const std::size_t got = std::fread(impl_->scratch.data(), 1, impl_->scratch.size(), f);
  if (got < impl_->scratch.size() && std::ferror(f))
    return Error(std::string("cannot read: ") + std::strerror(errno));
  const auto frames = static_cast<std::uint32_t>(got / impl_->blockAlign);
  const int width = bytesOf(impl_->format.encoding);
  const std::uint32_t channels = impl_->format.channelCount;
  for (std::uint32_t c = 0; c < channels; ++c) {
    float* out = buffer.floatChannelData(c);
    const unsigned char* in = impl_->scratch.data() + c * width;
    for (std::uint32_t i = 0; i < frames; ++i)
      out[i] = decodeSample(in + static_cast<std::size_t>(i) * impl_->blockAlign,
                            impl_->format.encoding);
  }
  buffer.setFrameLength(frames);
  impl_->position += frames;
  return {};
}

// MARK: Writer

struct AudioFileWriter::Impl {
  File file;
  std::filesystem::path path;
  WavFileFormat format;
  std::int64_t frames = 0;
  std::vector<unsigned char> scratch;

  Result<void> writeHeader() {
    const int width = bytesOf(format.encoding);
    const std::uint32_t blockAlign = format.channelCount * width;
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(frames) * blockAlign;
    if (dataBytes > 0xFFFFFFFFull - 50) return Error("WAV files cannot hold more than 4 GiB");
    unsigned char h[58];
    std::size_t n = 0;
    auto bytes = [&](const char* s) {
      std::memcpy(h + n, s, 4);
      n += 4;
    };
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) h[n++] = static_cast<unsigned char>(v >> (8 * i));
    };
    auto u16 = [&](std::uint16_t v) {
      h[n++] = static_cast<unsigned char>(v);
      h[n++] = static_cast<unsigned char>(v >> 8);
    };
    const bool fl = isFloat(format.encoding);
    // Float files carry the extended format chunk and a fact chunk, as the format requires.
    const std::uint32_t fmtSize = fl ? 18 : 16;
    const std::uint32_t factSize = fl ? 12 : 0;
    bytes("RIFF");
    u32(static_cast<std::uint32_t>(4 + 8 + fmtSize + factSize + 8 + dataBytes));
    bytes("WAVE");
    bytes("fmt ");
    u32(fmtSize);
    u16(fl ? kFormatFloat : kFormatPcm);
    u16(static_cast<std::uint16_t>(format.channelCount));
    u32(static_cast<std::uint32_t>(format.sampleRate));
    u32(static_cast<std::uint32_t>(format.sampleRate) * blockAlign);
    u16(static_cast<std::uint16_t>(blockAlign));
    u16(static_cast<std::uint16_t>(width * 8));
    if (fl) {
      u16(0);
      bytes("fact");
      u32(4);
      u32(static_cast<std::uint32_t>(frames));
    }
    bytes("data");
    u32(static_cast<std::uint32_t>(dataBytes));
    std::FILE* f = file.get();
    if (std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(h, 1, n, f) != n ||
        std::fseek(f, 0, SEEK_END) != 0) {
      return Error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    return {};
  }
};

AudioFileWriter::AudioFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFileWriter::AudioFileWriter(AudioFileWriter&&) noexcept = default;
AudioFileWriter& AudioFileWriter::operator=(AudioFileWriter&&) noexcept = default;
AudioFileWriter::~AudioFileWriter() {
  if (impl_ && impl_->file) (void)close();
}

Result<AudioFileWriter> AudioFileWriter::create(const std::filesystem::path& path,
                                                const WavFileFormat& format) {
  if (format.channelCount == 0 || format.channelCount > 0xFFFF || !(format.sampleRate >= 1) ||
      format.sampleRate > 0xFFFFFFFFu || format.sampleRate != std::floor(format.sampleRate)) {
    return Error("invalid WAV format: " + std::to_string(format.sampleRate) + " Hz, " +
                 std::to_string(format.channelCount) + " channels");
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->format = format;
  impl->file.reset(std::fopen(path.c_str(), "wb"));
  if (!impl->file) return Error("cannot create " + path.string() + ": " + std::strerror(errno));
  KESTRO_TRY(impl->writeHeader());
  return AudioFileWriter(std::move(impl));
}

Result<void> AudioFileWriter::write(const PcmBuffer& buffer) {
  if (!impl_->file) return Error("the file is closed");
  const std::uint32_t channels = impl_->format.channelCount;
  if (buffer.format().channelCount != channels)
    return Error("the buffer's channel count differs from the file's");
  const int width = bytesOf(impl_->format.encoding);
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return {};
  impl_->scratch.resize(static_cast<std::size_t>(frames) * channels * width);
  unsigned char* p = impl_->scratch.data();
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c, p += width)
      encodeSample(buffer.sample(c, i), impl_->format.encoding, p);
  }
  if (std::fwrite(impl_->scratch.data(), 1, impl_->scratch.size(), impl_->file.get()) !=
      impl_->scratch.size()) {
    return Error("cannot write " + impl_->path.string() + ": " + std::strerror(errno));
  }
  impl_->frames += frames;
  return {};
}

Result<void> AudioFileWriter::write(std::span<const float> monoSamples) {
  return write(PcmBuffer::mono(monoSamples, impl_->format.sampleRate));
}

std::int64_t AudioFileWriter::framesWritten() const {
  return impl_->frames;
}

Result<void> AudioFileWriter::close() {
  if (!impl_->file) return {};
  auto header = impl_->writeHeader();
  const bool closed = std::fclose(impl_->file.release()) == 0;
  if (!header) return header;
  if (!closed) return Error("cannot close " + impl_->path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace kestro
