#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Foundation/Result.h"

namespace kestro {

enum class SampleFormat { float32, int16 };

// The layout of PCM samples in memory.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  SampleFormat commonFormat = SampleFormat::float32;
  bool interleaved = false;

  // 32-bit float, one buffer per channel: the processing format of files and converters.
  static AudioFormat standard(double sampleRate, std::uint32_t channels) {
    return {sampleRate, channels, SampleFormat::float32, false};
  }
  bool isValid() const { return sampleRate > 0 && channelCount > 0; }
  std::size_t bytesPerSample() const { return commonFormat == SampleFormat::float32 ? 4 : 2; }
  bool operator==(const AudioFormat&) const = default;
};

// A block of PCM frames in one format, with a fixed capacity and a current length.
class PcmBuffer {
 public:
  // An error for an invalid format.
  static Result<PcmBuffer> create(const AudioFormat& format, std::uint32_t frameCapacity);
  // A mono float buffer holding these samples.
  static PcmBuffer mono(std::span<const float> samples, double sampleRate);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacity_; }
  std::uint32_t frameLength() const { return length_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // Float samples of one channel (non-interleaved float formats), capacity long.
  float* floatChannelData(std::uint32_t channel);
  const float* floatChannelData(std::uint32_t channel) const;
  // All samples (interleaved float formats), capacity * channels long.
  float* floatData() { return floats_.data(); }
  const float* floatData() const { return floats_.data(); }
  // The same for int16 formats.
  std::int16_t* int16ChannelData(std::uint32_t channel);
  const std::int16_t* int16ChannelData(std::uint32_t channel) const;
  std::int16_t* int16Data() { return ints_.data(); }
  const std::int16_t* int16Data() const { return ints_.data(); }

  // One channel's valid frames as floats in -1...1, whatever the layout.
  std::vector<float> channelSamples(std::uint32_t channel) const;
  // Sample `frame` of `channel` as a float, whatever the layout.
  float sample(std::uint32_t channel, std::uint32_t frame) const;
  // Stores a float sample (clamped and rounded for int16), whatever the layout.
  void setSample(std::uint32_t channel, std::uint32_t frame, float value);

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t capacity);
  std::size_t index(std::uint32_t channel, std::uint32_t frame) const {
    return format_.interleaved ? static_cast<std::size_t>(frame) * format_.channelCount + channel
                               : static_cast<std::size_t>(channel) * capacity_ + frame;
  }

  AudioFormat format_;
  std::uint32_t capacity_ = 0;
  std::uint32_t length_ = 0;
  std::vector<float> floats_;
  std::vector<std::int16_t> ints_;
};

}  // namespace kestro
