#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace kestro {
class AudioFileWriter;
class PcmBuffer;
}  // namespace kestro

namespace corvane {

/// Whole-array audio helpers shared by the model families. Samples are mono 32-bit floats; no
/// clipping or scaling anywhere.
class AudioUtils {
 public:
  AudioUtils() = delete;

  class AudioUtilsErrors : public std::runtime_error {
   public:
    enum class Kind {
      invalidSampleRate,
      cannotCreateAVAudioFormat,
      cannotCreateAudioBuffer,
      cannotReadFloatChannelData,
      resamplingFailed,
    };
    static AudioUtilsErrors invalidSampleRate(int rate) {
      return {Kind::invalidSampleRate,
              "Sample rate must be positive, got " + std::to_string(rate) + ".", rate};
    }
    static AudioUtilsErrors cannotCreateAVAudioFormat() {
      return {Kind::cannotCreateAVAudioFormat, "Failed to create AVAudioFormat."};
    }
    static AudioUtilsErrors cannotCreateAudioBuffer() {
      return {Kind::cannotCreateAudioBuffer, "Failed to create audio buffer."};
    }
    static AudioUtilsErrors cannotReadFloatChannelData() {
      return {Kind::cannotReadFloatChannelData, "Failed to access float channel data."};
    }
    static AudioUtilsErrors resamplingFailed() {
      return {Kind::resamplingFailed, "Audio resampling failed."};
    }

    Kind kind() const { return kind_; }
    /// The offending rate of invalidSampleRate.
    int rate() const { return rate_; }
    std::string errorDescription() const { return what(); }

   private:
    AudioUtilsErrors(Kind kind, const std::string& message, int rate = 0)
        : std::runtime_error(message), kind_(kind), rate_(rate) {}
    Kind kind_;
    int rate_;
  };

  /// Writes the samples as a mono 32-bit float WAV file in one go. Platform errors pass through.
  static void writeWavFile(std::span<const float> samples, int sampleRate,
                           const std::filesystem::path& fileURL);
  static void writeWavFile(std::span<const float> samples, double sampleRate,
                           const std::filesystem::path& fileURL);
};

/// The file's samples as mono (channels averaged) at `sampleRate`, or at the file's own rate when
/// none is given: (rate of the result, 1-D float32 array).
std::pair<int, tensor::Array> loadAudioArray(const std::filesystem::path& from,
                                             std::optional<int> sampleRate = std::nullopt);

/// Band-limited resampling of mono samples in one pass. Empty input or equal rates give the
/// input back; any failure is AudioUtilsErrors::resamplingFailed.
std::vector<float> resampleAudio(std::span<const float> samples, int from, int to);
/// The same on an array of any shape (flattened); the result is 1-D float32.
tensor::Array resampleAudio(const tensor::Array& samples, int from, int to);

/// Thrown by StreamingWAVWriter: domain "StreamingWAVWriter", codes 1 to 6.
class StreamingWAVWriterError : public std::runtime_error {
 public:
  StreamingWAVWriterError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain() { return "StreamingWAVWriter"; }
  int code() const { return code_; }

 private:
  int code_;
};

/// Writes a mono 32-bit float WAV file chunk by chunk while audio is generated. One scratch
/// buffer grows to the largest chunk and is reused. Not safe for concurrent use.
class StreamingWAVWriter {
 public:
  /// Creates and opens the file at once.
  StreamingWAVWriter(std::filesystem::path url, double sampleRate);
  ~StreamingWAVWriter();
  StreamingWAVWriter(const StreamingWAVWriter&) = delete;
  StreamingWAVWriter& operator=(const StreamingWAVWriter&) = delete;

  void writeChunk(std::span<const float> samples);
  /// Any dtype, converted to float32; all elements in row-major order.
  void writeChunk(const tensor::Array& samples);
  /// `sampleCount` native-order floats from the start of `bytes`.
  void writeChunkData(std::span<const std::byte> bytes, std::int64_t sampleCount);
  /// Closes the file (completing the header) and returns its location; never throws.
  const std::filesystem::path& finalize() noexcept;

  std::int64_t framesWritten() const { return framesWritten_; }
  double sampleRate() const { return sampleRate_; }

 private:
  kestro::PcmBuffer& reserveBuffer(std::uint32_t frameCount);

  std::filesystem::path url_;
  double sampleRate_;
  std::unique_ptr<kestro::AudioFileWriter> audioFile_;
  std::unique_ptr<kestro::PcmBuffer> reusableBuffer_;
  std::uint32_t reusableCapacity_ = 0;
  std::int64_t framesWritten_ = 0;
};

}  // namespace corvane
