#include "Platform/Foundation/Audio/AudioFormat.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

namespace kestro {

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), capacity_(capacity) {
  const std::size_t samples = static_cast<std::size_t>(capacity) * format.channelCount;
  if (format.commonFormat == SampleFormat::float32) {
    floats_.assign(samples, 0.0f);
  } else {
    ints_.assign(samples, 0);
  }
}

Result<PcmBuffer> PcmBuffer::create(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (!format.isValid()) {
    return Error("invalid audio format: " + std::to_string(format.sampleRate) + " Hz, " +
                 std::to_string(format.channelCount) + " channels");
  }
  return PcmBuffer(format, frameCapacity);
}

PcmBuffer PcmBuffer::mono(std::span<const float> samples, double sampleRate) {
  PcmBuffer b(AudioFormat::standard(sampleRate, 1), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), b.floats_.begin());
  b.length_ = b.capacity_;
  return b;
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  length_ = std::min(frames, capacity_);
}

float* PcmBuffer::floatChannelData(std::uint32_t channel) {
  assert(format_.commonFormat == SampleFormat::float32 && !format_.interleaved &&
         channel < format_.channelCount);
  return floats_.data() + static_cast<std::size_t>(channel) * capacity_;
}
const float* PcmBuffer::floatChannelData(std::uint32_t channel) const {
  return const_cast<PcmBuffer*>(this)->floatChannelData(channel);
}
std::int16_t* PcmBuffer::int16ChannelData(std::uint32_t channel) {
  assert(format_.commonFormat == SampleFormat::int16 && !format_.interleaved &&
         channel < format_.channelCount);
  return ints_.data() + static_cast<std::size_t>(channel) * capacity_;
}
const std::int16_t* PcmBuffer::int16ChannelData(std::uint32_t channel) const {
  return const_cast<PcmBuffer*>(this)->int16ChannelData(channel);
}

float PcmBuffer::sample(std::uint32_t channel, std::uint32_t frame) const {
  const std::size_t i = index(channel, frame);
  return format_.commonFormat == SampleFormat::float32 ? floats_[i] : ints_[i] / 32768.0f;
}

void PcmBuffer::setSample(std::uint32_t channel, std::uint32_t frame, float value) {
  const std::size_t i = index(channel, frame);
  if (format_.commonFormat == SampleFormat::float32) {
    floats_[i] = value;
  } else {
    const float scaled = std::nearbyint(value * 32768.0f);
    ints_[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
}

std::vector<float> PcmBuffer::channelSamples(std::uint32_t channel) const {
  std::vector<float> out(length_);
  for (std::uint32_t f = 0; f < length_; ++f) out[f] = sample(channel, f);
  return out;
}

}  // namespace kestro
