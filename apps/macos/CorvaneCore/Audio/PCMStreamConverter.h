#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/AudioFormat.h"

namespace corvane {

class PCMStreamConverterError : public std::runtime_error {
 public:
  enum class Kind { converterCreationFailed, conversionFailed, flushFailed, outputBufferCreationFailed };

  explicit PCMStreamConverterError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool operator==(const PCMStreamConverterError& other) const { return kind_ == other.kind_; }

  static const char* describe(Kind kind) {
    switch (kind) {
      case Kind::converterCreationFailed: return "Unable to create audio converter.";
      case Kind::conversionFailed: return "Audio conversion failed.";
      case Kind::flushFailed: return "Audio converter flush failed.";
      case Kind::outputBufferCreationFailed: return "Unable to create output audio buffer.";
    }
    return "";
  }

 private:
  Kind kind_;
};

/// Turns PCM buffers whose format may change from one to the next into buffers of one output
/// format. One converter lives as long as the input format stays the same, so resampling state
/// runs on across buffers; a new input format flushes the old converter first. Not safe for
/// concurrent use.
class PCMStreamConverter {
 public:
  explicit PCMStreamConverter(kestro::AudioFormat outputFormat);

  const kestro::AudioFormat& outputFormat() const { return outputFormat_; }

  /// Buffers in outputFormat(), in playing order, each of at most (output rate / input rate x
  /// frames) + 512 frames; none for an empty buffer. A changed input format yields the old
  /// converter's tail first. Throws PCMStreamConverterError or AudioPlatformError.
  std::vector<kestro::PcmBuffer> push(const kestro::PcmBuffer& buffer);
  /// What the converter still holds at the end of the stream, in buffers of 4096 frames; none
  /// when nothing was pushed.
  std::vector<kestro::PcmBuffer> finish();

 private:
  static bool formatsMatch(const std::optional<kestro::AudioFormat>& stored,
                           const kestro::AudioFormat& format);
  std::vector<kestro::PcmBuffer> convert(const kestro::PcmBuffer& buffer,
                                         kestro::AudioConverter& converter);
  std::vector<kestro::PcmBuffer> flushConverter(kestro::AudioConverter& converter);

  kestro::AudioFormat outputFormat_;
  std::optional<kestro::AudioConverter> converter_;
  std::optional<kestro::AudioFormat> converterInputFormat_;
};

}  // namespace corvane
