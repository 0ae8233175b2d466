#include "CorvaneCore/Audio/PCMStreamConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "CorvaneCore/Audio/AudioPlatformError.h"

namespace corvane {
namespace {

constexpr std::uint32_t kHeadroomFrames = 512;
constexpr std::uint32_t kFlushFrames = 4096;

void copyFrames(const kestro::PcmBuffer& from, std::uint32_t offset, kestro::PcmBuffer& to,
                std::uint32_t frames) {
  const auto& format = from.format();
  const std::uint32_t channels = format.channelCount;
  const bool isFloat = format.commonFormat == kestro::SampleFormat::float32;
  if (format.interleaved) {
    const std::size_t count = static_cast<std::size_t>(frames) * channels;
    const std::size_t start = static_cast<std::size_t>(offset) * channels;
    if (isFloat) std::memcpy(to.floatData(), from.floatData() + start, count * sizeof(float));
    else std::memcpy(to.int16Data(), from.int16Data() + start, count * sizeof(std::int16_t));
  } else {
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (isFloat) {
        std::memcpy(to.floatChannelData(c), from.floatChannelData(c) + offset, frames * sizeof(float));
      } else {
        std::memcpy(to.int16ChannelData(c), from.int16ChannelData(c) + offset,
                    frames * sizeof(std::int16_t));
      }
    }
  }
  to.setFrameLength(frames);
}

// Cuts converted output into buffers of `capacity` frames; empty output gives none.
std::vector<kestro::PcmBuffer> split(const kestro::PcmBuffer& converted, std::uint32_t capacity) {
  std::vector<kestro::PcmBuffer> out;
  for (std::uint32_t offset = 0; offset < converted.frameLength(); offset += capacity) {
    auto buffer = kestro::PcmBuffer::create(converted.format(), capacity);
    if (!buffer.ok()) {
      throw PCMStreamConverterError(PCMStreamConverterError::Kind::outputBufferCreationFailed);
    }
    copyFrames(converted, offset, *buffer, std::min(capacity, converted.frameLength() - offset));
    out.push_back(std::move(buffer).value());
  }
  return out;
}

}  // namespace

PCMStreamConverter::PCMStreamConverter(kestro::AudioFormat outputFormat)
    : outputFormat_(outputFormat) {}

bool PCMStreamConverter::formatsMatch(const std::optional<kestro::AudioFormat>& stored,
                                      const kestro::AudioFormat& format) {
  if (!stored) return false;
  return stored->commonFormat == format.commonFormat && stored->sampleRate == format.sampleRate &&
         stored->channelCount == format.channelCount && stored->interleaved == format.interleaved;
}

std::vector<kestro::PcmBuffer> PCMStreamConverter::push(const kestro::PcmBuffer& buffer) {
  if (buffer.frameLength() == 0) return {};
  std::vector<kestro::PcmBuffer> results;
  if (!converter_ || !formatsMatch(converterInputFormat_, buffer.format())) {
    if (converter_) results = flushConverter(*converter_);
    auto created = kestro::AudioConverter::create(buffer.format(), outputFormat_);
    if (!created.ok()) {
      throw PCMStreamConverterError(PCMStreamConverterError::Kind::converterCreationFailed);
    }
    converter_.emplace(std::move(created).value());
    converterInputFormat_ = buffer.format();
  }
  auto converted = convert(buffer, *converter_);
  for (auto& out : converted) results.push_back(std::move(out));
  return results;
}

std::vector<kestro::PcmBuffer> PCMStreamConverter::convert(const kestro::PcmBuffer& buffer,
                                                           kestro::AudioConverter& converter) {
  const double frames = converter.outputFormat().sampleRate / converter.inputFormat().sampleRate *
                        static_cast<double>(buffer.frameLength());
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (!std::isfinite(frames) || frames <= -1 || frames >= kLimit - kHeadroomFrames) {
    throw PCMStreamConverterError(PCMStreamConverterError::Kind::conversionFailed);
  }
  const auto capacity = static_cast<std::uint32_t>(frames) + kHeadroomFrames;
  auto converted = converter.convert(buffer);
  if (!converted.ok()) throw AudioPlatformError(converted.error());
  return split(*converted, capacity);
}

std::vector<kestro::PcmBuffer> PCMStreamConverter::flushConverter(kestro::AudioConverter& converter) {
  auto tail = converter.flush();
  if (!tail.ok()) throw AudioPlatformError(tail.error());
  return split(*tail, kFlushFrames);
}

std::vector<kestro::PcmBuffer> PCMStreamConverter::finish() {
  if (!converter_) return {};
  return flushConverter(*converter_);
}

}  // namespace corvane
