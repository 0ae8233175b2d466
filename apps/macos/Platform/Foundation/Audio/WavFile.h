#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/Foundation/Audio/AudioFormat.h"

namespace kestro {

// How samples are stored in a WAV file.
enum class WavEncoding { int8, int16, int24, int32, float32, float64 };

struct WavFileFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  WavEncoding encoding = WavEncoding::int16;
  bool operator==(const WavFileFormat&) const = default;
};

// Reads PCM WAV files (integer 8 to 32 bits, float 32 and 64 bits, plain or extensible headers)
// and delivers frames in the processing format: 32-bit float, non-interleaved, at the file's own
// rate and channel count. A data chunk longer than the file is read as far as the file goes.
class AudioFileReader {
 public:
  static Result<AudioFileReader> open(const std::filesystem::path& path);
  AudioFileReader(AudioFileReader&&) noexcept;
  AudioFileReader& operator=(AudioFileReader&&) noexcept;
  ~AudioFileReader();

  const WavFileFormat& fileFormat() const;
  AudioFormat processingFormat() const;
  // Frames in the file.
  std::int64_t length() const;
  // The next frame to be read.
  std::int64_t framePosition() const;
  Result<void> seek(std::int64_t frame);

  // Reads up to the buffer's capacity (and at most `maxFrames`) into `buffer`, which must be in
  // the processing format; its frame length says how many came, 0 at the end of the file.
  Result<void> read(PcmBuffer& buffer, std::uint32_t maxFrames = UINT32_MAX);

 private:
  struct Impl;
  explicit AudioFileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a WAV file chunk by chunk; the header's sizes are filled in by close().
class AudioFileWriter {
 public:
  static Result<AudioFileWriter> create(const std::filesystem::path& path,
                                        const WavFileFormat& format);
  AudioFileWriter(AudioFileWriter&&) noexcept;
  AudioFileWriter& operator=(AudioFileWriter&&) noexcept;
  // Closes the file if close() was not called.
  ~AudioFileWriter();

  // Writes the buffer's frames; it must have the file's channel count (any layout). Integer
  // encodings clip samples to -1...1.
  Result<void> write(const PcmBuffer& buffer);
  // Writes mono float samples to a one-channel file.
  Result<void> write(std::span<const float> monoSamples);
  std::int64_t framesWritten() const;
  Result<void> close();

 private:
  struct Impl;
  explicit AudioFileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro
